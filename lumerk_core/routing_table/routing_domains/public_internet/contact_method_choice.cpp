#include "lumerk_core/routing_table/routing_domains/public_internet/contact_method_choice.h"

#include <algorithm>
#include <optional>
#include <set>

#include "lumerk_core/net_base/peers/peer_info.h"
#include "lumerk_core/routing_table/node_refs/dial_info_sequencing.h"

namespace lumerk {

namespace {

std::set<Address> contact_ips_of(const std::vector<DialInfoDetail>& details) {
  std::set<Address> out;
  for (const DialInfoDetail& d : details) out.insert(d.dial_info.address());
  return out;
}

void drop_details_on_ips(std::vector<DialInfoDetail>& details, const std::set<Address>& ips) {
  std::erase_if(details, [&](const DialInfoDetail& d) { return ips.contains(d.dial_info.address()); });
}

// The details split by class, each part in its order.
struct SplitDialInfoDetails {
  std::vector<DialInfoDetail> direct;
  std::vector<DialInfoDetail> signal;
};
SplitDialInfoDetails contact_split_by_class(std::vector<DialInfoDetail> details) {
  SplitDialInfoDetails out;
  for (DialInfoDetail& d : details) (is_directly_reachable(d.class_) ? out.direct : out.signal).push_back(std::move(d));
  return out;
}

// The first of A's crypto kinds, best first, that B shares.
std::optional<CryptoKind> best_shared_kind(const PeerInfo& a, const PeerInfo& b) {
  std::vector<CryptoKind> kinds;
  for (const NodeId& id : a.node_ids())
    if (b.node_ids().typed_group_contains_kind(id.kind())) kinds.push_back(id.kind());
  if (kinds.empty()) return std::nullopt;
  return *std::min_element(kinds.begin(), kinds.end(),
                           [](CryptoKind x, CryptoKind y) { return compare_crypto_kinds(x, y) < 0; });
}

bool contact_shares_node_id(const std::vector<NodeId>& ids, const NodeIdGroup& group) {
  return std::any_of(ids.begin(), ids.end(),
                     [&](const NodeId& id) { return std::find(group.begin(), group.end(), id) != group.end(); });
}

// The details of one of the target's relays that we can reach.
struct TargetRelay {
  std::vector<DialInfoDetail> relay_dis;
};

void append_hole_punches(std::vector<ContactMethod>& out, const std::vector<DialInfoDetail>& signal_targets,
                         const std::vector<DialInfoDetail>& reverse_signal,
                         const std::vector<TargetRelay>& target_relays) {
  using Key = std::pair<ProtocolType, AddressType>;
  auto key_of = [](const DialInfoDetail& d) { return Key{d.dial_info.protocol_type(), d.dial_info.address_type()}; };
  auto udp_of = [](const std::vector<DialInfoDetail>& details) {
    std::vector<DialInfoDetail> out;
    for (const DialInfoDetail& d : details)
      if (d.dial_info.is_udp()) out.push_back(d);
    return out;
  };
  std::vector<DialInfoDetail> targets = udp_of(signal_targets);
  std::vector<DialInfoDetail> reverse = udp_of(reverse_signal);
  std::set<Key> target_keys, reverse_keys;
  for (const DialInfoDetail& d : targets) target_keys.insert(key_of(d));
  for (const DialInfoDetail& d : reverse) reverse_keys.insert(key_of(d));
  std::erase_if(targets, [&](const DialInfoDetail& d) { return !reverse_keys.contains(key_of(d)); });
  std::erase_if(reverse, [&](const DialInfoDetail& d) { return !target_keys.contains(key_of(d)); });
  for (const DialInfoDetail& t : targets)
    for (const DialInfoDetail& r : reverse) {
      if (key_of(t) != key_of(r)) continue;
      for (const TargetRelay& relay : target_relays)
        for (const DialInfoDetail& d : relay.relay_dis)
          out.push_back(ContactMethod::SignalHolePunch{d.dial_info, t.dial_info, r.dial_info});
    }
}

}  // namespace

std::vector<ContactMethod> public_internet_contact_methods(const ContactMethodRequest& request) {
  if (!request.peer_a || !request.peer_b) return {};
  const PeerInfo& a = *request.peer_a;
  const PeerInfo& b = *request.peer_b;
  const std::optional<CryptoKind> best_kind = best_shared_kind(a, b);
  if (!best_kind) return {};
  const NodeInfo& own = a.node_info();
  const NodeInfo& target = b.node_info();

  const std::set<Address> own_ips = contact_ips_of(own.dial_info_detail_list());
  const std::set<Address> target_ips = contact_ips_of(target.dial_info_detail_list());

  std::vector<DialInfoDetail> forward =
      usable_dial_info_details(own, target, request.protocol_types, request.address_types, request.sequencing);
  drop_details_on_ips(forward, own_ips);
  const SplitDialInfoDetails targets = contact_split_by_class(std::move(forward));

  std::vector<DialInfoDetail> backward =
      usable_dial_info_details(target, own, ProtocolTypeSet{ProtocolType::UDP, ProtocolType::TCP, ProtocolType::WS},
                               AddressTypeSet::all(), request.sequencing);
  drop_details_on_ips(backward, target_ips);
  const SplitDialInfoDetails reverse = contact_split_by_class(std::move(backward));

  bool existing = false;
  std::vector<TargetRelay> target_relays;
  for (const RelayInfo& relay : target.relay_info_list()) {
    const std::vector<NodeId>& ids = relay.node_ids();
    if (std::none_of(ids.begin(), ids.end(), [&](const NodeId& id) { return id.kind() == *best_kind; })) continue;
    if (contact_shares_node_id(ids, a.node_ids())) {
      const std::vector<DialInfoDetail>& details = relay.dial_info_detail_list();
      const bool usable_flow = request.sequencing == Sequencing::EnsureOrdered
                                   ? std::any_of(details.begin(), details.end(),
                                                 [](const DialInfoDetail& d) { return !d.dial_info.is_udp(); })
                                   : !details.empty();
      if (usable_flow) {
        existing = true;
        continue;
      }
    }
    std::vector<DialInfoDetail> relay_dis =
        usable_dial_info_details(own, relay, request.protocol_types, request.address_types, request.sequencing);
    drop_details_on_ips(relay_dis, own_ips);
    target_relays.push_back({std::move(relay_dis)});
  }

  std::vector<ContactMethod> out;
  if (existing) out.push_back(ContactMethod::Existing{});
  for (const DialInfoDetail& d : targets.direct) out.push_back(ContactMethod::Direct{d.dial_info});
  if (request.signal_allowed) {
    if (!reverse.direct.empty() && !target_relays.empty())
      for (const TargetRelay& relay : target_relays)
        for (const DialInfoDetail& d : relay.relay_dis) out.push_back(ContactMethod::SignalReverse{d.dial_info});
    if (!reverse.signal.empty()) append_hole_punches(out, targets.signal, reverse.signal, target_relays);
  }
  for (const TargetRelay& relay : target_relays)
    for (const DialInfoDetail& d : relay.relay_dis) out.push_back(ContactMethod::InboundRelay{d.dial_info});
  for (const RelayInfo& relay : own.relay_info_list()) {
    if (relay.relay_kind() != RelayKind::Outbound || contact_shares_node_id(relay.node_ids(), b.node_ids())) continue;
    for (const DialInfoDetail& d :
         usable_dial_info_details(own, relay, request.protocol_types, request.address_types, request.sequencing))
      if (is_directly_reachable(d.class_)) out.push_back(ContactMethod::OutboundRelay{d.dial_info});
  }
  return out;
}

}  // namespace lumerk
