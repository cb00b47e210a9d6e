#include "lumerk_core/lumerk_api/lumerk_api.h"

#include <memory>
#include <mutex>
#include <optional>

#include "lumerk_core/attachment_manager/attachment_manager.h"
#include "lumerk_core/core_context/core_components.h"
#include "lumerk_core/lumerk_api/startup.h"
#include "lumerk_core/logging/api_call_log.h"
#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/logging/duration_recorder.h"
#include "lumerk_core/network_manager/network_manager.h"
#include "lumerk_core/lumerk_api/routing_context.h"
#include "lumerk_core/rpc_processor/route_store_rpc/private_route_blob.h"
#include "lumerk_core/routing_table/routing_domains/public_internet/route_allocation_domain.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/spawn.h"

namespace lumerk {

namespace {

constexpr std::string_view kApiLog = "lumerk_api";

void api_log(log::Level level, std::string_view log_key, std::string message) {
  core_log(level, kApiLog, log_key, std::move(message));
}

}  // namespace

struct LumerkAPI::State {
  explicit State(LumerkComponentRegistry c) : context(std::move(c)) {
    if (Runtime* rt = Runtime::current()) {
      executor = rt->executor();
      runtime_life = rt->life();
    }
  }
  // The last handle of a running core: shut it down in the background, on
  // this thread's runtime, else on the one that started the core while
  // that one still takes work (its executor is gone with it).
  ~State() {
    if (!context) return;
    if (Runtime* rt = Runtime::current()) {
      spawn_unjoined_on(rt->executor(), "api shutdown on drop", api_shutdown(std::move(*context)));
      return;
    }
    if (runtime_life && runtime_life->while_running([this] {
          spawn_unjoined_on(*executor, "api shutdown on drop", api_shutdown(std::move(*context)));
        }))
      return;
    log::error(kApiLog, "no runtime to shut the core down on; its components are released unstopped");
  }

  std::optional<LumerkComponentRegistry> copy_context() {
    std::lock_guard lock(mutex);
    return context;
  }

  std::mutex mutex;
  std::optional<LumerkComponentRegistry> context;  // under mutex
  std::optional<Executor> executor;                // of the runtime that started the core
  std::shared_ptr<RuntimeLife> runtime_life;       // of the same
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

Awaitable<APIResult<void>> LumerkAPI::attach() const {
  return attachment_request(core_context(), "LumerkAPI::attach", true);
}

Awaitable<APIResult<void>> LumerkAPI::detach() const {
  return attachment_request(core_context(), "LumerkAPI::detach", false);
}

namespace {

Awaitable<APIResult<LumerkState>> get_state_impl(APIResult<LumerkComponentRegistry> context) {
  if (!context) {
    log_api_error({}, context.error());
    co_return err(std::move(context.error()));
  }
  api_log(log::Level::Debug, context->log_key(), "LumerkAPI::get_state()");
  LumerkState state;
  if (const std::shared_ptr<AttachmentManager> manager = context->lookup<AttachmentManager>())
    state.attachment = manager->get_lumerk_state();
  if (const std::shared_ptr<NetworkManager> network = context->lookup<NetworkManager>())
    state.network = network->network_state_update();
  state.config.config = *context->config();
  co_return state;
}

}  // namespace

Awaitable<APIResult<LumerkState>> LumerkAPI::get_state() const { return get_state_impl(core_context()); }

bool LumerkAPI::is_shutdown() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return !state_->context.has_value();
}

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

APIResult<RoutingContext> LumerkAPI::routing_context() const {
  api_log(log::Level::Debug, log_key(), "LumerkAPI::routing_context()");
  APIResult<RoutingContext> context = RoutingContext::try_new(*this);
  if (!context) log_api_error(log_key(), context.error());
  return context;
}

namespace {

// The status question of a custom route's test, through the registry's RPC
// processor found at each question.
Awaitable<RPCResult<StatusOutcome>> registry_status_call(WeakLumerkComponentRegistry weak, Destination destination) {
  std::optional<LumerkComponentRegistry> registry = weak.upgrade();
  if (!registry) co_return err(RPCError::try_again("the core is gone"));
  const std::shared_ptr<RPCProcessor> rpc = registry_rpc_processor(*registry);
  auto asking = rpc->rpc_call_status(std::move(destination));
  co_return co_await std::move(asking);
}

// What the custom route flow works with in this core.
CustomRouteFlowParts custom_route_flow_parts(const LumerkComponentRegistry& context,
                                             const std::shared_ptr<RoutingTable>& table) {
  CustomRouteFlowParts parts;
  parts.allocation.routing_table = table;
  parts.allocation.crypto = registry_crypto(context);
  if (table->routing_domain_controller(RoutingDomain::PublicInternet))
    parts.allocation.domain = public_internet_route_allocation_domain(*table);
  parts.status = [weak = context.downgrade()](Destination destination) {
    return registry_status_call(weak, std::move(destination));
  };
  parts.log_key = std::string(context.log_key());
  return parts;
}

Awaitable<APIResult<CustomPrivateRoute>> new_custom_private_route_impl(LumerkAPI api, PrivateSpec spec) {
  const std::string log_key(api.log_key());
  const auto failed = [&](LumerkAPIError e) -> APIResult<CustomPrivateRoute> {
    log_api_error(log_key, e);
    return err(std::move(e));
  };
  APIResult<std::shared_ptr<const LumerkConfig>> config = api.config();
  if (!config) co_return failed(std::move(config.error()));
  for (const CryptoKind& kind : spec.crypto_kinds)
    if (APIResult<void> checked = check_crypto_kind(kind); !checked) co_return failed(std::move(checked.error()));
  if (spec.crypto_kinds.empty()) spec.crypto_kinds = {kCryptoKindLMK0};
  if (spec.hop_count == 0) spec.hop_count = (*config)->network.rpc.default_route_hop_count;
  APIResult<LumerkComponentRegistry> context = api.core_context();
  if (!context) co_return failed(std::move(context.error()));
  const std::shared_ptr<RoutingTable> table = registry_routing_table(*context);
  std::shared_ptr<RouteSpecStore> store = table->route_spec_store();

  ApiCallLog call("LumerkAPI::new_custom_private_route", log_key, [&] { return "private_spec: " + spec.debug_text(); });
  auto flowing = new_custom_private_route_flow(std::move(store), custom_route_flow_parts(*context, table),
                                               std::move(spec), std::move(call).take_recorder());
  APIResult<CustomPrivateRoute> result = co_await std::move(flowing);
  if (!result) log_api_error(log_key, result.error());
  co_return result;
}

// "[1, 2, 3]"
std::string decimal_bytes(std::span<const uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) out += (i ? ", " : "") + std::to_string(bytes[i]);
  return out + "]";
}

}  // namespace

Awaitable<APIResult<CustomPrivateRoute>> LumerkAPI::new_custom_private_route(PrivateSpec spec) const {
  return new_custom_private_route_impl(*this, std::move(spec));
}

APIResult<RouteId> LumerkAPI::import_remote_private_route(std::vector<uint8_t> blob) const {
  const std::string log_key(this->log_key());
  core_log(log::Level::Debug, kApiLog, log_key,
           [&] { return "LumerkAPI::import_remote_private_route(blob: " + decimal_bytes(blob) + ")"; });
  const auto imported = [&]() -> APIResult<RouteId> {
    APIResult<LumerkComponentRegistry> context = core_context();
    if (!context) return err(std::move(context.error()));
    const std::shared_ptr<RoutingTable> table = registry_routing_table(*context);
    const OperationDecodeContext decode{context->component_directory(), RoutingDomain::PublicInternet};
    return import_private_route_blob(*table->route_spec_store(), decode, blob);
  }();
  if (!imported) log_api_error(log_key, imported.error());
  return imported;
}

APIResult<void> LumerkAPI::release_private_route(const RouteId& route_id) const {
  const std::string log_key(this->log_key());
  core_log(log::Level::Debug, kApiLog, log_key,
           [&] { return "LumerkAPI::release_private_route(route_id: " + route_id.debug_text() + ")"; });
  const auto released = [&]() -> APIResult<void> {
    APIResult<LumerkComponentRegistry> context = core_context();
    if (!context) return err(std::move(context.error()));
    const std::shared_ptr<RoutingTable> table = registry_routing_table(*context);
    if (APIResult<void> valid = table->validate_route_id(route_id); !valid) return valid;
    if (!table->route_spec_store()->release_route(route_id))
      return err(LumerkAPIError::invalid_argument("release_private_route", "key", route_id.to_string()));
    return {};
  }();
  if (!released) log_api_error(log_key, released.error());
  return released;
}

APIResult<void> LumerkAPI::validate_target(const Target& target) const {
  APIResult<LumerkComponentRegistry> context = core_context();
  if (!context) return err(std::move(context.error()));
  const std::shared_ptr<RoutingTable> table = registry_routing_table(*context);
  if (const RouteId* route_id = std::get_if<RouteId>(&target.value)) return table->validate_route_id(*route_id);
  return table->validate_node_id(std::get<NodeId>(target.value));
}

}  // namespace lumerk
