#include "lumerk_core/logging/api_call_log.h"

#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

log::Level api_error_level(const LumerkAPIError& e) {
  using V = LumerkAPIError::Variant;
  switch (e.variant()) {
    case V::NoConnection:
    case V::KeyNotFound:
    case V::Unimplemented: return log::Level::Warn;
    case V::Timeout:
    case V::TryAgain:
    case V::TransactionNotFound: return log::Level::Debug;
    default: return log::Level::Error;
  }
}

void log_api_error(std::string_view log_key, const LumerkAPIError& e) {
  core_log(api_error_level(e), kApiLogFacility, log_key, [&] { return "error = " + e.to_string(); });
}

std::string api_call_start_text(const DurationRecorder& recorder, std::string_view args) {
  return std::string(recorder.name()) + "[start=" + format_timestamp_us(recorder.start_ts()) + "](" +
         std::string(args) + ")";
}

std::string api_call_end_text(DurationRecorder& recorder, std::string_view outcome) {
  const TimestampDuration elapsed = recorder.record();
  return std::string(recorder.name()) + "[start=" + format_timestamp_us(recorder.start_ts()) +
         " dur=" + format_duration_us(elapsed) + "](ret: " + std::string(outcome) + ")";
}

}  // namespace lumerk
