#include "lumerk_core/routing_table/routing_domains/routing_table_controller_parts.h"

namespace lumerk {

namespace {

std::shared_ptr<RoutingDomainController> full_controller(const SharedDomainController& controller) {
  return std::dynamic_pointer_cast<RoutingDomainController>(controller);
}

}  // namespace

void add_routing_table_controller_parts(RoutingTableParts& parts,
                                        std::shared_ptr<const RoutingDomainControllers> controllers) {
  const std::weak_ptr<const RoutingDomainControllers> weak = controllers;
  parts.load_persisted_states = [weak](TableDB db) -> Awaitable<void> {
    if (std::shared_ptr<const RoutingDomainControllers> c = weak.lock()) {
      auto loading = c->load_persisted_states(std::move(db));
      co_await std::move(loading);
    }
  };
  parts.save_persisted_states = [weak](TableDBTransaction transaction) -> Awaitable<Result<void, ErrorReport>> {
    if (std::shared_ptr<const RoutingDomainControllers> c = weak.lock()) {
      auto saving = c->save_persisted_states(std::move(transaction));
      co_return co_await std::move(saving);
    }
    co_return Result<void, ErrorReport>{};
  };
  parts.tick_controller = [](SharedDomainController controller) -> Awaitable<Result<void, ErrorReport>> {
    if (std::shared_ptr<RoutingDomainController> c = full_controller(controller)) {
      auto ticking = c->tick();
      co_return co_await std::move(ticking);
    }
    co_return Result<void, ErrorReport>{};
  };
  parts.stop_controller_tasks = [](SharedDomainController controller) -> Awaitable<void> {
    if (std::shared_ptr<RoutingDomainController> c = full_controller(controller)) {
      auto stopping = c->stop_tasks();
      co_await std::move(stopping);
    }
  };
  parts.startup_controller = [](SharedDomainController controller) -> Awaitable<Result<void, ErrorReport>> {
    if (std::shared_ptr<RoutingDomainController> c = full_controller(controller)) {
      auto starting = c->startup();
      co_return co_await std::move(starting);
    }
    co_return Result<void, ErrorReport>{};
  };
  parts.shutdown_controller = [](SharedDomainController controller) -> Awaitable<void> {
    if (std::shared_ptr<RoutingDomainController> c = full_controller(controller)) {
      auto shutting_down = c->shutdown();
      co_await std::move(shutting_down);
    }
  };
}

}  // namespace lumerk
