#include "lumerk_core/lumerk_api/api/lumerk_api.h"

#include <mutex>
#include <optional>

#include "lumerk_core/attachment_manager/attachment_manager.h"
#include "lumerk_core/core_context/startup.h"
#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/logging/duration_recorder.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/spawn.h"

namespace lumerk {

namespace {

constexpr std::string_view kApiLog = "lumerk_api";

void api_log(log::Level level, std::string_view log_key, std::string message) {
  core_log(level, kApiLog, log_key, std::move(message));
}

log::Level error_level(const LumerkAPIError& e) {
  using V = LumerkAPIError::Variant;
  switch (e.variant()) {
    case V::NoConnection:
    case V::KeyNotFound:
    case V::Unimplemented:
      return log::Level::Warn;
    case V::Timeout:
    case V::TryAgain:
    case V::TransactionNotFound:
      return log::Level::Debug;
    default:
      return log::Level::Error;
  }
}

void log_api_error(std::string_view log_key, const LumerkAPIError& e) {
  api_log(error_level(e), log_key, "error = " + e.to_string());
}

}  // namespace

struct LumerkAPI::State {
  explicit State(LumerkComponentRegistry c) : context(std::move(c)) {
    if (Runtime* rt = Runtime::current()) executor = rt->executor();
  }
  // The last handle of a running core: shut it down in the background.
  ~State() {
    if (!context) return;
    Runtime* rt = Runtime::current();
    std::optional<Executor> ex = rt ? std::optional<Executor>(rt->executor()) : executor;
    if (!ex) {
      log::error(kApiLog, "no runtime to shut the core down on; its components are released unstopped");
      return;
    }
    spawn_unjoined_on(*ex, "api shutdown on drop", api_shutdown(std::move(*context)));
  }

  std::optional<LumerkComponentRegistry> copy_context() {
    std::lock_guard lock(mutex);
    return context;
  }

  std::mutex mutex;
  std::optional<LumerkComponentRegistry> context;  // under mutex
  std::optional<Executor> executor;                // of the runtime that started the core
};

LumerkAPI LumerkAPI::create(LumerkComponentRegistry context) {
  api_log(log::Level::Debug, context.log_key(), "LumerkAPI::new()");
  return LumerkAPI(std::make_shared<State>(std::move(context)));
}

APIResult<LumerkComponentRegistry> LumerkAPI::core_context() const {
  if (!state_) return err(LumerkAPIError::not_initialized());
  auto context = state_->copy_context();
  if (!context) return err(LumerkAPIError::not_initialized());
  return std::move(*context);
}

APIResult<std::shared_ptr<const LumerkConfig>> LumerkAPI::config() const {
  auto context = core_context();
  if (!context) return err(std::move(context.error()));
  return context->config();
}

APIResult<std::shared_ptr<Crypto>> LumerkAPI::crypto() const {
  if (!state_) return err(LumerkAPIError::not_initialized());
  std::lock_guard lock(state_->mutex);
  if (!state_->context) return err(LumerkAPIError::not_initialized());
  auto crypto = state_->context->lookup<Crypto>();
  if (!crypto) return err(LumerkAPIError::not_initialized());
  return crypto;
}

std::string_view LumerkAPI::log_key() const {
  if (!state_) return {};
  auto context = state_->copy_context();
  return context ? context->log_key() : std::string_view{};
}

namespace {

// The timed request of attach or detach: it only records the wish, the
// attachment maintainer acts on it.
Awaitable<APIResult<void>> attachment_request(APIResult<LumerkComponentRegistry> context, std::string_view name,
                                              bool attach) {
  if (!context) {
    log_api_error({}, context.error());
    co_return err(std::move(context.error()));
  }
  const std::string_view log_key = context->log_key();
  DurationRecorder recorder(name);
  api_log(log::Level::Debug, log_key, std::string(name) + "[start=" + format_timestamp_us(recorder.start_ts()) + "]()");
  const std::shared_ptr<AttachmentManager> manager = context->lookup<AttachmentManager>();
  APIResult<void> result = !manager ? APIResult<void>(err(LumerkAPIError::not_initialized()))
                           : attach ? manager->request_attach()
                                    : manager->request_detach();
  const TimestampDuration elapsed = recorder.record();
  const std::string outcome = result ? std::string("Ok(())") : "Err(" + result.error().debug_text() + ")";
  api_log(log::Level::Debug, log_key,
          std::string(name) + "[start=" + format_timestamp_us(recorder.start_ts()) +
              " dur=" + format_duration_us(elapsed) + "](ret: " + outcome + ")");
  if (!result) log_api_error(log_key, result.error());
  co_return result;
}

}  // namespace

Awaitable<APIResult<void>> LumerkAPI::attach() const { return attachment_request(core_context(), "LumerkAPI::attach", true); }

Awaitable<APIResult<void>> LumerkAPI::detach() const { return attachment_request(core_context(), "LumerkAPI::detach", false); }

namespace {

Awaitable<void> shutdown_impl(std::optional<LumerkComponentRegistry> context, std::shared_ptr<void> handle) {
  // The context was taken already, so the timing lines carry no log key.
  DurationRecorder recorder("LumerkAPI::shutdown");
  api_log(log::Level::Debug, {}, "LumerkAPI::shutdown[start=" + format_timestamp_us(recorder.start_ts()) + "]()");
  if (context) {
    auto shutdown = api_shutdown(std::move(*context));
    context.reset();
    co_await std::move(shutdown);
  }
  const TimestampDuration elapsed = recorder.record();
  api_log(log::Level::Debug, {},
          "LumerkAPI::shutdown[start=" + format_timestamp_us(recorder.start_ts()) +
              " dur=" + format_duration_us(elapsed) + "](ret: ())");
  handle.reset();
}

}  // namespace

Awaitable<void> LumerkAPI::shutdown() && {
  std::shared_ptr<State> state = std::move(state_);
  std::optional<LumerkComponentRegistry> context;
  if (state) {
    std::lock_guard lock(state->mutex);
    context = std::exchange(state->context, std::nullopt);
  }
  return shutdown_impl(std::move(context), std::move(state));
}

}  // namespace lumerk
