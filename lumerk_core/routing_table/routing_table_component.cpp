// The routing table as a component of the core: its start and stop, its
// log facilities, its tick tasks and the records it keeps for neighbours.
#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/routing_table/routing_table.h"

namespace lumerk {

namespace {

constexpr std::string_view kFacility = "rtab";

// The message is built only when the level is enabled.
template <class F>
void rtab_log(log::Level level, std::string_view log_key, F&& message) {
  if (!log::enabled(level)) return;
  core_log(level, kFacility, log_key, std::forward<F>(message)());
}

}  // namespace

std::vector<LogFacilityDecl> routing_table_log_facilities() {
  return {
      {"rtab", {"#common"}},
      {"rtab::route", {"#common"}},
      {"rtab::state", {"#verbose", "#state"}},
      {"rtab::state::node", {"#verbose", "#state"}},
      {"rtab::health", {"#verbose"}},
      {"rtab::state::ping", {"#verbose", "#state"}},
      {"network_result", {"#verbose"}},
  };
}

LumerkComponentRegistry RoutingTable::registry() const {
  return unwrap_or_log_with_message(deps_.entry_context->registry.upgrade(), "the routing table has no registry");
}

SharedDomainController RoutingTable::routing_domain_controller(RoutingDomain domain) const {
  std::lock_guard lock(controllers_mutex_);
  auto it = controllers_.find(domain);
  return it == controllers_.end() ? nullptr : it->second;
}

std::size_t RoutingTable::routing_domain_controller_count() const {
  std::lock_guard lock(controllers_mutex_);
  return controllers_.size();
}

SharedRoutingTableHealth RoutingTable::routing_domain_health() const {
  std::lock_guard lock(health_mutex_);
  return health_;
}

void RoutingTable::set_routing_domain_health(SharedRoutingTableHealth health) const {
  SharedRoutingTableHealth old;  // released after the mutex
  std::lock_guard lock(health_mutex_);
  old = std::exchange(health_, std::move(health));
}

UnboundedSender<PingValidationBatch> RoutingTable::ping_validation_sender() const {
  std::lock_guard lock(ping_sender_mutex_);
  return ping_validation_sender_;
}

Awaitable<Result<void, ErrorReport>> RoutingTable::init() {
  rtab_log(log::Level::Debug, log_key(), [] { return std::string("starting routing table init"); });

  if (deps_.parts.make_controller) {
    std::lock_guard lock(controllers_mutex_);
    for (RoutingDomain domain : {RoutingDomain::PublicInternet, RoutingDomain::LocalNetwork})
      controllers_[domain] = deps_.parts.make_controller(domain);
  }

  const LumerkComponentRegistry reg = registry();
  std::shared_ptr<Crypto> crypto = registry_component<Crypto>(reg);
  PublicKeyGroup public_keys;
  SecretKeyGroup secret_keys;
  for (CryptoKind kind : kValidCryptoKinds) {
    CryptoSystemGuard system =
        unwrap_or_log_with_message(crypto->get(kind), "Valid crypto kind is not actually valid.");
    auto setting_up = setup_node_keys(std::move(system));
    auto keys = co_await std::move(setting_up);
    if (!keys) co_return err(std::move(keys.error()));
    public_keys.typed_group_add(std::move(keys->first));
    secret_keys.typed_group_add(std::move(keys->second));
  }
  rtab_log(log::Level::Info, log_key(), [&] { return "Public Keys: " + public_keys.typed_group_fmt(); });
  {
    std::unique_lock lock(public_keys_mutex_);
    public_keys_ = public_keys;
  }
  {
    std::unique_lock lock(secret_keys_mutex_);
    secret_keys_ = std::move(secret_keys);
  }

  NodeIdGroup node_ids;
  for (const PublicKey& key : this->public_keys()) {
    auto id = generate_node_id_hash(key);
    if (!id) co_return err(ErrorReport::from_api_error(std::move(id.error())));
    node_ids.typed_group_add(std::move(*id));
  }
  rtab_log(log::Level::Info, log_key(), [&] { return "Node Ids: " + node_ids.typed_group_fmt(); });
  {
    std::unique_lock lock(node_ids_mutex_);
    node_ids_ = std::move(node_ids);
  }

  with_inner_mut([](RoutingTableInner& inner) { inner.init_buckets(); });
  set_routing_domain_health(std::make_shared<const RoutingTableHealth>());

  rtab_log(log::Level::Debug, log_key(), [] { return std::string("loading routing table state"); });
  if (deps_.parts.load_state) {
    auto loading = deps_.parts.load_state(shared_from_this());
    auto loaded = co_await std::move(loading);
    if (!loaded) {
      rtab_log(log::Level::Debug, log_key(), [&] {
        return "Error loading routing table state from storage: " + loaded.error().debug_text() + ". Resetting.";
      });
      with_inner_mut([](RoutingTableInner& inner) { inner.init_buckets(); });
    }
  }

  // The route store joins here, after the table state its routes resolve
  // against.
  {
    auto loading = load_route_spec_store();
    co_await std::move(loading);
  }
  rtab_log(log::Level::Debug, log_key(), [] { return std::string("finished routing table init"); });
  co_return Result<void, ErrorReport>{};
}

Awaitable<Result<void, ErrorReport>> RoutingTable::post_init() { co_return Result<void, ErrorReport>{}; }

Awaitable<void> RoutingTable::pre_terminate() { co_return; }

Awaitable<void> RoutingTable::terminate() {
  rtab_log(log::Level::Debug, log_key(), [] { return std::string("starting routing table terminate"); });
  rtab_log(log::Level::Debug, log_key(), [] { return std::string("routing table termination flush"); });
  if (deps_.parts.flush) {
    auto flushing = deps_.parts.flush(shared_from_this());
    (void)co_await std::move(flushing);
  }
  rtab_log(log::Level::Debug, log_key(), [] { return std::string("shutting down routing table"); });
  {
    // The old entries go once the lock is released.
    RoutingTableInner old(deps_.entry_context);
    with_inner_mut([&](RoutingTableInner& inner) { std::swap(old, inner); });
  }
  set_routing_domain_health(std::make_shared<const RoutingTableHealth>());
  // The ping validation processor stopped at detach; its status questions
  // (the RPC processor's, set at attach) are released with the table.
  set_ping_status_caller(nullptr);
  clear_own_node_ids();
  {
    std::unordered_map<RoutingDomain, SharedDomainController> old;
    {
      std::lock_guard lock(controllers_mutex_);
      for (auto& [domain, controller] : controllers_) old.emplace(domain, std::move(controller));
      controllers_.clear();
    }
  }
  rtab_log(log::Level::Debug, log_key(), [] { return std::string("finished routing table terminate"); });
}

}  // namespace lumerk
