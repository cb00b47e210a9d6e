#include "lumerk_core/network_manager/network/discovery/discovery_context.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "lumerk_tools/task_group_next.h"
#include "lumerk_tools/future_queue.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

constexpr std::size_t kCandidateCount = 20;
constexpr std::size_t kQueriesInFlight = 20;
constexpr std::size_t kRequiredReports = 5;

std::string type_text(const DiscoveryParams& p) {
  return std::string(to_string(p.protocol_type)) + ":" + std::string(to_string(p.address_type));
}

uint64_t count_of(const PendingClassCounts& pending, DialInfoClass c) {
  auto it = pending.find(c);
  return it == pending.end() ? 0 : it->second;
}

PendingClassCounts pending_of(DiscoveryCheckKind kind) {
  switch (kind) {
    case DiscoveryCheckKind::Mapped: return {{DialInfoClass::Mapped, 1}};
    case DiscoveryCheckKind::Direct: return {{DialInfoClass::Direct, 1}, {DialInfoClass::Blocked, 1}};
    case DiscoveryCheckKind::ManualForward: return {{DialInfoClass::Direct, 1}};
    case DiscoveryCheckKind::FullCone: return {{DialInfoClass::FullConeNAT, 1}};
    case DiscoveryCheckKind::Restricted:
      return {{DialInfoClass::AddressRestrictedNAT, 1}, {DialInfoClass::PortRestrictedNAT, 1}};
    case DiscoveryCheckKind::SymmetricNat: return {};
  }
  return {};
}

bool has_node_info_and(const std::optional<DetectionCandidateInfo>& info,
                       const std::function<bool(const DetectionCandidateInfo&)>& test) {
  return info.has_value() && test(*info);
}

}  // namespace

int dial_info_class_rank(DialInfoClass c) {
  switch (c) {
    case DialInfoClass::Mapped: return 1;
    case DialInfoClass::Direct:
    case DialInfoClass::Blocked: return 2;
    case DialInfoClass::FullConeNAT: return 3;
    case DialInfoClass::AddressRestrictedNAT:
    case DialInfoClass::PortRestrictedNAT: return 4;
  }
  return 5;
}

bool pending_detection_may_improve(const PendingClassCounts& pending, std::optional<DialInfoClass> best) {
  const auto has = [&](DialInfoClass c) { return count_of(pending, c) > 0; };
  const auto is = [&](std::initializer_list<DialInfoClass> cs) {
    return best && std::find(cs.begin(), cs.end(), *best) != cs.end();
  };
  if (pending.empty() || is({DialInfoClass::Mapped})) return false;
  if (has(DialInfoClass::Mapped)) return true;
  if (is({DialInfoClass::Direct, DialInfoClass::Blocked})) return false;
  if (has(DialInfoClass::Direct) || has(DialInfoClass::Blocked)) return true;
  if (is({DialInfoClass::FullConeNAT})) return false;
  if (has(DialInfoClass::FullConeNAT)) return true;
  if (is({DialInfoClass::AddressRestrictedNAT, DialInfoClass::PortRestrictedNAT})) return false;
  return has(DialInfoClass::AddressRestrictedNAT) || has(DialInfoClass::PortRestrictedNAT);
}

void merge_discovery_outcome(std::optional<DiscoveryOutcome>& best, const DiscoveryOutcome& result) {
  if (!best) {
    best = result;
    return;
  }
  const AddressTypeSet types = best->external_address_types | result.external_address_types;
  if (best->is_symmetric_nat()) {
    best->dial_info = result.dial_info;
  } else if (!result.is_symmetric_nat() &&
             dial_info_class_rank(result.dial_info->class_) < dial_info_class_rank(best->dial_info->class_)) {
    // The better class comes with the dial info it was found for.
    best->dial_info = result.dial_info;
  }
  best->external_address_types = types;
}

void sort_external_reports(std::vector<ExternalAddressReport>& reports, uint16_t local_port) {
  std::stable_sort(reports.begin(), reports.end(),
                   [local_port](const ExternalAddressReport& a, const ExternalAddressReport& b) {
                     const Address& x = a.address.address;
                     const Address& y = b.address.address;
                     if (x.is_ipv4() != y.is_ipv4()) return x.is_ipv4();
                     const auto xb = x.bytes();
                     const auto yb = y.bytes();
                     if (!std::equal(xb.begin(), xb.end(), yb.begin(), yb.end()))
                       return std::lexicographical_compare(xb.begin(), xb.end(), yb.begin(), yb.end());
                     const uint16_t p = a.address.port;
                     const uint16_t q = b.address.port;
                     if (p == q) return false;
                     if (p == local_port) return true;
                     if (q == local_port) return false;
                     return p < q;
                   });
}

std::vector<DetectionFilter> address_detection_filters(ProtocolType protocol, AddressType address_type) {
  const DialInfoFilter filter{ProtocolTypeSet{protocol}, AddressTypeSet{address_type}};
  DetectionFilter inbound = [filter](const std::optional<DetectionCandidateInfo>& info) {
    return has_node_info_and(info, [&](const DetectionCandidateInfo& i) {
      return std::any_of(i.dial_info_details.begin(), i.dial_info_details.end(),
                         [&](const DialInfoDetail& d) { return filter.matches(d); });
    });
  };
  DetectionFilter unrelayed = [](const std::optional<DetectionCandidateInfo>& info) {
    return has_node_info_and(info, [](const DetectionCandidateInfo& i) { return i.relay_ids.empty(); });
  };
  DetectionFilter validator = [](const std::optional<DetectionCandidateInfo>& info) {
    return has_node_info_and(info, [](const DetectionCandidateInfo& i) {
      return i.capabilities.contains(Capability::from_chars("DIAL")) &&
             std::all_of(i.dial_info_details.begin(), i.dial_info_details.end(),
                         [](const DialInfoDetail& d) { return is_directly_reachable(d.class_); });
    });
  };
  return {std::move(inbound), std::move(unrelayed), std::move(validator)};
}

DialInfo make_dial_info(const LumerkConfig& config, const SocketAddress& address, ProtocolType protocol) {
  switch (protocol) {
    case ProtocolType::UDP: return DialInfo::udp(address);
    case ProtocolType::TCP: return DialInfo::tcp(address);
    case ProtocolType::WS: break;
  }
  const std::string url = "ws://" + address.to_string() + "/" + config.network.protocol.ws.path;
  return unwrap_or_log(DialInfo::try_ws(address, url));
}

std::vector<PlannedCheck> plan_nat_checks(const std::vector<ExternalAddressReport>& reports, uint16_t local_port,
                                          const std::optional<DialInfo>& mapped_dial_info) {
  std::vector<PlannedCheck> checks;
  // The counting keeps the reports' order among equal counts.
  std::vector<std::pair<SocketAddress, std::size_t>> by_socket;
  std::set<Address> addresses;
  for (const ExternalAddressReport& r : reports) {
    addresses.insert(r.address.address);
    auto it = std::find_if(by_socket.begin(), by_socket.end(), [&](const auto& e) { return e.first == r.address; });
    if (it == by_socket.end())
      by_socket.emplace_back(r.address, 1);
    else
      ++it->second;
  }
  const auto most = std::max_element(by_socket.begin(), by_socket.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
  if (most == by_socket.end() || most->second < 2 || addresses.size() > 1) {
    checks.push_back(PlannedCheck{DiscoveryCheckKind::SymmetricNat, nullptr, DialInfo(), AddressType::IPV4});
    return checks;
  }
  const SocketAddress frequent = most->first;

  const bool local_port_reported = std::any_of(
      reports.begin(), reports.end(), [&](const ExternalAddressReport& r) { return r.address.port == local_port; });
  if (!local_port_reported) {
    const auto it = std::find_if(reports.begin(), reports.end(),
                                 [&](const ExternalAddressReport& r) { return r.address == frequent; });
    const DialInfo forwarded = it->dial_info.with_socket_address(it->dial_info.socket_address().with_port(local_port));
    if (forwarded != mapped_dial_info)
      checks.push_back(
          PlannedCheck{DiscoveryCheckKind::ManualForward, it->reporter, forwarded, it->address.address_type()});
  }
  const ExternalAddressReport& first = reports.front();
  if (first.dial_info != mapped_dial_info) {
    checks.push_back(
        PlannedCheck{DiscoveryCheckKind::FullCone, first.reporter, first.dial_info, first.address.address_type()});
    const ExternalAddressReport second = unwrap_or_log(reports.size() > 1 ? std::optional(reports[1]) : std::nullopt);
    checks.push_back(
        PlannedCheck{DiscoveryCheckKind::Restricted, second.reporter, first.dial_info, first.address.address_type()});
  }
  return checks;
}

DiscoveryContext::DiscoveryContext(DiscoveryEnvironment env, std::shared_ptr<const NetworkState> state,
                                   DiscoveryParams params, StopToken stop)
    : shared_(std::make_shared<Shared>()), stop_(std::move(stop)) {
  const std::shared_ptr<const NetworkState> network_state =
      unwrap_or_log(state ? std::optional(std::move(state)) : std::nullopt);
  shared_->env = std::move(env);
  shared_->params = params;
  for (const IfAddr& a : network_state->interface_address_state()->interface_addresses)
    shared_->local_interface_addresses.insert(if_addr_ip(a));
}

std::vector<ExternalAddressReport> DiscoveryContext::external_reports() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state.external_reports;
}

std::optional<DialInfo> DiscoveryContext::mapped_dial_info() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state.mapped_dial_info;
}

std::shared_ptr<DiscoveryRpc> DiscoveryContext::rpc() const {
  std::optional<std::shared_ptr<DiscoveryRpc>> found;
  if (shared_->env.directory)
    if (auto r = shared_->env.directory->lookup<DiscoveryRpc>()) found = std::move(r);
  return unwrap_or_log(std::move(found));
}

Awaitable<std::optional<SocketAddress>> DiscoveryContext::request_public_address(NetworkNodeRefPtr peer) const {
  const DiscoveryContext self = *this;
  const DialInfoFilter filter{ProtocolTypeSet{params().protocol_type}, AddressTypeSet{params().address_type}};
  auto asking = self.rpc()->rpc_call_status(peer, filter);
  auto answer = co_await std::move(asking);
  if (!answer) {
    log::error("net", "failed to get status answer from " + peer->to_string() + ": " + answer.error());
    co_return std::nullopt;
  }
  if (!answer->is_value()) {
    log::debug("network_result", "request_public_address " + peer->to_string() + ": " + answer->to_string());
    co_return std::nullopt;
  }
  log::debug("network_result", "request_public_address " + peer->to_string() + ": Value(" + answer->value().text + ")");
  co_return answer->value().sender_address;
}

Awaitable<std::optional<ExternalAddressReport>> DiscoveryContext::query_external_address(NetworkNodeRefPtr peer) const {
  const DiscoveryContext self = *this;
  auto asking = self.request_public_address(peer);
  const std::optional<SocketAddress> address = co_await std::move(asking);
  if (!address) co_return std::nullopt;
  co_return ExternalAddressReport{make_dial_info(*self.shared_->env.config, *address, self.params().protocol_type),
                                  *address, std::move(peer)};
}

Awaitable<bool> DiscoveryContext::discover_external_addresses() const {
  const DiscoveryContext self = *this;
  const DiscoveryParams p = self.params();
  std::optional<std::shared_ptr<AddressDetectionPeers>> table;
  if (self.shared_->env.directory)
    if (auto t = self.shared_->env.directory->lookup<AddressDetectionPeers>()) table = std::move(t);
  const std::shared_ptr<AddressDetectionPeers> detection = unwrap_or_log(std::move(table));
  const std::vector<NetworkNodeRefPtr> peers = detection->find_fastest_nodes_for_address_detection(
      RoutingDomain::PublicInternet, kCandidateCount, address_detection_filters(p.protocol_type, p.address_type));
  if (peers.empty()) {
    log::debug("net", "no external address detection peers of type " + type_text(p));
    co_return false;
  }

  auto querying = on_own_strand(
      [](DiscoveryContext ctx,
         std::vector<NetworkNodeRefPtr> peers) -> Awaitable<std::optional<std::vector<ExternalAddressReport>>> {
        using Query = std::optional<ExternalAddressReport>;
        TaskGroup<Query> group(co_await asio::this_coro::executor);
        std::vector<ExternalAddressReport> reports;
        bool stopped = false;
        std::exception_ptr abandoned;
        try {
          for (const NetworkNodeRefPtr& peer : peers) {
            group.add(ctx.query_external_address(peer));
            if (group.size() < kQueriesInFlight) continue;
            std::optional<Query> out;
            auto waiting = next_group_output(group, ctx.stop_, out);
            const GroupWait woke = co_await std::move(waiting);
            if (woke == GroupWait::Stopped) {
              stopped = true;
              break;
            }
            if (woke == GroupWait::Empty) {
              log::error("net", "discover_external_addresses: empty unord poll");
              continue;
            }
            if (*out) reports.push_back(std::move(**out));
            if (reports.size() >= kRequiredReports) break;
          }
          while (!stopped && reports.size() < kRequiredReports) {
            std::optional<Query> out;
            auto waiting = next_group_output(group, ctx.stop_, out);
            const GroupWait woke = co_await std::move(waiting);
            if (woke == GroupWait::Stopped) stopped = true;
            if (woke != GroupWait::Output) break;
            if (*out) reports.push_back(std::move(**out));
          }
        } catch (...) {
          abandoned = std::current_exception();
        }
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        co_await detail::end_run(group, abandoned);
        if (stopped) co_return std::nullopt;
        co_return reports;
      }(self, peers));
  std::optional<std::vector<ExternalAddressReport>> reports = co_await std::move(querying);
  if (!reports) co_return false;
  if (reports->size() < kRequiredReports) {
    log::debug("net", fmt::format("not enough peers ({}<{}) responded with an external address for type {}",
                                  reports->size(), kRequiredReports, type_text(p)));
    co_return false;
  }
  sort_external_reports(*reports, p.local_port);
  std::lock_guard lock(self.shared_->mutex);
  self.shared_->state.external_reports = std::move(*reports);
  std::string text = "External Addresses (" + type_text(p) + "):\n";
  bool first = true;
  for (const ExternalAddressReport& r : self.shared_->state.external_reports) {
    if (!first) text += "\n";
    first = false;
    text += "    " + r.address.to_string() + " <- " + r.reporter->to_string();
  }
  log::debug("net", text);
  co_return true;
}

Awaitable<void> DiscoveryContext::map_port_with_upnp() const {
  const DiscoveryContext self = *this;
  const DiscoveryParams p = self.params();
  const LowLevelProtocolType low = p.protocol_type == ProtocolType::UDP ? LowLevelProtocolType::UDP
                                                                        : LowLevelProtocolType::TCP;
  auto mapping = self.shared_->env.port_mapper->map_any_port(low, p.address_type, p.local_port, std::nullopt);
  const std::optional<SocketAddress> mapped = co_await std::move(mapping);
  if (!mapped) co_return;
  DialInfo dial_info = make_dial_info(*self.shared_->env.config, *mapped, p.protocol_type);
  std::lock_guard lock(self.shared_->mutex);
  self.shared_->state.mapped_dial_info = std::move(dial_info);
}

Awaitable<bool> DiscoveryContext::validate_dial_info(NetworkNodeRefPtr peer, DialInfo dial_info, bool redirect,
                                                     ReceiptProof proof) const {
  const DiscoveryContext self = *this;
  auto asking = self.rpc()->rpc_call_validate_dial_info(peer, dial_info, redirect, proof);
  auto answer = co_await std::move(asking);
  if (!answer) {
    log::trace("net", "failed to send validate_dial_info to " + peer->to_string() + ": " + answer.error());
    co_return false;
  }
  co_return *answer;
}

Awaitable<DiscoveryContext::CheckResult> DiscoveryContext::run_check(PlannedCheck check) const {
  const DiscoveryContext self = *this;
  const DiscoveryParams p = self.params();
  CheckResult result{pending_of(check.kind), std::nullopt};
  const auto classified = [&](DialInfoClass c) {
    return DiscoveryOutcome{DialInfoDetail{c, check.dial_info}, p, AddressTypeSet{check.report_address_type}};
  };
  const uint32_t attempts = 1 + self.shared_->env.restricted_nat_retries;
  bool ok = false;
  switch (check.kind) {
    case DiscoveryCheckKind::SymmetricNat: {
      AddressTypeSet types;
      for (const ExternalAddressReport& r : self.external_reports()) types.insert(r.address.address_type());
      result.outcome = DiscoveryOutcome{std::nullopt, p, types};
      co_return result;
    }
    case DiscoveryCheckKind::Mapped: {
      const std::string what = check.dial_info.to_string() + " on node " + check.peer->to_string();
      log::debug("net", "validating mapped dial info " + what);
      auto validating = self.validate_dial_info(check.peer, check.dial_info, true, ReceiptProof::Arrival);
      ok = co_await std::move(validating);
      log::debug("net",
                 (ok ? "successfully validated mapped dial info " : "failed to validate mapped dial info ") + what);
      if (ok) result.outcome = classified(DialInfoClass::Mapped);
      co_return result;
    }
    case DiscoveryCheckKind::Direct:
    case DiscoveryCheckKind::ManualForward: {
      auto validating = self.validate_dial_info(check.peer, check.dial_info, true, ReceiptProof::Arrival);
      ok = co_await std::move(validating);
      if (ok)
        result.outcome = classified(DialInfoClass::Direct);
      else if (check.kind == DiscoveryCheckKind::Direct)
        result.outcome = classified(DialInfoClass::Blocked);
      co_return result;
    }
    case DiscoveryCheckKind::FullCone:
    case DiscoveryCheckKind::Restricted: {
      // Full cone is told from address-restricted only by a receipt that
      // a stranger sent: a redirected receipt from an address the node
      // has sent to lately would pass either NAT.
      const bool redirect = check.kind == DiscoveryCheckKind::FullCone;
      const ReceiptProof proof = redirect ? ReceiptProof::FromStranger : ReceiptProof::Arrival;
      for (uint32_t i = 0; i < attempts && !ok; ++i) {
        auto validating = self.validate_dial_info(check.peer, check.dial_info, redirect, proof);
        ok = co_await std::move(validating);
      }
      if (check.kind == DiscoveryCheckKind::FullCone) {
        if (ok) result.outcome = classified(DialInfoClass::FullConeNAT);
      } else {
        result.outcome = classified(ok ? DialInfoClass::AddressRestrictedNAT : DialInfoClass::PortRestrictedNAT);
      }
      co_return result;
    }
  }
  co_return result;
}

std::vector<PlannedCheck> DiscoveryContext::plan_checks() const {
  std::lock_guard lock(shared_->mutex);
  const State& s = shared_->state;
  std::vector<PlannedCheck> checks;
  if (s.mapped_dial_info)
    for (const ExternalAddressReport& r : s.external_reports)
      checks.push_back(
          PlannedCheck{DiscoveryCheckKind::Mapped, r.reporter, *s.mapped_dial_info, r.address.address_type()});
  const bool no_nat = std::any_of(s.external_reports.begin(), s.external_reports.end(), [&](const auto& r) {
    return shared_->local_interface_addresses.contains(r.address.address.to_ip());
  });
  if (no_nat) {
    for (const ExternalAddressReport& r : s.external_reports)
      if (r.dial_info != s.mapped_dial_info)
        checks.push_back(PlannedCheck{DiscoveryCheckKind::Direct, r.reporter, r.dial_info, r.address.address_type()});
  } else {
    for (PlannedCheck& c : plan_nat_checks(s.external_reports, shared_->params.local_port, s.mapped_dial_info))
      checks.push_back(std::move(c));
  }
  return checks;
}

Awaitable<std::optional<DiscoveryOutcome>> DiscoveryContext::collect() const {
  const DiscoveryContext self = *this;
  auto collecting = on_own_strand([](DiscoveryContext ctx) -> Awaitable<std::optional<DiscoveryOutcome>> {
    TaskGroup<CheckResult> group(co_await asio::this_coro::executor);
    PendingClassCounts pending;
    std::optional<DiscoveryOutcome> best;
    bool stopped = false;
    std::exception_ptr abandoned;
    try {
      for (PlannedCheck& check : ctx.plan_checks()) {
        for (const auto& [c, n] : pending_of(check.kind)) pending[c] += n;
        group.add(ctx.run_check(std::move(check)));
      }
      for (;;) {
        std::optional<CheckResult> out;
        auto waiting = next_group_output(group, ctx.stop_, out);
        const GroupWait woke = co_await std::move(waiting);
        if (woke == GroupWait::Stopped) stopped = true;
        if (woke != GroupWait::Output) break;
        for (const auto& [c, n] : out->pending) {
          pending[c] -= n;
          if (pending[c] == 0) pending.erase(c);
        }
        if (out->outcome) merge_discovery_outcome(best, *out->outcome);
        if (!best || best->is_symmetric_nat()) continue;
        if (!pending_detection_may_improve(pending, best->dial_info->class_)) break;
      }
    } catch (...) {
      abandoned = std::current_exception();
    }
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    co_await detail::end_run(group, abandoned);
    if (stopped) co_return std::nullopt;
    co_return best;
  }(self));
  co_return co_await std::move(collecting);
}

Awaitable<std::optional<DiscoveryOutcome>> DiscoveryContext::discover() const {
  const DiscoveryContext self = *this;
  auto discovering = self.discover_external_addresses();
  const bool found = co_await std::move(discovering);
  if (!found) co_return std::nullopt;
  if (self.shared_->env.port_mapper) {
    auto mapping = self.map_port_with_upnp();
    co_await std::move(mapping);
  }
  auto collecting = self.collect();
  co_return co_await std::move(collecting);
}

}  // namespace lumerk
