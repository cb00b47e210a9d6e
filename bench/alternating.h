// A goal's ratio read from one benchmark: each iteration times a batch of
// each of its two sides, one right after the other (which goes first
// swaps every iteration), so a change of the machine's speed during the
// run falls on both sides alike. Counters: "ratio", the median of the
// iterations' ratios, with "ratio_p90" and the two sides' medians a call
// (microseconds).
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace lumerk::bench {

enum class Timing { wall, thread_processor };

class AlternatingRatio {
 public:
  AlternatingRatio(Timing timing, int calls_a_batch) : timing_(timing), calls_(calls_a_batch) {}

  // One iteration: `measured` then `baseline`, or the other way round.
  template <class Measured, class Baseline>
  void iteration(Measured&& measured, Baseline&& baseline) {
    double m = 0, b = 0;
    if (swap_) {
      b = batch(baseline);
      m = batch(measured);
    } else {
      m = batch(measured);
      b = batch(baseline);
    }
    swap_ = !swap_;
    record(m, b);
  }

  // For sides that cannot be called here (awaited in a coroutine, say):
  // whether the baseline goes first this iteration, the clock, and the
  // two batches' times (microseconds) once both ran.
  bool baseline_first() {
    const bool first = swap_;
    swap_ = !swap_;
    return first;
  }
  double now_us() const {
    if (timing_ == Timing::wall)
      return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
  }
  void record(double measured_batch_us, double baseline_batch_us) {
    measured_.push_back(measured_batch_us / calls_);
    baseline_.push_back(baseline_batch_us / calls_);
    if (baseline_batch_us > 0) ratios_.push_back(measured_batch_us / baseline_batch_us);
  }
  int calls_a_batch() const { return calls_; }

  void report(benchmark::State& state, const std::string& measured_name, const std::string& baseline_name) const {
    state.counters["ratio"] = quantile(ratios_, 0.5);
    state.counters["ratio_p90"] = quantile(ratios_, 0.9);
    state.counters[measured_name + "_us"] = quantile(measured_, 0.5);
    state.counters[baseline_name + "_us"] = quantile(baseline_, 0.5);
  }

 private:
  static double quantile(std::vector<double> v, double fraction) {
    if (v.empty()) return 0.0;
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(v.size() - 1) + 0.5);
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
    return v[at];
  }
  template <class F>
  double batch(F& side) {
    const double start = now_us();
    for (int i = 0; i < calls_; ++i) side();
    return now_us() - start;
  }

  Timing timing_;
  int calls_;
  bool swap_ = false;
  std::vector<double> measured_, baseline_, ratios_;
};

}  // namespace lumerk::bench
