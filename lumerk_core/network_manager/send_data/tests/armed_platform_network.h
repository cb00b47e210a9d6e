// A platform network that passes everything to the simulated one of its
// host, except where a test arms it: a send on an existing flow that is
// held for a while on the world's clock or fails with an error, and dials
// that time out. It counts the sends on existing flows and the dials.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "lumerk_core/network_manager/network/platform_network.h"
#include "lumerk_tools/sleep.h"

namespace lumerk::sim::testing {

struct PlatformArms {
  std::atomic<uint32_t> existing_flow_delay_ms{0};
  std::atomic<bool> existing_flow_error{false};
  std::atomic<bool> dial_timeout{false};
  std::atomic<int> existing_flow_sends{0};
  std::atomic<int> dials{0};
};

class ArmedPlatformNetwork final : public PlatformNetwork {
 public:
  ArmedPlatformNetwork(std::shared_ptr<PlatformNetwork> inner, std::shared_ptr<PlatformArms> arms)
      : inner_(std::move(inner)), arms_(std::move(arms)) {}

  // The simulated network of `host`, armed by `arms`.
  static PlatformNetworkMaker maker(PlatformNetworkMaker sim, std::shared_ptr<PlatformArms> arms) {
    return [sim = std::move(sim), arms = std::move(arms)](RegistryHandle transports, PlatformNetworkRegistry r) {
      return std::make_shared<ArmedPlatformNetwork>(sim(std::move(transports), std::move(r)), arms);
    };
  }

  ComponentDirectoryHandle registry() const override { return inner_->registry(); }
  std::shared_ptr<const LumerkConfig> config() const override { return inner_->config(); }
  UpdateCallback update_callback() const override { return inner_->update_callback(); }
  EventBus event_bus() const override { return inner_->event_bus(); }
  std::string_view log_key() const override { return inner_->log_key(); }
  Awaitable<Result<PlatformStartup, ErrorReport>> startup() override { return inner_->startup(); }
  bool needs_restart() const override { return inner_->needs_restart(); }
  bool is_started() const override { return inner_->is_started(); }
  void restart_network() override { inner_->restart_network(); }
  Awaitable<void> shutdown() override { return inner_->shutdown(); }
  Awaitable<Result<void, ErrorReport>> tick() override { return inner_->tick(); }
  Awaitable<void> cancel_tasks() override { return inner_->cancel_tasks(); }
  Awaitable<Result<NetworkResult<ProtocolNetworkConnection>, ErrorReport>> connect(
      std::optional<SocketAddress> local_address, DialInfo dial_info, uint32_t timeout_ms) override {
    return inner_->connect(std::move(local_address), std::move(dial_info), timeout_ms);
  }
  Awaitable<Result<NetworkResult<void>, ErrorReport>> send_data_unbound_to_dial_info(DialInfo dial_info,
                                                                                     SharedBytes data) override {
    return inner_->send_data_unbound_to_dial_info(std::move(dial_info), std::move(data));
  }
  Awaitable<Result<NetworkResult<Message>, ErrorReport>> send_recv_data_unbound_to_dial_info(
      DialInfo dial_info, SharedBytes data, uint32_t timeout_ms) override {
    return inner_->send_recv_data_unbound_to_dial_info(std::move(dial_info), std::move(data), timeout_ms);
  }
  Awaitable<Result<SendDataToExistingFlowResult, ErrorReport>> send_data_to_existing_flow(Flow flow,
                                                                                          SharedBytes data) override {
    ++arms_->existing_flow_sends;
    if (const uint32_t delay = arms_->existing_flow_delay_ms) co_await sleep(delay);
    if (arms_->existing_flow_error) co_return err(ErrorReport("armed send on an existing flow failed"));
    auto sending = inner_->send_data_to_existing_flow(std::move(flow), std::move(data));
    co_return co_await std::move(sending);
  }
  Awaitable<Result<NetworkResult<UniqueFlow>, ErrorReport>> send_data_to_dial_info(DialInfo dial_info,
                                                                                   SharedBytes data) override {
    ++arms_->dials;
    if (arms_->dial_timeout) co_return NetworkResult<UniqueFlow>::timeout();
    auto sending = inner_->send_data_to_dial_info(std::move(dial_info), std::move(data));
    co_return co_await std::move(sending);
  }
  Awaitable<Result<NetworkResult<void>, ErrorReport>> send_hole_punch(DialInfo dial_info) override {
    return inner_->send_hole_punch(std::move(dial_info));
  }
  std::optional<SocketAddress> lookup_preferred_local_address(const DialInfo& dial_info) const override {
    return inner_->lookup_preferred_local_address(dial_info);
  }
  std::optional<SocketAddress> lookup_preferred_local_address_by_key(ProtocolType protocol,
                                                                     AddressType address_type) const override {
    return inner_->lookup_preferred_local_address_by_key(protocol, address_type);
  }
  std::optional<SocketAddress> get_preferred_local_address(const DialInfo& dial_info) const override {
    return inner_->get_preferred_local_address(dial_info);
  }
  std::set<RoutingDomain> routing_domain_detect_address_changes() const override {
    return inner_->routing_domain_detect_address_changes();
  }
  bool routing_domain_request_confirm_dial_info(RoutingDomain domain) override {
    return inner_->routing_domain_request_confirm_dial_info(domain);
  }
  Awaitable<void> stop_dial_info_confirmation() override { return inner_->stop_dial_info_confirmation(); }

 private:
  std::shared_ptr<PlatformNetwork> inner_;
  std::shared_ptr<PlatformArms> arms_;
};

}  // namespace lumerk::sim::testing
