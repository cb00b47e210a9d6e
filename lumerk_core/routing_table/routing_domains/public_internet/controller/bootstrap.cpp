// The public internet's bootstrap: one run gathers candidate peers from
// every configured source at once, bootstraps from every candidate at once
// (one operation per peer and crypto kind) and keeps the peers that
// answered as the domain's bootstrap peers.
//
// The sources and the peer bootstraps run as members of a task group on
// the run's own strand, polled by the run together with its stop token;
// they have all ended before the run returns.
#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/routing_table/routing_domains/public_internet/controller/bootstrap_neighbours.h"
#include "lumerk_core/routing_table/routing_domains/routing_domain_controller.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_tools/run_on.h"
#include "lumerk_tools/task_group.h"
#include "lumerk_tools/task_group_next.h"
#include "lumerk_tools/future_queue.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

constexpr std::string_view kBootstrapLog = "rtab";

// What the peer searches of a bootstrap ask of the nodes they find.
const std::vector<Capability>& bootstrap_capabilities() {
  static const std::vector<Capability> capabilities = {Capability::from_chars("RLAY"), Capability::from_chars("SGNL"),
                                                       Capability::from_chars("ROUT"), Capability::from_chars("DIAL")};
  return capabilities;
}

std::string capabilities_text(const std::vector<Capability>& capabilities) {
  std::string out = "[";
  for (std::size_t i = 0; i < capabilities.size(); ++i) out += (i ? ", " : "") + capabilities[i].to_string();
  return out + "]";
}

std::string peer_infos_text(const std::vector<SharedPeerInfo>& peers) {
  std::string out = "[";
  for (std::size_t i = 0; i < peers.size(); ++i) out += (i ? ", " : "") + peers[i]->node_ids().typed_group_fmt();
  return out + "]";
}

std::string dial_info_details_text(const std::vector<DialInfoDetail>& details) {
  std::string out = "[";
  for (std::size_t i = 0; i < details.size(); ++i) out += (i ? ", " : "") + details[i].debug_text();
  return out + "]";
}

// The core's bootstrap neighbours; a core without them is broken.
std::shared_ptr<BootstrapNeighbours> bootstrap_neighbours(const LumerkComponentRegistry& registry,
                                                          SourceLocation location = SourceLocation::current()) {
  std::shared_ptr<BootstrapNeighbours> n = registry.component_directory()->lookup<BootstrapNeighbours>();
  return unwrap_or_log(n ? std::optional(std::move(n)) : std::nullopt, location);
}

// One source's answer.
using SourceOutcome = BootstrapPeersResult;

Awaitable<SourceOutcome> direct_source(std::shared_ptr<BootstrapNeighbours> neighbours, DialInfo dial_info,
                                       std::string log_key) {
  core_log(log::Level::Debug, kBootstrapLog, log_key,
           [&] { return "Direct bootstrap with: " + dial_info.to_string(); });
  auto asking = neighbours->direct_bootstrap(std::move(dial_info));
  co_return co_await std::move(asking);
}

Awaitable<SourceOutcome> txt_source(std::shared_ptr<BootstrapNeighbours> neighbours, std::string host,
                                    std::string log_key) {
  core_log(log::Level::Debug, kBootstrapLog, log_key, [&] { return "TXT bootstrap with: " + host; });
  auto asking = neighbours->txt_bootstrap_peers(std::move(host));
  co_return co_await std::move(asking);
}

// The candidates of every source, merged in the order the sources answer;
// none when the stop token fired first.
Awaitable<std::optional<std::vector<SharedPeerInfo>>> gather_candidates(std::shared_ptr<BootstrapNeighbours> neighbours,
                                                                        std::shared_ptr<RoutingTable> routing_table,
                                                                        std::vector<DialInfo> dial_infos,
                                                                        std::vector<std::string> txt_names,
                                                                        StopToken stop, std::string log_key) {
  TaskGroup<SourceOutcome> sources(co_await asio::this_coro::executor);
  std::vector<SharedPeerInfo> peers;
  std::unordered_set<NodeId> seen;
  bool stopped = false;
  std::exception_ptr abandoned;
  try {
    for (DialInfo& dial_info : dial_infos) sources.add(direct_source(neighbours, std::move(dial_info), log_key));
    for (std::string& name : txt_names) sources.add(txt_source(neighbours, std::move(name), log_key));
    for (;;) {
      std::optional<SourceOutcome> out;
      auto waiting = next_group_output(sources, stop, out);
      const GroupWait woke = co_await std::move(waiting);
      if (woke == GroupWait::Stopped) stopped = true;
      if (woke != GroupWait::Output) break;
      if (!*out) {
        core_log(log::Level::Debug, kBootstrapLog, log_key, "Bootstrap error: " + out->error().to_string());
        continue;
      }
      for (SharedPeerInfo& peer : **out) {
        if (peer->routing_domain() != RoutingDomain::PublicInternet) continue;
        const NodeIdGroup& ids = peer->node_ids();
        if (std::any_of(ids.begin(), ids.end(), [&](const NodeId& id) { return seen.contains(id); })) continue;
        if (routing_table->matches_own_node_id(ids.items)) {
          core_log(log::Level::Debug, kBootstrapLog, log_key, "Ignoring own node in bootstrap response");
          continue;
        }
        seen.insert(ids.begin(), ids.end());
        peers.push_back(std::move(peer));
      }
    }
  } catch (...) {
    abandoned = std::current_exception();
  }
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  co_await detail::end_run(sources, abandoned);
  if (stopped) co_return std::nullopt;
  co_return peers;
}

// One peer-and-kind bootstrap: reach the peer directly, ask it for its own
// neighbourhood, and once it has shown a signed peer info search around
// the node's own id through it and across the key space.
Awaitable<std::optional<NodeRef>> bootstrap_one(std::shared_ptr<PublicInternetRoutingDomainController> controller,
                                                NodeRef node_ref, CryptoKind kind, RoutingDomain domain,
                                                SharedLiveNodeIds live_node_ids) {
  const LumerkComponentRegistry registry = controller->registry();
  const std::string log_key(controller->log_key());
  auto debug = [&](auto text) { core_log(log::Level::Debug, kBootstrapLog, log_key, std::move(text)); };
  const std::shared_ptr<BootstrapNeighbours> neighbours = bootstrap_neighbours(registry);

  Result<NodeContactMethodResult, ErrorReport> resolved =
      neighbours->get_node_contact_method(FilteredNodeRef(node_ref));
  if (!resolved) {
    core_log(log::Level::Warn, kBootstrapLog, log_key, "unable to bootstrap: " + resolved.error().to_string());
    co_return std::nullopt;
  }
  const ContactMethod* method = resolved->contact_method();
  if (!method) {
    debug([&] { return "invalid contact method for bootstrap, ignoring peer: " + resolved->debug_text(); });
    co_return std::nullopt;
  }
  const ContactMethod::Direct* direct = method->get_if<ContactMethod::Direct>();
  if (!direct) {
    debug([&] { return "invalid contact method for bootstrap, ignoring peer: " + method->debug_text(); });
    co_return std::nullopt;
  }
  const DialInfo dial_info = direct->target_di;

  // Whatever it answers, only the peer info it leaves behind counts.
  auto asking = neighbours->find_nodes_close_to_node_ref(kind, FilteredNodeRef(node_ref), {});
  (void)co_await std::move(asking);
  if (!node_ref.has_signed_peer_info(domain)) {
    debug([&] { return "bootstrap server is not responding for dialinfo: " + dial_info.to_string(); });
    co_return std::nullopt;
  }

  NodeRefFilter public_internet;
  public_internet.routing_domain_set = RoutingDomainSet{RoutingDomain::PublicInternet};
  const std::vector<Capability>& capabilities = bootstrap_capabilities();

  std::size_t close_count = 0;
  auto searching_close = neighbours->find_nodes_close_to_self(kind, FilteredNodeRef(node_ref, public_internet),
                                                              capabilities, live_node_ids);
  BootstrapSearchResult close = co_await std::move(searching_close);
  if (!close) {
    debug("failed to find nodes close to self: " + close.error().to_string());
  } else if (!close->is_value()) {
    log_network_result(*close, "PublicInternetRoutingDomainController::bootstrap_with_peer");
  } else {
    close_count = close->value().size();
  }
  core_log(log::Level::Debug, "network_result", log_key, [&] {
    return "bootstrap: found " + std::to_string(close_count) + " nodes close to self for " + kind.to_string() +
           " in PublicInternet with " + capabilities_text(capabilities);
  });

  std::size_t wide_count = 0;
  auto searching_wide =
      neighbours->find_new_nodes_wide(kind, RoutingDomain::PublicInternet, capabilities, live_node_ids);
  Result<std::vector<NodeRef>, ErrorReport> wide = co_await std::move(searching_wide);
  if (!wide)
    debug("failed to find nodes wide: " + wide.error().to_string());
  else
    wide_count = wide->size();
  core_log(log::Level::Debug, "network_result", log_key, [&] {
    return "bootstrap: found " + std::to_string(wide_count) + " nodes wide for " + kind.to_string() +
           " in PublicInternet with " + capabilities_text(capabilities);
  });

  debug([&] {
    return "Bootstrap of " + kind.to_string() + " successful via " + node_ref.to_string() + " with " +
           std::to_string(close_count) + " close nodes and " + std::to_string(wide_count) + " wide nodes";
  });
  co_return node_ref;
}

// The bootstraps of one run, on the run's own strand.
Awaitable<std::vector<NodeRef>> run_peer_bootstraps(std::shared_ptr<PublicInternetRoutingDomainController> controller,
                                                    std::vector<CryptoKind> crypto_kinds,
                                                    std::vector<SharedPeerInfo> peers, SharedLiveNodeIds live_node_ids,
                                                    StopToken stop) {
  const std::string log_key(controller->log_key());
  TaskGroup<std::optional<NodeRef>> operations(co_await asio::this_coro::executor);
  std::vector<NodeRef> successful;
  std::exception_ptr abandoned;
  try {
    for (SharedPeerInfo& peer : peers) {
      std::vector<CryptoKind> kinds;
      for (const CryptoKind kind : crypto_kinds)
        if (peer->node_ids().typed_group_get(kind)) kinds.push_back(kind);
      if (kinds.empty()) continue;
      core_log(log::Level::Debug, kBootstrapLog, log_key,
               [&] { return "Attempting bootstrap: " + peer->node_ids().typed_group_fmt(); });
      controller->bootstrap_with_peer(std::move(kinds), std::move(peer), live_node_ids, operations);
    }
    for (;;) {
      std::optional<std::optional<NodeRef>> out;
      auto waiting = next_group_output(operations, stop, out);
      const GroupWait woke = co_await std::move(waiting);
      if (woke != GroupWait::Output) break;
      if (*out) successful.push_back(std::move(**out));
    }
  } catch (...) {
    abandoned = std::current_exception();
  }
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  co_await detail::end_run(operations, abandoned);
  co_return successful;
}

}  // namespace

void PublicInternetRoutingDomainController::bootstrap_with_peer(std::vector<CryptoKind> crypto_kinds,
                                                                SharedPeerInfo peer, SharedLiveNodeIds live_node_ids,
                                                                TaskGroup<std::optional<NodeRef>>& operations) {
  core_log(log::Level::Trace, kBootstrapLog, log_key(), [&] {
    return "--- bootstrapping " + peer->node_ids().typed_group_fmt() + " with " +
           dial_info_details_text(peer->node_info().dial_info_detail_list());
  });
  const std::shared_ptr<RoutingTable> routing_table = registry_component<RoutingTable>(registry());
  const RoutingDomain domain = peer->routing_domain();
  Result<FilteredNodeRef, ErrorReport> registered = routing_table->register_node_with_peer_info(std::move(peer), true);
  if (!registered) {
    core_log(log::Level::Error, kBootstrapLog, log_key(),
             "failed to register bootstrap peer info: " + registered.error().to_string());
    return;
  }
  for (const CryptoKind kind : crypto_kinds)
    operations.add(bootstrap_one(shared_from_this(), registered->node_ref(), kind, domain, live_node_ids));
}

Awaitable<std::vector<NodeRef>> PublicInternetRoutingDomainController::bootstrap_from_peers(
    std::vector<CryptoKind> crypto_kinds, std::vector<SharedPeerInfo> peers, StopToken stop) {
  if (peers.empty()) {
    core_log(log::Level::Debug, kBootstrapLog, log_key(), "No peers suitable for bootstrap");
    co_return std::vector<NodeRef>{};
  }
  core_log(log::Level::Debug, kBootstrapLog, log_key(), [&] { return "Bootstrap peers: " + peer_infos_text(peers); });

  // The table before this call's bootstraps add anything to it.
  const std::shared_ptr<RoutingTable> routing_table = registry_component<RoutingTable>(registry());
  const std::shared_ptr<const EntriesWithMinState> entries =
      routing_table->get_entries_with_min_state(raw_timestamp(), BucketEntryState::Initial);
  auto live = std::make_shared<LiveNodeIds>();
  for (const auto& entry : entries->entries) live->insert(entry->node_ids.begin(), entry->node_ids.end());

  auto running = on_own_strand(run_peer_bootstraps(shared_from_this(), std::move(crypto_kinds), std::move(peers),
                                                   std::move(live), std::move(stop)));
  co_return co_await std::move(running);
}

void PublicInternetRoutingDomainController::reset_bootstrap_backoff() {
  std::lock_guard lock(bootstrap_backoff_mutex_);
  bootstrap_not_before_ = 0;
  bootstrap_next_wait_us_ = 0;
}

Awaitable<Result<void, ErrorReport>> PublicInternetRoutingDomainController::bootstrap_task_routine(StopToken stop,
                                                                                                   Timestamp,
                                                                                                   Timestamp cur_ts) {
  const std::vector<CryptoKind> crypto_kinds = readiness_inputs().needs_bootstrap;
  if (crypto_kinds.empty()) co_return Result<void, ErrorReport>{};
  const std::shared_ptr<RoutingTable> routing_table = registry_component<RoutingTable>(registry());
  const std::vector<std::string> entries = config()->network.routing_table.bootstrap;
  if (entries.empty()) co_return Result<void, ErrorReport>{};
  {
    std::lock_guard lock(bootstrap_backoff_mutex_);
    if (cur_ts < bootstrap_not_before_) co_return Result<void, ErrorReport>{};
  }
  // Until it is known to have found someone, this run counts as fruitless:
  // the next one waits (a stop or a failure on the way holds it off too).
  {
    std::lock_guard lock(bootstrap_backoff_mutex_);
    bootstrap_next_wait_us_ = bootstrap_next_wait_us_ == 0
                                  ? kBootstrapFirstWaitUs
                                  : std::min(bootstrap_next_wait_us_ * 2, kBootstrapLastWaitUs);
    bootstrap_not_before_ = cur_ts + bootstrap_next_wait_us_;
  }

  routing_table->update_routing_domain_health(RoutingDomainSet{RoutingDomain::PublicInternet});
  // What does not parse as a dial-info URL, for whatever reason, is a TXT
  // host name.
  std::vector<DialInfo> dial_infos;
  std::vector<std::string> txt_names;
  for (const std::string& entry : entries) {
    auto parsing = parse_dial_info_url_async(entry);
    APIResult<std::vector<DialInfo>> parsed = co_await std::move(parsing);
    if (parsed)
      dial_infos.insert(dial_infos.end(), parsed->begin(), parsed->end());
    else
      txt_names.push_back(entry);
  }

  const std::shared_ptr<BootstrapNeighbours> neighbours = bootstrap_neighbours(registry());
  auto gathering = on_own_strand(gather_candidates(neighbours, routing_table, std::move(dial_infos),
                                                   std::move(txt_names), stop, std::string(log_key())));
  std::optional<std::vector<SharedPeerInfo>> peers = co_await std::move(gathering);
  if (!peers) co_return Result<void, ErrorReport>{};

  detail([](const RoutingDomainDetail& d) { d.clear_bootstrap_peers(); });
  Timestamp unset = 0;
  if (bootstrap_start_ts_.compare_exchange_strong(unset, raw_timestamp()))
    core_log(log::Level::Info, kBootstrapLog, log_key(), "Waiting for bootstrap...");

  auto bootstrapping = bootstrap_from_peers(crypto_kinds, *peers, stop);
  const std::vector<NodeRef> successful = co_await std::move(bootstrapping);
  if (successful.empty()) {
    core_log(log::Level::Debug, kBootstrapLog, log_key(), "No external bootstrap peers");
    co_return Result<void, ErrorReport>{};
  }
  reset_bootstrap_backoff();
  core_log(log::Level::Debug, kBootstrapLog, log_key(), [&] {
    std::string text = "External bootstrap peers: [";
    for (const NodeRef& node : successful) text += "\n    " + node.to_string() + ",";
    return text + "\n]";
  });

  std::set<NodeId> collected;
  for (const SharedPeerInfo& peer : *peers)
    if (peer->routing_domain() == RoutingDomain::PublicInternet)
      collected.insert(peer->node_ids().begin(), peer->node_ids().end());
  for (const NodeRef& node : successful) {
    const SharedPeerInfo current = node.peer_info(RoutingDomain::PublicInternet);
    if (!current) continue;
    const NodeIdGroup& ids = current->node_ids();
    if (std::none_of(ids.begin(), ids.end(), [&](const NodeId& id) { return collected.contains(id); })) continue;
    detail([&](const RoutingDomainDetail& d) { d.add_bootstrap_peer(node); });
  }

  auto flushing = routing_table->flush();
  co_await std::move(flushing);
  routing_table->update_routing_domain_health(RoutingDomainSet{RoutingDomain::PublicInternet});

  const Timestamp started = bootstrap_start_ts_.exchange(0);
  if (started != 0) {
    const Timestamp now = raw_timestamp();
    core_log(log::Level::Info, kBootstrapLog, log_key(), [&] {
      std::string via;
      for (std::size_t i = 0; i < successful.size(); ++i) via += (i ? "," : "") + successful[i].to_string();
      return "Bootstrap finished in " + format_duration_us(now > started ? now - started : 0) + " via " + via;
    });
  }
  co_return Result<void, ErrorReport>{};
}

}  // namespace lumerk
