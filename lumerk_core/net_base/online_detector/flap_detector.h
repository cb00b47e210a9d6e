// An exponentially decaying event penalty: before each event the penalty is
// multiplied by 2^(-elapsed / half-life), then 1 is added. It turns flapping
// when the penalty reaches the threshold and leaves that state only when an
// event finds the decayed penalty below the threshold. A plain value: the
// owner locks it and passes the time.
#pragma once

#include <cmath>
#include <cstdint>

#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

class FlapDetector {
 public:
  static constexpr double kDefaultThreshold = 4.0;
  static constexpr double kDefaultHalfLifeUs = 60'000'000.0;

  FlapDetector() = default;
  FlapDetector(double threshold, double half_life_us) : threshold_(threshold), half_life_us_(half_life_us) {}

  // One event at `now`; true when it made the detector enter flapping.
  bool record_event(Timestamp now) {
    double p = penalty_;
    if (last_update_us_ != 0 && half_life_us_ > 0.0) {
      const double d = now > last_update_us_ ? static_cast<double>(now - last_update_us_) : 0.0;
      p *= std::exp2(-d / half_life_us_);
    }
    last_update_us_ = now;
    if (flapping_) {
      if (p >= threshold_) {
        penalty_ = p + 1.0;
        return false;
      }
      flapping_ = false;
    }
    penalty_ = p + 1.0;
    if (penalty_ >= threshold_) {
      flapping_ = true;
      return true;
    }
    return false;
  }

  // Back to the state of a new detector (threshold and half-life kept).
  void reset() {
    penalty_ = 0.0;
    last_update_us_ = 0;
    flapping_ = false;
  }

  double penalty() const { return penalty_; }
  double threshold() const { return threshold_; }
  double half_life_us() const { return half_life_us_; }
  Timestamp last_update_us() const { return last_update_us_; }
  bool flapping() const { return flapping_; }

 private:
  double penalty_ = 0.0;
  double threshold_ = kDefaultThreshold;
  double half_life_us_ = kDefaultHalfLifeUs;
  Timestamp last_update_us_ = 0;
  bool flapping_ = false;
};

}  // namespace lumerk
