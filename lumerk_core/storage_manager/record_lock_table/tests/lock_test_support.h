// Shared pieces of the record lock table's tests: a registry, record keys,
// and Probe, a lock request run as a task of its own that records its grant,
// holds what it got until told to let go, and can be given up while it
// waits. The tests drive probes from one coroutine on a one-thread runtime,
// so "still waiting" is checked after every other task has run as far as it
// can; every wait for a grant is bounded.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/lumerk_config/update.h"
#include "lumerk_core/storage_manager/record_lock_table/record_lock_table.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/stop_token.h"

namespace lumerk::record_lock_testing {

inline LumerkComponentRegistry test_registry(std::string program = "locks") {
  LumerkConfig config;
  config.program_name = std::move(program);
  return LumerkComponentRegistry::create(
      LumerkStartupOptions{std::make_shared<const UpdateCallbackFn>([](LumerkUpdate) {}),
                           std::make_shared<const LumerkConfig>(std::move(config))});
}

// A record key whose bytes are all `n`.
inline OpaqueRecordKey record_key(uint8_t n) {
  return OpaqueRecordKey(kCryptoKindLMK0, BareOpaqueRecordKey(std::vector<uint8_t>(32, n)));
}

// Lets every other task of a one-thread runtime run until it is suspended.
inline Awaitable<void> settle() {
  for (int i = 0; i < 200; ++i) co_await yield_now();
}

// Yields until `done` holds or a bound of yields has passed (about a second
// of busy work at most); returns whether it holds. (Callers pass a named
// callable: GCC 12 destroys temporaries of a co_await expression twice.)
template <class F>
Awaitable<bool> eventually(F done) {
  for (int i = 0; i < 200'000; ++i) {
    if (done()) co_return true;
    co_await yield_now();
  }
  co_return done();
}

class Probe {
 public:
  // Starts `request` as its own task on the current runtime.
  template <class G>
  static std::shared_ptr<Probe> start(Awaitable<G> request) {
    auto probe = std::shared_ptr<Probe>(new Probe());
    probe->task_ = spawn("lock probe", run<G>(probe->state_, std::move(request)));
    return probe;
  }

  bool granted() const { return state_->granted; }
  bool gave_up() const { return state_->gave_up; }
  // Drops what it holds (or, while it waits, makes it let go at once when
  // granted).
  void release() { state_->release.fire(); }
  // Gives the wait up (an Asio cancellation of the pending request).
  void cancel() { state_->cancel.fire(); }
  // Waits (bounded) for the grant.
  Awaitable<bool> until_granted() {
    auto done = [s = state_] { return s->granted.load(); };
    co_return co_await eventually(std::move(done));
  }
  // Waits for the task's end.
  Awaitable<void> finished() { co_await task_.join(); }
  // Releases (or gives up) and waits for the end.
  Awaitable<void> stop() {
    if (!state_->granted) cancel();
    release();
    co_await finished();
  }

 private:
  struct State {
    std::atomic<bool> granted{false};
    std::atomic<bool> gave_up{false};
    StopSource release;
    StopSource cancel;
  };
  Probe() = default;

  template <class G>
  static Awaitable<void> run(std::shared_ptr<State> s, Awaitable<G> request) {
    auto got = co_await until_stopped(std::move(request), s->cancel.token());
    if (!got) {
      s->gave_up = true;
      co_return;
    }
    G held = std::move(*got);
    s->granted = true;
    co_await s->release.token().wait();
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  MustJoinHandle<void> task_;
};

// The messages of the records at `level` under `target` (all when empty).
inline std::vector<std::string> messages(log::CaptureSink& sink, log::Level level, std::string_view target = {}) {
  std::vector<std::string> out;
  for (const auto& r : sink.matching(level, target)) out.push_back(r.message);
  return out;
}

// The error lines of unfinished duration recorders, by recorder name.
inline std::vector<std::string> dropped_recorders(log::CaptureSink& sink) {
  static constexpr std::string_view kPrefix = "DurationRecorder dropped with no recording: DurationRecorder { name: \"";
  std::vector<std::string> out;
  for (const auto& m : messages(sink, log::Level::Error)) {
    if (m.rfind(kPrefix, 0) != 0) continue;
    const auto end = m.find('"', kPrefix.size());
    out.push_back(m.substr(kPrefix.size(), end - kPrefix.size()));
  }
  return out;
}

}  // namespace lumerk::record_lock_testing
