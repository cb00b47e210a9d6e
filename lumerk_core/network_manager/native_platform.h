// The native network as the network manager starts, ticks and stops it.
// Address discovery (the detection of external-address changes and the
// confirmation of dial info) is not part of it yet: it detects no domain
// and takes no confirmation request, and it has no periodic work of its own.
#pragma once

#include <atomic>
#include <memory>

#include "lumerk_core/network_manager/network/native/native_network.h"
#include "lumerk_core/network_manager/network_parts.h"

namespace lumerk {

class NativePlatformNetwork final : public ManagedPlatformNetwork {
 public:
  explicit NativePlatformNetwork(std::shared_ptr<NativeNetwork> native) : native_(std::move(native)) {}

  Awaitable<Result<PlatformStartup, std::string>> startup() override;
  bool is_started() const override { return started_.load(); }
  Awaitable<Result<void, std::string>> tick() override;
  Awaitable<void> cancel_tasks() override;
  Awaitable<void> shutdown() override;

  std::set<RoutingDomain> routing_domain_detect_address_changes() const override { return {}; }
  std::optional<SocketAddress> local_listener_address(ProtocolType protocol, AddressType address_type) const override {
    return native_->local_listener_address(protocol, address_type);
  }
  bool routing_domain_request_confirm_dial_info(RoutingDomain) override { return false; }

  const std::shared_ptr<NativeNetwork>& native() const { return native_; }

 private:
  std::shared_ptr<NativeNetwork> native_;
  std::atomic<bool> started_{false};
};

}  // namespace lumerk
