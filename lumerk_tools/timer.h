// Timers of the tree run on TimerClock, which reads the process-wide clock
// source: the steady clock in production, a manual clock in tests.
#pragma once

#include <boost/asio/basic_waitable_timer.hpp>

#include "lumerk_tools/clock_source.h"

namespace lumerk {

struct TimerWaitTraits {
  static TimerClock::duration to_wait_duration(const TimerClock::duration& d) { return clock_source().real_wait(d); }
  static TimerClock::duration to_wait_duration(const TimerClock::time_point& t) {
    return clock_source().real_wait(t - TimerClock::now());
  }
};

using Timer = boost::asio::basic_waitable_timer<TimerClock, TimerWaitTraits>;

}  // namespace lumerk
