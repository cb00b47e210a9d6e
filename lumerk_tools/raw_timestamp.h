// Microsecond timestamps: raw (wall clock), monotonic (never decreases) and
// unique (strictly increases), and their short texts for log lines.
#pragma once

#include <cstdint>
#include <string>

namespace lumerk {

// Unsigned microseconds since 1970-01-01 00:00:00 UTC.
using Timestamp = uint64_t;
// A difference of two timestamps, in microseconds.
using TimestampDuration = uint64_t;

// The wall-clock time. A clock before 1970 is a fatal fault.
Timestamp raw_timestamp();
// Never smaller than any value it returned before in this process.
Timestamp monotonic_timestamp();
// Strictly greater than any value it returned before in this process.
Timestamp unique_timestamp();
// Microseconds on the steady clock, from an arbitrary origin: never
// decreases and does not follow steps of the wall clock. For ages and
// expiry that must not stretch or shrink when the system time is set.
Timestamp steady_timestamp();

// "1.500ms", "1d1h1m1.500s", ...
std::string format_duration_us(TimestampDuration d);
// A timestamp relative to today (UTC): "13-08:00:00.0000", "2023/11/14-22:13:20.0123", ...
std::string format_timestamp_us(Timestamp t);

}  // namespace lumerk
