// Which dial infos a caller can use: the dial info filter (a protocol type
// set and an address type set), the sequence ordering of a transport
// (UDP unordered, TCP and WS ordered) with its one-byte set, and the text
// forms of these sets and of routing domain sets. Plain values.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lumerk_core/net_base/types/dial_info.h"
#include "lumerk_core/net_base/types/protocol_type.h"
#include "lumerk_core/net_base/types/routing_domain_sets.h"

namespace lumerk {

// The value is the bit number in a SequenceOrderingSet.
enum class SequenceOrdering : uint8_t { Unordered = 0, Ordered = 1 };
using SequenceOrderingSet = EnumSet<SequenceOrdering, 0x03>;

inline constexpr std::array<SequenceOrdering, 2> kSequenceOrderings = {SequenceOrdering::Unordered,
                                                                       SequenceOrdering::Ordered};

constexpr SequenceOrdering sequence_ordering_of(ProtocolType p) {
  return is_ordered(p) ? SequenceOrdering::Ordered : SequenceOrdering::Unordered;
}

// "Unordered", "Ordered"
std::string_view to_string(SequenceOrdering o);

// A dial info passes when its protocol type and the address type of its
// socket address are both in the sets; an empty set passes nothing.
struct DialInfoFilter {
  // Both sets full: every dial info passes.
  ProtocolTypeSet protocol_type_set = ProtocolTypeSet::all();
  AddressTypeSet address_type_set = AddressTypeSet::all();

  static constexpr DialInfoFilter all() { return {}; }

  // Passes nothing.
  constexpr bool is_dead() const { return protocol_type_set.empty() || address_type_set.empty(); }
  // What passes both filters.
  constexpr DialInfoFilter filtered(const DialInfoFilter& other) const {
    return {protocol_type_set & other.protocol_type_set, address_type_set & other.address_type_set};
  }
  constexpr bool matches(ProtocolType p, AddressType a) const {
    return protocol_type_set.contains(p) && address_type_set.contains(a);
  }
  bool matches(const DialInfo& d) const { return matches(d.protocol_type(), d.address_type()); }
  bool matches(const DialInfoDetail& d) const { return matches(d.dial_info); }

  // "DialInfoFilter { protocol_type_set: UDP | TCP, address_type_set: IPV4 }"
  std::string debug_text() const;
  std::string to_string() const { return debug_text(); }

  friend constexpr bool operator==(const DialInfoFilter&, const DialInfoFilter&) = default;
};

// The members' names in value order joined by " | "; the empty set is "".
template <class E, uint8_t AllBits, std::size_t N>
std::string enum_set_text(EnumSet<E, AllBits> set, const std::array<E, N>& values_in_order) {
  std::string out;
  for (E v : values_in_order) {
    if (!set.contains(v)) continue;
    if (!out.empty()) out += " | ";
    out += to_string(v);
  }
  return out;
}

// "UDP | TCP | WS", "IPV6 | IPV4", "Unordered | Ordered",
// "LocalNetwork | PublicInternet" (members only).
std::string to_string(ProtocolTypeSet s);
std::string to_string(AddressTypeSet s);
std::string to_string(SequenceOrderingSet s);
std::string to_string(RoutingDomainSet s);

}  // namespace lumerk

LUMERK_TEXT_FORMATTER(lumerk::SequenceOrdering);
LUMERK_TEXT_FORMATTER(lumerk::DialInfoFilter);
