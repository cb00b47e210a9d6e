#include "lumerk_core/logging/duration_recorder.h"

#include <chrono>
#include <limits>

#include "lumerk_tools/log.h"

namespace lumerk {

namespace {
constexpr std::string_view kTarget = "lumerk_core::logging::duration_recorder";
}

Result<uint32_t, std::string> duration_to_millis(TimestampDuration duration) {
  const uint64_t ms = duration / 1000;
  if (ms > std::numeric_limits<uint32_t>::max())
    return err(std::string("could not convert to milliseconds: out of range integral type conversion attempted"));
  return static_cast<uint32_t>(ms);
}

TimestampDuration elapsed_since_timestamp(Timestamp ts) {
  const Timestamp now = monotonic_timestamp();
  return now > ts ? now - ts : 0;
}

DurationRecorder::DurationRecorder(std::string_view name) : name_(name), start_ts_(monotonic_timestamp()) {}

DurationRecorder::~DurationRecorder() {
  if (!finished_) log::error(kTarget, "DurationRecorder dropped with no recording: " + debug_text());
}

TimestampDuration DurationRecorder::record() {
  finished_ = true;
  return elapsed_since_timestamp(start_ts_);
}

std::string DurationRecorder::debug_text() const {
  return "DurationRecorder { name: \"" + std::string(name_) + "\", start_ts: " + std::to_string(start_ts_) +
         ", finished: " + (finished_ ? "true" : "false") + " }";
}

namespace detail {

void start_duration_limit_timer(Timer& timer, uint32_t limit_ms, TimestampDuration limit,
                                std::shared_ptr<DurationLimitWatch> watch) {
  timer.expires_after(std::chrono::milliseconds(limit_ms));
  timer.async_wait([watch = std::move(watch), limit](const boost::system::error_code& ec) {
    if (ec) return;
    // Under the watch's lock, so the section's end waits for a report in
    // progress and none starts after it.
    std::lock_guard lock(watch->mutex);
    if (watch->section_done) return;
    watch->log("Duration limit exceeded: " + format_duration_us(limit));
  });
}

void end_duration_limit_watch(DurationLimitWatch& watch) {
  std::lock_guard lock(watch.mutex);
  watch.section_done = true;
}

}  // namespace detail

}  // namespace lumerk
