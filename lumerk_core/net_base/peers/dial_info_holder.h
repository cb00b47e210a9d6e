// The questions asked of any record that holds a sorted list of dial info
// details (a node's info, a relay's info): which details pass a filter,
// optionally in another order; whether it has any and whether all are
// directly reachable; which sockets they need; and whether two records sit
// in the same IP address block.
//
// IP block: an IPv4 address is its own block; an IPv6 address stands for
// its /p block as the last address in it (every bit after the first
// min(p, 128) set to one), as ip_block_helper computes it. The prefix
// length p is the caller's.
//
// The operations only read the holder's list and keep no state: they are
// as safe across threads as reading the record itself.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "lumerk_core/net_base/types/dial_info.h"

namespace lumerk {

// A strict "comes before" between two details (as std::stable_sort takes
// it). An empty function means the stored order.
using DialInfoDetailSort = std::function<bool(const DialInfoDetail&, const DialInfoDetail&)>;
using DialInfoDetailPredicate = std::function<bool(const DialInfoDetail&)>;

// One socket a dial info needs: WS runs over TCP.
struct LowLevelProtocolPort {
  LowLevelProtocolType protocol_type = LowLevelProtocolType::UDP;
  AddressType address_type = AddressType::IPV4;
  uint16_t port = 0;
  friend auto operator<=>(const LowLevelProtocolPort&, const LowLevelProtocolPort&) = default;
};

struct ProtocolAddressType {
  ProtocolType protocol_type = ProtocolType::UDP;
  AddressType address_type = AddressType::IPV4;
  friend auto operator<=>(const ProtocolAddressType&, const ProtocolAddressType&) = default;
};

struct LowLevelPort {
  LowLevelProtocolType protocol_type = LowLevelProtocolType::UDP;
  uint16_t port = 0;
  friend auto operator<=>(const LowLevelPort&, const LowLevelPort&) = default;
};

struct LowLevelPortInfo {
  // Every socket the dial infos need.
  std::set<LowLevelProtocolPort> low_level_protocol_ports;
  // For each transport and family, the socket it uses (the last detail in
  // list order wins).
  std::map<ProtocolAddressType, LowLevelPort> protocol_to_port;

  // "LowLevelPortInfo { low_level_protocol_ports: [TCP:IPV4:5150], protocol_to_port: {WS:IPV4: TCP:5150} }"
  std::string debug_text() const;
  friend bool operator==(const LowLevelPortInfo&, const LowLevelPortInfo&) = default;
};

class DialInfoHolder {
 public:
  virtual ~DialInfoHolder() = default;

  // The details, sorted in their natural order.
  virtual const std::vector<DialInfoDetail>& dial_info_detail_list() const = 0;

  // The first detail `filter` accepts, walking the stored list, or, with a
  // `sort`, a copy of it sorted (stably) by `sort`. The stored list is
  // never changed.
  virtual std::optional<DialInfoDetail> first_filtered_dial_info_detail(const DialInfoDetailSort& sort,
                                                                        const DialInfoDetailPredicate& filter) const;
  // Every detail `filter` accepts, in the same walk order.
  virtual std::vector<DialInfoDetail> filtered_dial_info_details(const DialInfoDetailSort& sort,
                                                                 const DialInfoDetailPredicate& filter) const;
  virtual bool has_dial_info() const;
  // Every class is Direct, Mapped or FullConeNAT; true without details.
  virtual bool all_dial_info_directly_reachable() const;
  // Whether a block of one of `other`'s details is a block of one of ours.
  virtual bool ip_blocks_overlap(const DialInfoHolder& other, std::size_t ip6_prefix_size) const;
  // The blocks of our details' addresses.
  virtual std::unordered_set<Address> ip_blocks(std::size_t ip6_prefix_size) const;
  virtual LowLevelPortInfo low_level_port_info() const;

  // The debug text of the implementing record.
  virtual std::string debug_text() const = 0;

 protected:
  DialInfoHolder() = default;
  DialInfoHolder(const DialInfoHolder&) = default;
  DialInfoHolder(DialInfoHolder&&) = default;
  DialInfoHolder& operator=(const DialInfoHolder&) = default;
  DialInfoHolder& operator=(DialInfoHolder&&) = default;
};

}  // namespace lumerk
