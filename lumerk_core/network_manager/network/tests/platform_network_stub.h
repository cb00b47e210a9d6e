// A platform network that does nothing, for tests of the parts above the
// seam: every slot answers as a network that was never started would.
// Tests derive from it and override the slots they watch.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "lumerk_core/network_manager/network/platform_network.h"

namespace lumerk::testing {

class StubPlatformNetwork : public PlatformNetwork {
 public:
  ComponentDirectoryHandle registry() const override { return registry_.directory; }
  std::shared_ptr<const LumerkConfig> config() const override { return registry_.config; }
  UpdateCallback update_callback() const override { return registry_.update_callback; }
  EventBus event_bus() const override { return registry_.event_bus; }
  std::string_view log_key() const override { return registry_.log_key; }

  Awaitable<Result<PlatformStartup, ErrorReport>> startup() override { co_return PlatformStartup::Started; }
  bool needs_restart() const override { return false; }
  bool is_started() const override { return false; }
  void restart_network() override {}
  Awaitable<void> shutdown() override { co_return; }
  Awaitable<Result<void, ErrorReport>> tick() override { co_return Result<void, ErrorReport>{}; }
  Awaitable<void> cancel_tasks() override { co_return; }

  Awaitable<Result<NetworkResult<ProtocolNetworkConnection>, ErrorReport>> connect(std::optional<SocketAddress>,
                                                                                   DialInfo, uint32_t) override {
    co_return NetworkResult<ProtocolNetworkConnection>::service_unavailable("stub network");
  }
  Awaitable<Result<NetworkResult<void>, ErrorReport>> send_data_unbound_to_dial_info(DialInfo, SharedBytes) override {
    co_return not_started();
  }
  Awaitable<Result<NetworkResult<Message>, ErrorReport>> send_recv_data_unbound_to_dial_info(DialInfo, SharedBytes,
                                                                                             uint32_t) override {
    co_return not_started();
  }
  Awaitable<Result<SendDataToExistingFlowResult, ErrorReport>> send_data_to_existing_flow(Flow, SharedBytes) override {
    co_return not_started();
  }
  Awaitable<Result<NetworkResult<UniqueFlow>, ErrorReport>> send_data_to_dial_info(DialInfo, SharedBytes) override {
    co_return not_started();
  }
  Awaitable<Result<NetworkResult<void>, ErrorReport>> send_hole_punch(DialInfo) override { co_return not_started(); }

  std::optional<SocketAddress> lookup_preferred_local_address(const DialInfo& d) const override {
    return lookup_preferred_local_address_by_key(d.protocol_type(), d.address_type());
  }
  std::optional<SocketAddress> lookup_preferred_local_address_by_key(ProtocolType, AddressType) const override {
    return std::nullopt;
  }
  std::optional<SocketAddress> get_preferred_local_address(const DialInfo&) const override { return std::nullopt; }
  std::set<RoutingDomain> routing_domain_detect_address_changes() const override { return {}; }
  bool routing_domain_request_confirm_dial_info(RoutingDomain) override { return false; }
  Awaitable<void> stop_dial_info_confirmation() override { co_return; }

 protected:
  static tl::unexpected<ErrorReport> not_started() { return err(ErrorReport("Not started")); }
  PlatformNetworkRegistry registry_;
};

}  // namespace lumerk::testing
