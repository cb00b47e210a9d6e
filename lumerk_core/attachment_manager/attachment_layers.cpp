#include "lumerk_core/attachment_manager/attachment_layers.h"

#include "lumerk_core/network_manager/network_manager.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/rpc_processor/ping_status_caller.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

class RegistryAttachmentLayers final : public AttachmentLayers {
 public:
  explicit RegistryAttachmentLayers(WeakLumerkComponentRegistry registry) : registry_(std::move(registry)) {}

  Awaitable<Result<StartupOutcome, ErrorReport>> network_manager_startup() override {
    std::shared_ptr<NetworkManager> nm = component<NetworkManager>();
    auto starting = nm->startup();
    Result<PlatformStartup, LumerkAPIError> started = co_await std::move(starting);
    if (!started) co_return err(ErrorReport::from_api_error(std::move(started.error())));
    co_return *started == PlatformStartup::BindRetry ? StartupOutcome::BindRetry : StartupOutcome::Success;
  }
  Awaitable<void> network_manager_shutdown() override {
    std::shared_ptr<NetworkManager> nm = component<NetworkManager>();
    auto stopping = nm->shutdown();
    co_await std::move(stopping);
  }
  Awaitable<void> network_manager_stop_dial_info_confirmation() override {
    std::shared_ptr<NetworkManager> nm = component<NetworkManager>();
    auto stopping = nm->stop_dial_info_confirmation();
    co_await std::move(stopping);
  }
  Result<void, ErrorReport> rpc_processor_startup() override {
    Result<void, std::string> started = component<RPCProcessor>()->startup();
    if (!started) return err(ErrorReport(std::move(started.error())));
    return {};
  }
  Awaitable<void> rpc_processor_shutdown() override {
    std::shared_ptr<RPCProcessor> rpc = component<RPCProcessor>();
    auto stopping = rpc->shutdown();
    co_await std::move(stopping);
  }
  Awaitable<Result<void, ErrorReport>> routing_table_startup() override {
    std::shared_ptr<RoutingTable> table = component<RoutingTable>();
    // The ping validation processor the start-up starts asks its status
    // questions of the RPC processor.
    table->set_ping_status_caller(rpc_ping_status_caller(registry_));
    auto starting = table->startup();
    co_return co_await std::move(starting);
  }
  Awaitable<void> routing_table_shutdown() override {
    std::shared_ptr<RoutingTable> table = component<RoutingTable>();
    auto stopping = table->shutdown();
    co_await std::move(stopping);
  }
  void send_network_update() override { component<NetworkManager>()->send_network_update(); }
  bool network_needs_restart() const override { return component<NetworkManager>()->network_needs_restart(); }

 private:
  template <class T>
  std::shared_ptr<T> component() const {
    const LumerkComponentRegistry registry = unwrap_or_log(registry_.upgrade());
    return registry_component<T>(registry);
  }

  WeakLumerkComponentRegistry registry_;
};

}  // namespace

std::shared_ptr<AttachmentLayers> registry_attachment_layers(WeakLumerkComponentRegistry registry) {
  return std::make_shared<RegistryAttachmentLayers>(std::move(registry));
}

}  // namespace lumerk
