#include "lumerk_tools/raw_timestamp.h"

#include <fmt/format.h>

#include <mutex>

#include "lumerk_tools/clock_source.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/timestamp_cells.h"

namespace lumerk {

Timestamp raw_timestamp() {
  int64_t us = clock_source().wall_us();
  if (us < 0) [[unlikely]]
    raise_fatal("SystemTime before UNIX_EPOCH!");
  return static_cast<Timestamp>(us);
}

namespace {

// The last values handed out; never destroyed, as timestamps are read up to
// the very end of the process.
struct TimestampCell {
  std::mutex mutex;
  Timestamp last = 0;
};

TimestampCell& monotonic_cell() {
  static auto* cell = new TimestampCell();
  return *cell;
}

TimestampCell& unique_cell() {
  static auto* cell = new TimestampCell();
  return *cell;
}

}  // namespace

Timestamp monotonic_timestamp() {
  auto& cell = monotonic_cell();
  std::lock_guard lock(cell.mutex);
  Timestamp now = raw_timestamp();
  if (now > cell.last) cell.last = now;
  return cell.last;
}

Timestamp unique_timestamp() {
  auto& cell = unique_cell();
  std::lock_guard lock(cell.mutex);
  Timestamp now = raw_timestamp();
  cell.last = now > cell.last ? now : cell.last + 1;
  return cell.last;
}

void reset_timestamp_cells() {
  for (TimestampCell* cell : {&monotonic_cell(), &unique_cell()}) {
    std::lock_guard lock(cell->mutex);
    cell->last = 0;
  }
}

Timestamp steady_timestamp() {
  const int64_t ns = clock_source().steady_ns();
  return ns <= 0 ? 0 : static_cast<Timestamp>(ns / 1000);
}

std::string format_duration_us(TimestampDuration d) {
  constexpr uint64_t kSec = 1'000'000, kMin = 60 * kSec, kHour = 60 * kMin, kDay = 24 * kHour;
  if (d < kSec) return fmt::format("{}.{:03}ms", d / 1000, d % 1000);
  std::string out;
  if (d >= kDay) out += fmt::format("{}d", d / kDay);
  if (d % kDay >= kHour) out += fmt::format("{}h", (d % kDay) / kHour);
  if (d % kHour >= kMin) out += fmt::format("{}m", (d % kHour) / kMin);
  out += fmt::format("{}.{:03}s", (d % kMin) / kSec, (d % kSec) / 1000);
  return out;
}

namespace {
struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to the proleptic Gregorian date (H. Hinnant's algorithm).
CivilDate civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const uint64_t doe = static_cast<uint64_t>(z - era * 146097);
  const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const uint64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {y + (m <= 2), m, d};
}
}  // namespace

std::string format_timestamp_us(Timestamp t) {
  constexpr uint64_t kDayUs = 86'400'000'000ULL;
  const CivilDate date = civil_from_days(static_cast<int64_t>(t / kDayUs));
  const CivilDate today = civil_from_days(static_cast<int64_t>(raw_timestamp() / kDayUs));
  const uint64_t in_day = t % kDayUs;
  const uint64_t hour = in_day / 3'600'000'000ULL;
  const uint64_t minute = (in_day / 60'000'000ULL) % 60;
  const uint64_t second = (in_day / 1'000'000ULL) % 60;
  const uint64_t millis = (in_day % 1'000'000ULL) / 1000;

  std::string out;
  if (date.year != today.year) {
    out = fmt::format("{:04}/{:02}/{:02}-", date.year, date.month, date.day);
  } else if (date.month != today.month) {
    out = fmt::format("{:02}/{:02}-", date.month, date.day);
  } else if (date.day != today.day) {
    out = fmt::format("{:02}-", date.day);
  }
  out += fmt::format("{:02}:{:02}:{:02}.{:04}", hour, minute, second, millis);
  return out;
}

}  // namespace lumerk
