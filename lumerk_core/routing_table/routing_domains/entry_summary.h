// The counts by which a routing domain judges its peers: the entry summary
// (the domain's entries by liveness and capabilities, per crypto kind and
// over all kinds) and the low-water mark (the fewest responsive, capable
// peers seen recently, per crypto kind), and the test of whether a peer
// sits in the same IP block as the node itself. Plain values, built by one
// pass over entry snapshots and then shared unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "lumerk_core/routing_table/buckets/capability_counts.h"
#include "lumerk_core/net_base/peers/peer_info.h"
#include "lumerk_core/routing_table/routing_table_inner.h"

namespace lumerk {

struct EntrySummaryDetail {
  CapabilityCounts total;          // every entry given
  CapabilityCounts maybe_live;     // at least Missing
  CapabilityCounts live;           // at least Initial
  CapabilityCounts live_external;  // at least Initial, in no IP block of ours
  CapabilityCounts responsive;     // at least Unreliable

  void add_entry(RoutingDomain domain, const BucketEntrySnapshot& entry, bool shares_ip_block);
  // "total:{...} / maybe_live:{...} / live:{...} / live_external:{...} /
  // responsive:{...}"; the alternate form puts each on a line of its own
  // ("total: {...}\nmaybe_live: {...}...").
  std::string to_text(bool alternate = false) const;

  friend bool operator==(const EntrySummaryDetail&, const EntrySummaryDetail&) = default;
};

// Crypto kinds in the order of their four characters read as a big-endian
// number (CryptoKind's own order).
struct EntrySummary {
  std::map<CryptoKind, EntrySummaryDetail> per_crypto_kind;
  EntrySummaryDetail combined;

  // Counts the entry once in `combined` and once under each of its kinds.
  void add_entry(RoutingDomain domain, const BucketEntrySnapshot& entry, bool shares_ip_block);
  // Plain: "LMK0: <detail>, ..." ("None" without kinds). Alternate: a
  // "Combined:" block, then a block per kind, each indented by four blanks.
  std::string to_text(bool alternate = false) const;

  friend bool operator==(const EntrySummary&, const EntrySummary&) = default;
};

struct LowWaterMark {
  std::map<CryptoKind, CapabilityCounts> per_crypto_kind;

  // Plain: "LMK0: {...}, ..." ("None" without kinds); alternate: one line
  // per kind.
  std::string to_text(bool alternate = false) const;

  friend bool operator==(const LowWaterMark&, const LowWaterMark&) = default;
};

// Whether the peer, or one of its relays, sits in an IP block of the node
// or of one of the node's relays (IPv6 blocks of `ip6_prefix_size` bits,
// IPv4 addresses whole).
bool shares_ip_block(const PeerInfo& own, const PeerInfo& peer, uint32_t ip6_prefix_size);

}  // namespace lumerk
