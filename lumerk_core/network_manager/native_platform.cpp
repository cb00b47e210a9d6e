#include "lumerk_core/network_manager/native_platform.h"

namespace lumerk {

Awaitable<Result<PlatformStartup, std::string>> NativePlatformNetwork::startup() {
  auto bound = co_await native_->startup();
  if (!bound) co_return err(bound.error().to_string());
  if (*bound == BindOutcome::BindRetry) co_return PlatformStartup::BindRetry;
  started_.store(true);
  co_return PlatformStartup::Started;
}

Awaitable<Result<void, std::string>> NativePlatformNetwork::tick() { co_return Result<void, std::string>{}; }

Awaitable<void> NativePlatformNetwork::cancel_tasks() { co_return; }

Awaitable<void> NativePlatformNetwork::shutdown() {
  started_.store(false);
  co_await native_->shutdown();
}

}  // namespace lumerk
