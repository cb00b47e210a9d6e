// A routing table filled with entries in chosen states, peer infos and
// latencies, for the node-selection tests.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "lumerk_core/routing_table/tests/table_fixture.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk::testing {

enum class Want { Reliable, Unreliable, Initial, Dead, Punished };

struct EntrySpec {
  NodeId id;
  Want want = Want::Initial;
  // The domains the entry gets a peer info in.
  std::vector<RoutingDomain> domains = {RoutingDomain::PublicInternet};
  bool signed_peer_info = true;
  std::vector<Capability> capabilities = {};
  // Average and tm90 latency, when the entry has statistics.
  std::optional<TimestampDuration> latency = std::nullopt;
  // More ids beside `id` (other kinds).
  std::vector<NodeId> more_ids = {};
};

struct MadeEntry {
  EntrySpec spec;
  SharedBucketEntry entry;
};

// A peer info of `ids` with one public dial info, placeholder signature
// unless unsigned.
inline SharedPeerInfo sample_peer_info(NodeIdGroup ids, RoutingDomain domain, std::vector<Capability> capabilities = {},
                                       bool signed_ = true) {
  NodeInfo info = NodeInfo::create(10, {kEnv0}, {}, std::move(capabilities), ProtocolTypeSet::all(),
                                   AddressTypeSet::all(), {udp("203.0.113.7:5150")}, {});
  std::vector<Signature> sigs;
  if (signed_) sigs.push_back(Signature(kCryptoKindLMK0, BareSignature(std::vector<uint8_t>(64, 1))));
  return std::make_shared<const PeerInfo>(domain, std::move(ids), std::move(info), std::vector<uint8_t>{1},
                                          std::move(sigs));
}

// A node id from a seed, far from the own id's pattern.
inline NodeId seeded_id(uint32_t seed) {
  std::vector<uint8_t> b(32);
  uint32_t x = seed * 2654435761u + 12345u;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    v = static_cast<uint8_t>(x >> 16);
  }
  return NodeId(kCryptoKindLMK0, BareNodeId(b));
}

struct SelectionFixture : TableFixture {
  // Makes the entries; afterwards each is in its wanted state at the
  // clock's current time.
  std::vector<MadeEntry> make(const std::vector<EntrySpec>& specs) {
    const TransportKey udp_key{ProtocolType::UDP, AddressType::IPV4};
    const TransportKey tcp_key{ProtocolType::TCP, AddressType::IPV4};
    const Timestamp start = raw_timestamp();
    std::vector<MadeEntry> out;
    for (const EntrySpec& s : specs) {
      SharedBucketEntry e = add(s.id);
      e->with_mut([&](BucketEntryInner& in) {
        if (!s.more_ids.empty()) {
          std::vector<NodeId> ids = {s.id};
          ids.insert(ids.end(), s.more_ids.begin(), s.more_ids.end());
          (void)in.update_node_ids(ids);
        }
        for (RoutingDomain d : s.domains)
          in.update_signed_node_info(d, sample_peer_info(in.node_ids(), d, s.capabilities, s.signed_peer_info), start);
        if (s.want == Want::Reliable) in.answer_received(start, start + 1, 10, udp_key);
        if (s.want == Want::Dead)
          for (int i = 0; i < 3; ++i) in.send_failed(start, true, tcp_key);
        if (s.want == Want::Punished) in.set_punishment(PunishmentReason::Manual);
      });
      out.push_back({s, e});
    }
    clock->advance_us(120'000'000);
    const Timestamp now = raw_timestamp();
    for (MadeEntry& m : out) {
      m.entry->with_mut([&](BucketEntryInner& in) {
        if (m.spec.want == Want::Unreliable) in.answer_received(now, now + 1, 10, udp_key);
        if (m.spec.latency) {
          LatencyStats l;
          l.average = l.tm90 = *m.spec.latency;
          in.peer_stats_mut().latency = l;
        } else {
          in.peer_stats_mut().latency.reset();
        }
      });
    }
    return out;
  }
  NodeId own_id() const { return NodeId(kCryptoKindLMK0, BareNodeId(own_id_bytes())); }
};

// The best node id of a snapshot's entry; the own id for the node itself.
inline NodeId snapshot_id(const std::shared_ptr<const BucketEntrySnapshot>& s, const NodeId& own) {
  return s ? s->node_ids.typed_group_get(kCryptoKindLMK0).value() : own;
}

}  // namespace lumerk::testing
