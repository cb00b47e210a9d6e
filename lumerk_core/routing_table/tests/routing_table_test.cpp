#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "lumerk_core/routing_table/tests/table_fixture.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::routing_table_test {
namespace {

using testing::id_near_own;
using testing::TableFixture;

std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> out(h.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>(std::stoul(h.substr(2 * i, 2), nullptr, 16));
  return out;
}

TEST(RoutingTableIdentity, BucketIndexTable) {
  TableFixture f;
  struct Case {
    NodeId id;
    std::size_t index;
  };
  const Case cases[] = {
      {id_near_own(31, 0x01), 255},  // only the last bit differs
      {id_near_own(0, 0x80), 0},     // the first bit differs
      {id_near_own(1, 0x10), 11},    // first difference at bit 3 of byte 1
      {id_near_own(2, 0x01, 0xff), 23},
  };
  for (const auto& c : cases) {
    auto index = f.rt->calculate_bucket_index(c.id);
    ASSERT_TRUE(index) << c.id.to_string();
    EXPECT_EQ(index->index, c.index);
    EXPECT_EQ(index->kind, kCryptoKindLMK0);
  }

  const NodeId short_id(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>(31, 0x55)));
  auto index = f.rt->calculate_bucket_index(short_id);
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().to_string(), "NodeId should be hashed down to BUCKET_COUNT bits");
  auto valid = f.rt->validate_node_id(short_id);
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().context(), "invalid node id length");
  EXPECT_EQ(valid.error().argument(), "node_id");
  EXPECT_TRUE(f.rt->validate_node_id(id_near_own(0, 1)));
  const NodeId other_kind(CryptoKind::from_chars("ABCD"), id_near_own(0, 1).value());
  EXPECT_EQ(f.rt->validate_node_id(other_kind).error().context(), "unsupported crypto kind");

  // The own id is refused before its kind or length is looked at.
  auto own = f.rt->lookup_node_ref(f.rt->node_id(kCryptoKindLMK0));
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().to_string(), "can't look up own node id in routing table");
  EXPECT_EQ(f.rt->lookup_node_ref(other_kind).error().to_string(), "can't look up node id with invalid crypto kind");
  EXPECT_EQ(f.rt->lookup_node_ref(short_id).error().to_string(), "NodeId should be hashed down to BUCKET_COUNT bits");
  // An id nobody holds is not an error.
  auto none = f.rt->lookup_node_ref(id_near_own(3, 1));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(RoutingTableIdentity, NodeIdFromPublicKey) {
  TableFixture f;
  const std::vector<uint8_t> key32(32, 0x21);
  auto id = f.rt->generate_node_id_hash(PublicKey(kCryptoKindLMK0, BarePublicKey(key32)));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->value().to_vec(), key32);

  std::ifstream in(testing::vectors_file("lmk0-crypto.json"));
  ASSERT_TRUE(in);
  const auto doc = nlohmann::json::parse(in);
  int checked = 0;
  for (const auto& v : doc.at("blake3")) {
    if (!v.at("input_repeat").is_null()) continue;
    const auto input = unhex(v.at("input_hex"));
    if (input.size() == 32) continue;
    auto hashed = f.rt->generate_node_id_hash(PublicKey(kCryptoKindLMK0, BarePublicKey(input)));
    ASSERT_TRUE(hashed);
    EXPECT_EQ(hashed->value().to_vec(), unhex(v.at("digest_hex")));
    ++checked;
  }
  EXPECT_GT(checked, 0);
  auto other =
      f.rt->generate_node_id_hash(PublicKey(CryptoKind::from_chars("ABCD"), BarePublicKey(std::vector<uint8_t>(5, 1))));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().context(), "unsupported cryptosystem");

  EXPECT_FALSE(f.rt->matches_own_node_id({}));
  const std::vector<NodeId> ids = {id_near_own(0, 1), f.rt->node_id(kCryptoKindLMK0)};
  EXPECT_TRUE(f.rt->matches_own_node_id(ids));
  EXPECT_FALSE(f.rt->matches_own_node_id(std::span(ids).first(1)));
  EXPECT_EQ(f.rt->node_key_pairs().size(), 1u);
}

TEST(RoutingTableIdentity, OwnSocketAddressFromEitherDomain) {
  TableFixture f;
  EXPECT_FALSE(f.rt->matches_own_socket_address(testing::sa("192.0.2.1:5150")));
  f.own_peer_info->local = std::make_shared<const PeerInfo>(RoutingDomain::LocalNetwork, NodeIdGroup{},
                                                            testing::node({testing::udp("192.168.1.2:5150")}),
                                                            std::vector<uint8_t>{}, std::vector<Signature>{});
  f.own_peer_info->public_internet = std::make_shared<const PeerInfo>(RoutingDomain::PublicInternet, NodeIdGroup{},
                                                                      testing::node({testing::tcp("192.0.2.1:5150")}),
                                                                      std::vector<uint8_t>{}, std::vector<Signature>{});
  EXPECT_TRUE(f.rt->matches_own_socket_address(testing::sa("192.168.1.2:5150")));
  EXPECT_TRUE(f.rt->matches_own_socket_address(testing::sa("192.0.2.1:5150")));
  EXPECT_FALSE(f.rt->matches_own_socket_address(testing::sa("192.0.2.1:5151")));
  f.own_peer_info->public_internet = nullptr;
  EXPECT_TRUE(f.rt->matches_own_socket_address(testing::sa("192.168.1.2:5150")));
}

TEST(RoutingTableNodeRefs, CountingAndKickQueue) {
  TableFixture f;
  const NodeId id = id_near_own(1, 0x10);
  SharedBucketEntry entry = f.add(id);
  {
    auto a = f.rt->lookup_node_ref(id).value();
    auto b = f.rt->lookup_node_ref(id).value();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(entry->ref_count(), 2u);
    EXPECT_TRUE(a->same_entry(*b));
    NodeRef moved = std::move(*a);
    EXPECT_EQ(entry->ref_count(), 2u);
    EXPECT_TRUE(f.rt->take_kick_queue().empty());
  }
  EXPECT_EQ(entry->ref_count(), 0u);
  EXPECT_EQ(f.rt->take_kick_queue(), (std::set<BucketIndex>{{kCryptoKindLMK0, 11}}));
  EXPECT_TRUE(f.rt->take_kick_queue().empty());
}

TEST(RoutingTableWalks, FreedEntriesSkippedAndPunishedLeftAlone) {
  TableFixture f;
  SharedBucketEntry kept = f.add(id_near_own(0, 0x80));
  SharedBucketEntry punished = f.add(id_near_own(0, 0x40));
  const NodeId gone_id = id_near_own(0, 0x20);
  f.add(gone_id);
  for (const auto& e : {kept, punished})
    e->with_mut([](BucketEntryInner& in) { in.set_updated_since_last_network_change(true); });
  punished->with_mut([](BucketEntryInner& in) { in.set_punishment(PunishmentReason::FailedToDecryptEnvelopeBody); });
  // The third entry leaves its bucket and dies; its slot stays until a purge.
  const BucketIndex gone_index = f.rt->calculate_bucket_index(gone_id).value();
  f.rt->with_inner_mut([&](RoutingTableInner& in) { in.bucket_mut(gone_index).remove_entry(gone_id.value()); });
  EXPECT_EQ(f.rt->with_inner([](const RoutingTableInner& in) { return in.entry_count(); }), 3u);

  const Timestamp now = raw_timestamp();
  auto all = f.rt->get_entries_with_min_state(now, BucketEntryState::Punished);
  EXPECT_EQ(all->entries.size(), 2u);
  EXPECT_EQ(all->timestamp, now);
  auto alive = f.rt->get_entries_with_min_state(now, BucketEntryState::Dead);
  ASSERT_EQ(alive->entries.size(), 1u);
  EXPECT_TRUE(alive->entries[0]->node_ref.entry() == kept);
  EXPECT_EQ(alive->entries[0]->state_reason, BucketEntryStateReason::initial());
  EXPECT_EQ(kept->ref_count(), 2u);  // held by both snapshots
  all.reset();
  alive.reset();
  EXPECT_EQ(kept->ref_count(), 0u);

  f.rt->reset_entries_for_network_change();
  EXPECT_FALSE(kept->with([](const BucketEntryInner& in) { return in.updated_since_last_network_change(); }));
  EXPECT_TRUE(punished->with([](const BucketEntryInner& in) { return in.updated_since_last_network_change(); }));
  // The walks' own counter raises queue nothing; releasing the snapshots did.
  f.rt->with_inner_mut([](RoutingTableInner& in) { in.purge_dead_entries(); });
  EXPECT_EQ(f.rt->with_inner([](const RoutingTableInner& in) { return in.entry_count(); }), 2u);

  TableFixture empty;
  auto none = empty.rt->get_entries_with_min_state(7, BucketEntryState::Punished);
  EXPECT_TRUE(none->entries.empty());
  EXPECT_EQ(none->timestamp, 7u);
}

TEST(RoutingTableNodeRefs, SequencingForProtocols) {
  TableFixture f;
  const NodeId id = id_near_own(5, 1);
  f.add(id);
  NodeRef ref = f.rt->lookup_node_ref(id).value().value();
  struct Case {
    ProtocolTypeSet protocols;
    Sequencing sequencing;
    Sequencing expected;
  };
  const Case cases[] = {
      {ProtocolTypeSet{ProtocolType::UDP}, Sequencing::EnsureOrdered, Sequencing::EnsureOrdered},
      {ProtocolTypeSet{ProtocolType::UDP, ProtocolType::TCP}, Sequencing::PreferOrdered, Sequencing::PreferUnordered},
      {ProtocolTypeSet{ProtocolType::TCP}, Sequencing::PreferUnordered, Sequencing::EnsureOrdered},
  };
  for (const auto& c : cases) {
    NodeRefFilter filter;
    filter.dial_info_filter.protocol_type_set = c.protocols;
    filter.routing_domain_set = RoutingDomainSet{RoutingDomain::LocalNetwork};
    FilteredNodeRef derived = FilteredNodeRef(ref, filter, c.sequencing).unfiltered_with_sequencing_for_protocols();
    EXPECT_EQ(derived.sequencing(), c.expected);
    EXPECT_EQ(derived.filter(), NodeRefFilter{});
    EXPECT_TRUE(derived.node_ref().same_entry(ref));
  }
}

TEST(RoutingTableNodeRefs, ClosestNodeFilterAndDialInfoOrdering) {
  TableFixture f;
  std::vector<NodeId> ids = {id_near_own(0, 0x80), id_near_own(0, 0x40), id_near_own(0, 0x20), id_near_own(0, 0x10)};
  std::vector<NodeRef> refs;
  for (const auto& id : ids) {
    f.add(id);
    refs.push_back(f.rt->lookup_node_ref(id).value().value());
  }
  refs[2].operate_mut([](BucketEntryInner& e) { e.set_punishment(PunishmentReason::Manual); });
  auto kept = filter_nodes_excluding_ids(std::move(refs), {ids[1]}, raw_timestamp());
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].best_node_id(), ids[0]);
  EXPECT_EQ(kept[1].best_node_id(), ids[3]);

  EXPECT_FALSE(dial_info_ordering(false));
  std::vector<DialInfoDetail> details = {testing::udp("192.0.2.1:1"), testing::ws("192.0.2.1:2"),
                                         testing::tcp("192.0.2.1:3"), testing::udp("192.0.2.1:4")};
  std::stable_sort(details.begin(), details.end(), *dial_info_ordering(true));
  EXPECT_EQ(
      testing::texts(details),
      (std::vector<std::string>{testing::tcp("192.0.2.1:3").to_string(), testing::ws("192.0.2.1:2").to_string(),
                                testing::udp("192.0.2.1:1").to_string(), testing::udp("192.0.2.1:4").to_string()}));
}

}  // namespace
}  // namespace lumerk::routing_table_test
