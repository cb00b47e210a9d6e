// The call log of a timed API operation, built on its DurationRecorder:
// a DEBUG start event (the name, "[start=", the start time, "](", the
// arguments, ")"), a DEBUG end event (the name, "[start=", the start time,
// " dur=", the elapsed time, "](ret: ", the outcome, ")") and, for a failed
// outcome, the error event "error = " and the error's text at the level of
// its variant. Every event goes to facility "lumerk_api" with the core's
// log key. Events are built only when their level is on; the recorder is
// marked finished either way.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/logging/duration_recorder.h"
#include "lumerk_core/core_types/api_error.h"

namespace lumerk {

inline constexpr std::string_view kApiLogFacility = "lumerk_api";

// ERROR for NotInitialized, AlreadyInitialized, InvalidTarget, Shutdown,
// Internal, ParseError, InvalidArgument, MissingArgument and Generic; WARN
// for NoConnection, KeyNotFound and Unimplemented; DEBUG for Timeout,
// TryAgain and TransactionNotFound.
log::Level api_error_level(const LumerkAPIError& e);

// "error = " and the error's text, at its variant's level.
void log_api_error(std::string_view log_key, const LumerkAPIError& e);

// "Ok(" + value + ")" or "Err(" + the error's debug form + ")".
template <class T, class F>
std::string api_outcome_text(const APIResult<T>& result, F&& value_text) {
  if (!result) return "Err(" + result.error().debug_text() + ")";
  if constexpr (std::is_void_v<T>)
    return "Ok(" + std::string(value_text()) + ")";
  else
    return "Ok(" + std::string(value_text(*result)) + ")";
}

// The start text of `recorder`: name, "[start=", start time, "](", args, ")".
std::string api_call_start_text(const DurationRecorder& recorder, std::string_view args);
// Records `recorder` and gives its end text: name, "[start=", start time,
// " dur=", elapsed, "](ret: ", outcome, ")".
std::string api_call_end_text(DurationRecorder& recorder, std::string_view outcome);

class ApiCallLog {
 public:
  // Starts the measurement and writes the start event; `args` is called
  // only when debug events are on.
  template <class Args>
  ApiCallLog(std::string_view name, std::string log_key, Args&& args) : recorder_(name), log_key_(std::move(log_key)) {
    core_log(log::Level::Debug, kApiLogFacility, log_key_,
             [&] { return api_call_start_text(recorder_, std::string(args())); });
  }
  ApiCallLog(ApiCallLog&&) = default;

  // The end event with the outcome, then the error event of a failure.
  template <class T, class F>
  void end(const APIResult<T>& result, F&& value_text) {
    if (log::enabled(log::Level::Debug))
      core_log(log::Level::Debug, kApiLogFacility, log_key_,
               api_call_end_text(recorder_, api_outcome_text(result, value_text)));
    else
      (void)recorder_.record();
    if (!result) log_api_error(log_key_, result.error());
  }

  const DurationRecorder& recorder() const { return recorder_; }
  // Hands the measurement on to whoever writes its end.
  DurationRecorder take_recorder() && { return std::move(recorder_); }
  const std::string& log_key() const { return log_key_; }

 private:
  DurationRecorder recorder_;
  std::string log_key_;
};

}  // namespace lumerk
