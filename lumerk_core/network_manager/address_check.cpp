#include "lumerk_core/network_manager/address_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "lumerk_tools/log.h"

namespace lumerk {

namespace {

std::string_view domain_name(RoutingDomain rd) {
  return rd == RoutingDomain::LocalNetwork ? "LocalNetwork" : "PublicInternet";
}

bool compares_port(const DialInfoDetail& detail) {
  switch (detail.class_) {
    case DialInfoClass::FullConeNAT:
    case DialInfoClass::AddressRestrictedNAT:
    case DialInfoClass::PortRestrictedNAT: return detail.dial_info.protocol_type() == ProtocolType::UDP;
    default: return false;
  }
}

bool has_dial_info_of_its_own_or_a_relays(const NodeDialInfo& info) {
  if (!info.dial_info_detail_list.empty()) return true;
  return std::any_of(info.relay_dial_info_detail_lists.begin(), info.relay_dial_info_detail_lists.end(),
                     [](const auto& relay) { return !relay.empty(); });
}

std::string optional_text(const std::optional<SocketAddress>& sa) { return sa ? sa->to_string() : "None"; }

}  // namespace

std::string AddressCheckCacheKey::to_string() const {
  return fmt::format("AddressCheckCacheKey({}, {}, {})", domain_name(routing_domain), lumerk::to_string(protocol_type),
                     lumerk::to_string(address_type));
}

AddressCheck::AddressCheck(std::shared_ptr<PlatformNetwork> net, std::function<bool(RoutingDomain)> is_offline,
                           std::size_t ip6_prefix_size)
    : net_(std::move(net)), is_offline_(std::move(is_offline)) {
  config_.routing_domain_detect_address_changes = net_->routing_domain_detect_address_changes();
  config_.ip6_prefix_size = ip6_prefix_size;
}

void AddressCheck::report_peer_info_change(RoutingDomain rd, SharedPeerInfo peer_info) {
  for (ProtocolType protocol : kProtocolTypes) {
    for (AddressType address_type : kAddressTypes) {
      const AddressCheckCacheKey key{rd, protocol, address_type};
      current_addresses_.erase(key);
      port_checked_protocols_.erase(key);
      address_inconsistency_table_.erase(key);
      last_inbound_triggered_address_.erase(key);
      address_consistency_table_.erase(key);
      last_outbound_triggered_address_.erase(key);
    }
  }
  if (!peer_info) {
    last_published_peer_info_.erase(rd);
    return;
  }
  last_published_peer_info_[rd] = peer_info;
  for (const DialInfoDetail& detail : peer_info->node_info().dial_info_detail_list()) {
    const DialInfo& di = detail.dial_info;
    const AddressCheckCacheKey key{rd, di.protocol_type(), di.address_type()};
    if (compares_port(detail)) {
      port_checked_protocols_.insert(key);
      current_addresses_[key].insert(di.socket_address());
    } else {
      current_addresses_[key].insert(di.socket_address().with_port(0));
    }
  }
}

bool AddressCheck::is_current_address(const AddressCheckCacheKey& key, const SocketAddress& address) const {
  const SocketAddress probe = port_checked_protocols_.contains(key) ? address : address.with_port(0);
  auto it = current_addresses_.find(key);
  return it != current_addresses_.end() && it->second.contains(probe);
}

void AddressCheck::report_socket_address_change(RoutingDomain rd, const SocketAddress& socket_address,
                                                const std::optional<SocketAddress>& old_socket_address,
                                                const Flow& flow, const NetworkNodeRefPtr& reporting_peer) {
  if (rd == RoutingDomain::LocalNetwork) return;
  if (!config_.routing_domain_detect_address_changes.contains(rd)) return;
  if (rd == RoutingDomain::PublicInternet && is_offline_ && is_offline_(rd)) return;

  if (!reporting_peer) return;
  const std::optional<NodeDialInfo> reporter_info = reporting_peer->node_info_copy(rd);
  if (!reporter_info || !has_dial_info_of_its_own_or_a_relays(*reporter_info)) return;

  auto published = last_published_peer_info_.find(rd);
  if (published == last_published_peer_info_.end()) return;

  const std::optional<SocketAddress> listener =
      net_->lookup_preferred_local_address_by_key(flow.protocol_type(), flow.address_type());
  if (!listener || !flow.local) return;
  if (flow.local->port != listener->port) {
    log::debug("network_result",
               fmt::format("ignoring address report because local port did not match listener: {} != {}",
                           flow.local->port, listener->port));
    return;
  }

  const Address reporter_block = ip_block_helper(config_.ip6_prefix_size, flow.remote.socket_address.address);
  const Address reported_block = ip_block_helper(config_.ip6_prefix_size, socket_address.address);
  if (reporter_block == reported_block) return;

  const AddressCheckCacheKey key{rd, flow.protocol_type(), flow.address_type()};
  const bool changed =
      published->second->node_info().dial_info_detail_list().empty()
          ? detect_address_consistency(key, socket_address, reporter_block)
          : detect_address_inconsistency(key, socket_address, old_socket_address, flow, *reporting_peer);
  if (changed && net_->routing_domain_request_confirm_dial_info(rd))
    log::info("net", fmt::format("{} address has changed, detecting dial info", domain_name(rd)));
}

std::string AddressCheck::current_addresses_text(const AddressCheckCacheKey& key) const {
  std::vector<std::string> texts;
  if (auto it = current_addresses_.find(key); it != current_addresses_.end())
    for (const auto& sa : it->second) texts.push_back(sa.to_string());
  std::sort(texts.begin(), texts.end());
  return fmt::format("{}", fmt::join(texts, ", "));
}

bool AddressCheck::detect_address_inconsistency(const AddressCheckCacheKey& key, const SocketAddress& new_address,
                                                const std::optional<SocketAddress>& old_address, const Flow& flow,
                                                const NetworkNodeRef& reporting_peer) {
  if (is_current_address(key, new_address)) {
    uint32_t& count = address_inconsistency_table_[key];
    if (count > 0)
      log::debug("net", fmt::format("Resetting address inconsistency for {} due to match on flow {} from {}: "
                                    "current=[{}], old={}, new={}",
                                    key.to_string(), flow.to_string(), reporting_peer.to_string(),
                                    current_addresses_text(key), optional_text(old_address), new_address.to_string()));
    count = 0;
    last_inbound_triggered_address_.erase(key);
    return false;
  }
  if (!old_address || !is_current_address(key, *old_address)) return false;

  uint32_t& count = address_inconsistency_table_[key];
  count += 1;
  log::debug("net",
             fmt::format("Adding address inconsistency ({}) for {} due to address {} on flow {} from {}: "
                         "current=[{}], old={}, new={}",
                         count, key.to_string(), new_address.to_string(), flow.to_string(), reporting_peer.to_string(),
                         current_addresses_text(key), old_address->to_string(), new_address.to_string()));
  if (count < kAddressInconsistencyLimit) return false;

  auto [it, inserted] = last_inbound_triggered_address_.try_emplace(key, new_address);
  if (!inserted) {
    if (it->second == new_address) return false;
    it->second = new_address;
  }
  return true;
}

bool AddressCheck::detect_address_consistency(const AddressCheckCacheKey& key, const SocketAddress& new_address,
                                              const Address& reporter_block) {
  LruMap<Address, SocketAddress>& cache = address_consistency_table_[key];
  cache.insert(reporter_block, new_address);
  cache.trim_to(kAddressConsistencyBlocks);

  // One vote per block: its latest report, counted by IP address alone.
  std::optional<Address> consistent;
  std::map<Address, std::size_t> votes;
  for (const auto& [block, reported] : cache) {
    if (++votes[reported.address] >= kAddressConsistencyVotes) {
      consistent = reported.address;
      break;
    }
  }
  if (!consistent) return false;

  auto [it, inserted] = last_outbound_triggered_address_.try_emplace(key, *consistent);
  if (!inserted) {
    if (it->second == *consistent) return false;
    it->second = *consistent;
  }
  log::debug("net", fmt::format("Address consistency detected for {}: {}", key.to_string(), consistent->to_string()));
  return true;
}

std::string AddressCheck::debug_text() const {
  return fmt::format("AddressCheck {{ config: {{ routing_domain_detect_address_changes: {}, ip6_prefix_size: {} }}, "
                     "last_published_peer_info: {}, current_addresses: {}, address_inconsistency_table: {}, "
                     "address_consistency_table: {} }}",
                     config_.routing_domain_detect_address_changes.size(), config_.ip6_prefix_size,
                     last_published_peer_info_.size(), current_addresses_.size(), address_inconsistency_table_.size(),
                     address_consistency_table_.size());
}

}  // namespace lumerk
