// Choosing a peer's dial info under a sequencing: the protocol preference
// order (TCP, then WS, then UDP) and its comparators, the ordered-protocol
// set, the rule that turns a filter and a sequencing into a filter and a
// sort choice, and the dial info selections built on it.
#pragma once

#include <compare>
#include <optional>
#include <vector>

#include "lumerk_core/net_base/types/dial_info_filter.h"
#include "lumerk_core/net_base/types/sequencing.h"
#include "lumerk_core/net_base/peers/dial_info_holder.h"
#include "lumerk_core/net_base/peers/peer_info.h"

namespace lumerk {

// TCP 0, WS 1, UDP 2.
constexpr int protocol_preference_rank(ProtocolType p) {
  return p == ProtocolType::TCP ? 0 : p == ProtocolType::WS ? 1 : 2;
}
constexpr std::strong_ordering compare_protocol_preference(ProtocolType a, ProtocolType b) {
  return protocol_preference_rank(a) <=> protocol_preference_rank(b);
}

// Orders protocols, and dial info details by their protocol, in preference
// order. Not the natural order of details (which keeps node infos sorted).
struct ProtocolPreferenceLess {
  bool operator()(ProtocolType a, ProtocolType b) const { return compare_protocol_preference(a, b) < 0; }
  bool operator()(const DialInfoDetail& a, const DialInfoDetail& b) const {
    return (*this)(a.dial_info.protocol_type(), b.dial_info.protocol_type());
  }
};
// The comparator to sort send candidates with (stably), or none to keep
// them in their stored order.
std::optional<ProtocolPreferenceLess> dial_info_ordering(bool ordered);

// The stream protocols, TCP and WS.
constexpr ProtocolTypeSet ordered_protocols() { return kOrderedProtocols; }

// What a sequencing makes of a protocol and an address type set: whether
// to sort in preference order, and the sets left (EnsureOrdered keeps only
// the stream protocols).
struct SequencedFilter {
  bool sort = false;
  DialInfoFilter filter;

  bool is_empty() const { return filter.is_dead(); }
  // The preference order when sorting, else the stored order.
  DialInfoDetailSort detail_sort() const;
  DialInfoDetailPredicate detail_predicate() const;
};
SequencedFilter apply_sequencing_rule(const DialInfoFilter& filter, Sequencing sequencing);

// The details of `target` that `source` can use with the given sets: the
// source's outbound protocols and address types under the sequencing, none
// at one of the source's own socket addresses, then narrowed to the given
// sets; when ordering is asked for and a stream detail is among them, the
// UDP ones go.
std::vector<DialInfoDetail> usable_dial_info_details(const NodeInfo& source, const DialInfoHolder& target,
                                                     ProtocolTypeSet protocols, AddressTypeSet address_types,
                                                     Sequencing sequencing);

// Keeps, in order, the details of the Direct, Mapped and FullConeNAT classes.
void directly_reachable_dial_info_details(std::vector<DialInfoDetail>& details);

// One candidate of the public-internet contact-method choice.
struct ContactCandidateContext {
  CryptoKind crypto_kind;
  // The public keys of the node being contacted.
  PublicKeyGroup node_public_keys;
  const NodeInfo* source = nullptr;
  ProtocolTypeSet protocols = ProtocolTypeSet::all();
  AddressTypeSet address_types = AddressTypeSet::all();
  Sequencing sequencing = Sequencing::PreferUnordered;
};
struct ContactCandidate {
  SharedPeerInfo peer_info;
  std::vector<DialInfoDetail> dial_info_details;
};
// The candidate with the details of it the source can reach directly (none
// at an IP address of the source's own), or none: without a key of the
// context's kind, or when the candidate is the contacted node itself with
// dial info the sequencing could use (then `is_target` is set).
std::optional<ContactCandidate> contact_candidate_dial_info(const SharedPeerInfo& candidate,
                                                            const ContactCandidateContext& context, bool& is_target);

}  // namespace lumerk
