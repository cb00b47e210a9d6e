// Time texts of the messenger. Its own times are RFC 3339 in UTC with whole
// seconds and "Z" ("2026-03-09T07:05:00Z", 20 characters), a form that sorts
// as text in time order; times in peers' records may carry any offset and
// fraction. No locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lumerk_tools/result.h"

namespace messenger {

// Seconds since 1970-01-01 00:00:00 UTC, with the fraction as microseconds.
struct UtcInstant {
  int64_t seconds = 0;
  uint32_t micros = 0;
  auto operator<=>(const UtcInstant&) const = default;
};

// The wall clock now, the fraction of the second cut off.
std::string now_rfc3339();
// The wall clock now as an instant, with its microseconds.
UtcInstant utc_now();

// The wall clock now with exactly three fractional digits
// ("2026-03-09T07:05:00.347Z", 24 characters): the time texts of the
// network metrics.
std::string now_rfc3339_millis();
// `unix_micros` in that form, the microseconds past the millisecond cut off.
std::string format_rfc3339_utc_millis(int64_t unix_micros);

// `unix_seconds` in the messenger's own form; years 0 to 9999.
std::string format_rfc3339_utc(int64_t unix_seconds);

// `to` minus `from` in whole seconds, the fraction cut toward zero.
int64_t whole_seconds_between(const UtcInstant& from, const UtcInstant& to);

// Any RFC 3339 date-time: "T" or "t" (or a space) between date and time,
// an optional fraction (digits past the microsecond are cut), "Z", "z" or a
// numeric offset; leap second 60 is taken as second 59. Gives the instant in
// UTC, or a short error text.
lumerk::Result<UtcInstant, std::string> parse_rfc3339(std::string_view text);

}  // namespace messenger
