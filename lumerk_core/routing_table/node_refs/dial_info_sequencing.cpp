#include "lumerk_core/routing_table/node_refs/dial_info_sequencing.h"

#include <algorithm>

namespace lumerk {

std::optional<ProtocolPreferenceLess> dial_info_ordering(bool ordered) {
  if (!ordered) return std::nullopt;
  return ProtocolPreferenceLess{};
}

SequencedFilter apply_sequencing_rule(const DialInfoFilter& filter, Sequencing sequencing) {
  SequencedFilter out{sequencing != Sequencing::PreferUnordered, filter};
  if (sequencing == Sequencing::EnsureOrdered) {
    out.filter.protocol_type_set = out.filter.protocol_type_set & ordered_protocols();
    out.filter.address_type_set = out.filter.address_type_set & AddressTypeSet::all();
  }
  return out;
}

DialInfoDetailSort SequencedFilter::detail_sort() const {
  if (!sort) return {};
  return ProtocolPreferenceLess{};
}

DialInfoDetailPredicate SequencedFilter::detail_predicate() const {
  return [f = filter](const DialInfoDetail& d) { return f.matches(d); };
}

std::vector<DialInfoDetail> usable_dial_info_details(const NodeInfo& source, const DialInfoHolder& target,
                                                     ProtocolTypeSet protocols, AddressTypeSet address_types,
                                                     Sequencing sequencing) {
  const SequencedFilter rule =
      apply_sequencing_rule(DialInfoFilter{source.outbound_protocols(), source.address_types()}, sequencing);
  if (protocols.empty() || address_types.empty()) return {};
  std::vector<SocketAddress> own;
  for (const DialInfoDetail& d : source.dial_info_detail_list()) own.push_back(d.dial_info.socket_address());
  std::vector<DialInfoDetail> details =
      target.filtered_dial_info_details(rule.detail_sort(), [&](const DialInfoDetail& d) {
        return rule.filter.matches(d) && std::find(own.begin(), own.end(), d.dial_info.socket_address()) == own.end();
      });
  if (details.empty()) return details;
  const bool has_stream = std::any_of(details.begin(), details.end(), [](const DialInfoDetail& d) {
    return d.dial_info.protocol_type() != ProtocolType::UDP;
  });
  const bool drop_udp = sequencing != Sequencing::PreferUnordered && has_stream;
  const DialInfoFilter asked{protocols, address_types};
  std::erase_if(details, [&](const DialInfoDetail& d) {
    return !asked.matches(d) || (drop_udp && d.dial_info.protocol_type() == ProtocolType::UDP);
  });
  return details;
}

void directly_reachable_dial_info_details(std::vector<DialInfoDetail>& details) {
  std::erase_if(details, [](const DialInfoDetail& d) {
    return d.class_ == DialInfoClass::Blocked || d.class_ == DialInfoClass::AddressRestrictedNAT ||
           d.class_ == DialInfoClass::PortRestrictedNAT;
  });
}

std::optional<ContactCandidate> contact_candidate_dial_info(const SharedPeerInfo& candidate,
                                                            const ContactCandidateContext& context, bool& is_target) {
  if (!candidate || !context.source) return std::nullopt;
  const NodeInfo& info = candidate->node_info();
  PublicKeyGroup keys;
  for (const CryptoInfo& c : info.crypto_info_list()) keys.typed_group_add(c.typed_public_key());
  if (!keys.typed_group_contains_kind(context.crypto_kind)) return std::nullopt;
  const bool is_node = std::any_of(keys.begin(), keys.end(), [&](const PublicKey& k) {
    return std::find(context.node_public_keys.begin(), context.node_public_keys.end(), k) !=
           context.node_public_keys.end();
  });
  if (is_node) {
    const auto& list = info.dial_info_detail_list();
    const bool usable =
        context.sequencing == Sequencing::EnsureOrdered
            ? std::any_of(list.begin(), list.end(),
                          [](const DialInfoDetail& d) { return d.dial_info.protocol_type() != ProtocolType::UDP; })
            : !list.empty();
    if (usable) {
      is_target = true;
      return std::nullopt;
    }
  }
  std::vector<DialInfoDetail> details =
      usable_dial_info_details(*context.source, info, context.protocols, context.address_types, context.sequencing);
  std::vector<Address> own_ips;
  for (const DialInfoDetail& d : context.source->dial_info_detail_list()) own_ips.push_back(d.dial_info.address());
  std::erase_if(details, [&](const DialInfoDetail& d) {
    return std::find(own_ips.begin(), own_ips.end(), d.dial_info.address()) != own_ips.end();
  });
  directly_reachable_dial_info_details(details);
  return ContactCandidate{candidate, std::move(details)};
}

}  // namespace lumerk
