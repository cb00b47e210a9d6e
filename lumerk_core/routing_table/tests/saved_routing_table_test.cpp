// The routing table's saved documents: a small table written byte for byte
// as the checked-in fixture and restored equal, the restore's failure
// handling in one table, and a restore through a real table store.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "lumerk_core/routing_table/buckets/bucket_entry_json.h"
#include "lumerk_core/routing_table/persistence/saved_routing_table.h"
#include "lumerk_core/routing_table/testing/peer_info_sample.h"
#include "lumerk_core/routing_table/tests/record_builders.h"
#include "lumerk_core/table_store/tests/table_store_test_support.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::saved_routing_table_test {
namespace {

ByteBuffer bytes(std::string_view s) { return ByteBuffer(s.begin(), s.end()); }
std::string text(const ByteBuffer& b) { return std::string(b.begin(), b.end()); }

std::string fixture(const std::string& name) {
  std::ifstream in(testing::source_dir() / "lumerk_core/routing_table/tests/data/saved_routing_table" / name,
                   std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

SharedBucketEntryContext context() {
  return std::make_shared<const BucketEntryContext>(BucketEntryContext{{}, "test-key", {}});
}

NodeId id(uint8_t fill) { return testing::node_id(fill); }

SharedPeerInfo local_peer_info(uint8_t fill) {
  const PeerInfo p = testing::sample_peer_info(fill);
  return std::make_shared<const PeerInfo>(RoutingDomain::LocalNetwork, p.node_ids(), p.node_info(),
                                          p.node_info_message(), p.signatures());
}

// Three entries in buckets 0, 7 and 255 of 256: one known in both domains
// with latency and every RPC timestamp; one known nowhere, with neither;
// one known on the public internet with some of each.
struct GoldenTable {
  std::map<CryptoKind, std::vector<Bucket>> buckets;
  NetworkEstimator estimator;
};

GoldenTable golden_table() {
  GoldenTable t;
  auto& list = t.buckets[kCryptoKindLMK0];
  for (std::size_t i = 0; i < kBucketCount; ++i) list.emplace_back(context(), kCryptoKindLMK0);

  auto a = std::make_shared<BucketEntry>(context(), id(0x31), 1700000000000001);
  a->with_mut([](BucketEntryInner& e) {
    e.set_envelope_support({{'E', 'N', 'V', '0'}});
    e.set_updated_since_last_network_change(true);
    auto& pi = e.domain_info(RoutingDomain::PublicInternet);
    pi.peer_info = testing::shared_sample_peer_info(0x31);
    pi.last_seen_our_node_info_ts = 1700000000000002;
    pi.node_status = NodeStatus{};
    auto& ln = e.domain_info(RoutingDomain::LocalNetwork);
    ln.peer_info = local_peer_info(0x31);
    ln.last_seen_our_node_info_ts = 1700000000000003;
    ln.node_status = NodeStatus{};
    e.peer_stats_mut().latency = LatencyStats{1000, 2000, 3000, 1900, 1800, 2900, 2500};
    e.peer_stats_mut().transfer = {{4096, 300, 200, 100}, {8192, 600, 400, 0}};
    e.rpc_stats_mut() =
        RPCStats{10, 9, 0, 1700000000000010, 1700000000000011, 1700000000000012, 1700000000000013, 0, 0};
  });
  auto b = std::make_shared<BucketEntry>(context(), id(0x32), 1700000000000020);
  auto c = std::make_shared<BucketEntry>(context(), id(0x33), 1700000000000030);
  c->with_mut([](BucketEntryInner& e) {
    e.set_envelope_support({{'E', 'N', 'V', '0'}});
    e.domain_info(RoutingDomain::PublicInternet).peer_info = testing::shared_sample_peer_info(0x33);
    e.peer_stats_mut().latency = LatencyStats{5, 5, 5, 5, 5, 5, 5};
    e.rpc_stats_mut() = RPCStats{3, 1, 2, 1700000000000031, std::nullopt, std::nullopt, 1700000000000032, 1, 0};
  });
  list[0].add_existing_entry(id(0x31).value(), a);
  list[7].add_existing_entry(id(0x32).value(), b);
  list[255].add_existing_entry(id(0x33).value(), c);

  t.estimator.histogram[5].bucket_counts[kCryptoKindLMK0] = std::vector<uint16_t>(256, 0);
  t.estimator.histogram[5].bucket_counts[kCryptoKindLMK0][0] = 1;
  t.estimator.histogram[5].bucket_counts[kCryptoKindLMK0][7] = 1;
  t.estimator.histogram[5].bucket_counts[kCryptoKindLMK0][255] = 1;
  t.estimator.cur_slot = 472222;
  return t;
}

SavedRoutingTable golden_documents() {
  const GoldenTable t = golden_table();
  return write_saved_routing_table(snapshot_buckets(t.buckets), t.estimator);
}

std::vector<std::string> rtab_lines(const log::CaptureSink& sink, log::Level level) {
  std::vector<std::string> out;
  for (const auto& r : sink.matching(level, "rtab")) out.push_back(r.message);
  return out;
}

TEST(SavedRoutingTable, GoldenTableIsWrittenByteForByteAndRestoresEqual) {
  const SavedRoutingTable saved = golden_documents();
  EXPECT_EQ(text(*saved.serialized_bucket_map), fixture("serialized_bucket_map.json"));
  EXPECT_EQ(text(*saved.all_entry_bytes), fixture("all_entry_bytes.json"));
  EXPECT_EQ(text(*saved.network_estimator_history), fixture("network_estimator_history.json"));
  // The entries inside, one per line, for reading.
  const auto entries = routing_table_entries_from_json(*saved.all_entry_bytes).value();
  std::string lines;
  for (const auto& e : entries) lines += text(e) + "\n";
  EXPECT_EQ(lines, fixture("entries.txt"));
  // An empty bucket.
  const auto buckets = routing_table_buckets_from_json(*saved.serialized_bucket_map).value();
  ASSERT_EQ(buckets.at(kCryptoKindLMK0).size(), kBucketCount);
  EXPECT_EQ(buckets.at(kCryptoKindLMK0)[1],
            (ByteBuffer{123, 34, 101, 110, 116, 114, 105, 101, 115, 34, 58, 91, 93, 125}));

  log::ScopedCapture capture;
  auto restored = restore_routing_table(saved, context());
  ASSERT_TRUE(restored) << restored.error().to_string();
  EXPECT_TRUE(rtab_lines(capture.sink(), log::Level::Debug).empty());
  ASSERT_EQ(restored->entries.size(), 3u);
  ASSERT_EQ(restored->buckets.at(kCryptoKindLMK0).size(), kBucketCount);
  EXPECT_EQ(restored->buckets.at(kCryptoKindLMK0)[7].entries().at(id(0x32).value()), restored->entries[1]);
  ASSERT_TRUE(restored->estimator);
  EXPECT_EQ(write_saved_routing_table(snapshot_buckets(restored->buckets), *restored->estimator), saved);
  restored->entries[0]->with([](const BucketEntryInner& e) {
    EXPECT_EQ(*e.peer_info(RoutingDomain::LocalNetwork), *local_peer_info(0x31));
    EXPECT_TRUE(e.domain_info(RoutingDomain::LocalNetwork).node_status);
    EXPECT_EQ(e.log_key(), "test-key");
  });
}

// The golden documents with one change.
struct RestoreCase {
  std::string name;
  std::function<void(SavedRoutingTable&)> change;
  // Empty: the restore succeeds.
  std::string error = {};
  std::size_t entries = 0;
  bool buckets = false;
  bool estimator = false;
  std::vector<std::string> debug_lines = {};
  std::vector<std::string> warn_lines = {};
};

using BucketTexts = std::map<CryptoKind, std::vector<ByteBuffer>>;

void change_buckets(SavedRoutingTable& s, const std::function<void(BucketTexts&)>& f) {
  auto map = routing_table_buckets_from_json(*s.serialized_bucket_map).value();
  f(map);
  s.serialized_bucket_map = routing_table_buckets_to_json(map);
}
void change_entries(SavedRoutingTable& s, const std::function<void(std::vector<ByteBuffer>&)>& f) {
  auto list = routing_table_entries_from_json(*s.all_entry_bytes).value();
  f(list);
  s.all_entry_bytes = routing_table_entries_to_json(list);
}
ByteBuffer slot_bucket(const BareNodeId& key, uint32_t value) {
  return serialized_bucket_data_to_json(SerializedBucketData{{{key, value}}});
}

TEST(SavedRoutingTable, RestoreFailureHandling) {
  const std::string missing = "bucket references missing entry index ";
  const std::vector<RestoreCase> cases = {
      {"no bucket map",
       [](SavedRoutingTable& s) { s.serialized_bucket_map.reset(); },
       "",
       0,
       false,
       false,
       {"no bucket map in saved routing table"}},
      {"no entry list",
       [](SavedRoutingTable& s) { s.all_entry_bytes.reset(); },
       "",
       0,
       false,
       false,
       {"no all_entry_bytes in saved routing table"}},
      {"bucket map not JSON", [](SavedRoutingTable& s) { s.serialized_bucket_map = bytes("{\"LMK0\":[[1]"); },
       "Internal: EOF while parsing a list at line 1 column 12"},
      {"entry list of strings", [](SavedRoutingTable& s) { s.all_entry_bytes = bytes(R"(["{}"])"); },
       "Internal: invalid type: string \"{}\", expected a sequence at line 1 column 5"},
      {"255 buckets",
       [](SavedRoutingTable& s) { change_buckets(s, [](BucketTexts& m) { m[kCryptoKindLMK0].pop_back(); }); },
       "",
       0,
       false,
       true,
       {},
       {"bucket count is different, not loading routing table"}},
      {"another kind",
       [](SavedRoutingTable& s) {
         change_buckets(s, [](BucketTexts& m) { m[CryptoKind::from_chars("XYZZ")] = m[kCryptoKindLMK0]; });
       },
       "",
       0,
       false,
       true,
       {},
       {"crypto kind is not valid, not loading routing table"}},
      {"no kinds", [](SavedRoutingTable& s) { s.serialized_bucket_map = bytes("{}"); }, "", 0, false, true},
      {"slot naming the entry count",
       [](SavedRoutingTable& s) {
         change_buckets(s, [](BucketTexts& m) { m[kCryptoKindLMK0][7] = slot_bucket(id(0x32).value(), 3); });
       },
       "",
       2,
       true,
       true,
       {"bucket references missing entry index 3"}},
      {"slot under another key",
       [](SavedRoutingTable& s) {
         change_buckets(s, [](BucketTexts& m) { m[kCryptoKindLMK0][7] = slot_bucket(id(0x39).value(), 1); });
       },
       "",
       2,
       true,
       true,
       {"dropping bucket entry with no node id for " + id(0x39).to_string()}},
      {"unreadable entry",
       [](SavedRoutingTable& s) { change_entries(s, [](std::vector<ByteBuffer>& l) { l[1] = bytes("[]"); }); },
       "",
       2,
       true,
       true,
       {"skipping bucket entry on load: invalid type: sequence, expected a BucketEntryInner map at line 1 column 2",
        "bucket references missing entry index 1"}},
      {"entry without an LMK0 id",
       [](SavedRoutingTable& s) {
         change_entries(s, [](std::vector<ByteBuffer>& l) {
           std::string t = text(l[2]);
           t.replace(t.find("LMK0:"), 4, "XYZZ");
           l[2] = bytes(t);
         });
       },
       "",
       2,
       true,
       true,
       {"skipping bucket entry on load: bucket entry has no valid node id at line 1 column ",
        "bucket references missing entry index 2"}},
      {"entry held by no bucket",
       [](SavedRoutingTable& s) { change_entries(s, [](std::vector<ByteBuffer>& l) { l.push_back(l[1]); }); }, "", 3,
       true, true},
      {"unreadable bucket",
       [](SavedRoutingTable& s) {
         change_buckets(s, [](BucketTexts& m) { m[kCryptoKindLMK0][3] = bytes(R"({"entries":[]}x)"); });
       },
       "Parse error: 'trailing characters at line 1 column 15' with value 'deserialize_json_bytes:"},
      {"no estimator", [](SavedRoutingTable& s) { s.network_estimator_history.reset(); }, "", 3, true, false},
      {"unreadable estimator", [](SavedRoutingTable& s) { s.network_estimator_history = bytes("[1]"); }, "", 3, true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SavedRoutingTable saved = golden_documents();
    c.change(saved);
    log::ScopedCapture capture;
    auto r = restore_routing_table(saved, context());
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->entries.size(), c.entries);
    EXPECT_EQ(!r->buckets.empty(), c.buckets);
    EXPECT_EQ(r->estimator.has_value(), c.estimator);
    const auto debug = rtab_lines(capture.sink(), log::Level::Debug);
    ASSERT_EQ(debug.size(), c.debug_lines.size()) << ::testing::PrintToString(debug);
    for (std::size_t i = 0; i < debug.size(); ++i) EXPECT_TRUE(debug[i].starts_with(c.debug_lines[i])) << debug[i];
    EXPECT_EQ(rtab_lines(capture.sink(), log::Level::Warn), c.warn_lines);
    // Every slot kept names an entry holding its id.
    for (const auto& kind_buckets : r->buckets) {
      for (const auto& bucket : kind_buckets.second) {
        for (const auto& slot : bucket.entries()) {
          EXPECT_TRUE(
              slot.second->with([&](const BucketEntryInner& e) { return e.has_node_id(bucket.kind(), slot.first); }));
        }
      }
    }
  }
}

TEST(SavedRoutingTable, RestoreThroughATableStoreSkipsTheCorruptEntry) {
  Runtime rt(2, 2);
  testing::TempDir dir;
  tstest::Core core(rt, tstest::test_config(dir.path()));
  ASSERT_TRUE(core.start());
  SavedRoutingTable saved = golden_documents();
  // The middle entry loses its last byte on disk.
  change_entries(saved, [](std::vector<ByteBuffer>& l) { l[1].pop_back(); });
  {
    auto db = core.open(std::string(kRoutingTableTableName), 1);
    ASSERT_TRUE(db) << db.error().to_string();
    for (const auto& [key, value] : {std::pair{kSerializedBucketMapKey, &saved.serialized_bucket_map},
                                     std::pair{kAllEntryBytesKey, &saved.all_entry_bytes},
                                     std::pair{kNetworkEstimatorHistoryKey, &saved.network_estimator_history}})
      ASSERT_TRUE(rt.block_on(db->store(0, bytes(key), **value)));
  }
  core.stop();
  ASSERT_TRUE(core.start());
  auto db = core.open(std::string(kRoutingTableTableName), 1);
  ASSERT_TRUE(db) << db.error().to_string();
  SavedRoutingTable loaded;
  loaded.serialized_bucket_map = rt.block_on(db->load(0, bytes(kSerializedBucketMapKey))).value();
  loaded.all_entry_bytes = rt.block_on(db->load(0, bytes(kAllEntryBytesKey))).value();
  loaded.network_estimator_history = rt.block_on(db->load(0, bytes(kNetworkEstimatorHistoryKey))).value();
  EXPECT_EQ(loaded, saved);

  log::ScopedCapture capture;
  auto restored = restore_routing_table(loaded, context());
  ASSERT_TRUE(restored) << restored.error().to_string();
  const auto debug = rtab_lines(capture.sink(), log::Level::Debug);
  ASSERT_EQ(debug.size(), 2u) << ::testing::PrintToString(debug);
  EXPECT_TRUE(debug[0].starts_with("skipping bucket entry on load: EOF while parsing an object at line 1 column "))
      << debug[0];
  EXPECT_EQ(debug[1], "bucket references missing entry index 1");
  ASSERT_EQ(restored->entries.size(), 2u);
  const auto& lmk0 = restored->buckets.at(kCryptoKindLMK0);
  EXPECT_EQ(lmk0[0].entries().size(), 1u);
  EXPECT_TRUE(lmk0[7].entries().empty());
  EXPECT_EQ(lmk0[255].entries().size(), 1u);
  // What did restore is what was saved.
  const GoldenTable golden = golden_table();
  EXPECT_EQ(bucket_entry_to_json(*restored->entries[1]),
            bucket_entry_to_json(*golden.buckets.at(kCryptoKindLMK0)[255].entries().at(id(0x33).value())));
}

}  // namespace
}  // namespace lumerk::saved_routing_table_test
