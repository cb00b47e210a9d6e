// JSON forms of saved routing-table entries, buckets and the network
// estimator: each reader's edge cases in one table, made by changing one
// piece of a small valid text.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lumerk_core/core_types/values/json_helpers.h"
#include "lumerk_core/routing_table/buckets/bucket_entry_json.h"
#include "lumerk_core/routing_table/network_estimator/network_estimator_json.h"
#include "lumerk_core/routing_table/persistence/saved_routing_table.h"
#include "lumerk_core/routing_table/buckets/stats_json.h"
#include "lumerk_core/routing_table/testing/peer_info_sample.h"
#include "lumerk_core/routing_table/tests/record_builders.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk::bucket_entry_json_test {
namespace {

ByteBuffer bytes(std::string_view s) { return ByteBuffer(s.begin(), s.end()); }
std::string text(const ByteBuffer& b) { return std::string(b.begin(), b.end()); }

std::string replaced(std::string s, std::string_view from, std::string_view to) {
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

std::string id_text(uint8_t fill, std::string_view kind = "LMK0") {
  return std::string(kind) + ":" + BareNodeId(std::vector<uint8_t>(32, fill)).to_string();
}

const std::string kDomain = R"({"peer_info":null,"last_seen_our_node_info_ts":"0","node_status":null})";
const std::string kTransfer = R"({"down":{"total":"0","maximum":"0","average":"0","minimum":"0"},)"
                              R"("up":{"total":"0","maximum":"0","average":"0","minimum":"0"}})";
const std::string kRpcStats =
    R"({"messages_sent":1,"messages_rcvd":2,"recent_lost_questions":3,"last_question_ts":null,)"
    R"("last_seen_ts":null,"first_steady_answer_ts":null,"first_steady_lost_question_ts":null,)"
    R"("failed_to_send":4,"unreachable":5})";

// A valid entry as the writer writes it (no peer info, no latency).
std::string entry_text() {
  return R"({"node_ids":[")" + id_text(0x11) +
         R"("],"time_added":"7","envelope_support":["ENV0"],)"
         R"("updated_since_last_network_change":true,"public_internet":)" +
         kDomain + R"(,"local_network":)" + kDomain + R"(,"peer_stats":{"latency":null,"transfer":)" + kTransfer +
         R"(},"rpc_stats":)" + kRpcStats + "}";
}

SharedBucketEntryContext context() { return std::make_shared<const BucketEntryContext>(); }

Result<SharedBucketEntry, std::string> read_entry(std::string_view s) {
  return bucket_entry_from_json(bytes(s), context());
}

using EntryCheck = std::function<void(const BucketEntryInner&)>;

struct EntryCase {
  std::string name;
  std::string input;
  // Empty: the entry reads, and `check` looks at it.
  std::string error = {};
  EntryCheck check = [](const BucketEntryInner&) {};
};

TEST(BucketEntryJson, WrittenEntryIsTheWritersTextAndReadsBack) {
  auto entry = read_entry(entry_text());
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(text(bucket_entry_to_json(**entry)), entry_text());

  // A fully populated entry: peer infos in both domains, node statuses,
  // latency and every timestamp.
  BucketEntry full(context(), testing::node_id(0x21), 1700000000000000);
  full.with_mut([](BucketEntryInner& e) {
    e.set_envelope_support({{'E', 'N', 'V', '1'}, {'E', 'N', 'V', '0'}});
    auto& pi = e.domain_info(RoutingDomain::PublicInternet);
    pi.peer_info = testing::shared_sample_peer_info(0x21);
    pi.last_seen_our_node_info_ts = 99;
    pi.node_status = NodeStatus{};
    auto& ln = e.domain_info(RoutingDomain::LocalNetwork);
    ln.peer_info = testing::shared_sample_peer_info(0x22);
    e.peer_stats_mut().latency = LatencyStats{1, 2, 3, 4, 5, 6, 7};
    e.peer_stats_mut().transfer.up.total = 18446744073709551615ull;
    e.rpc_stats_mut() = RPCStats{1, 2, 3, 10, 11, 12, 13, 4, 5};
  });
  const ByteBuffer written = bucket_entry_to_json(full);
  auto again = bucket_entry_from_json(written, context());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(bucket_entry_to_json(**again), written);
  (*again)->with([&](const BucketEntryInner& e) {
    EXPECT_EQ(e.best_node_id(), testing::node_id(0x21));
    EXPECT_EQ(e.time_added(), 1700000000000000u);
    EXPECT_EQ(*e.peer_info(RoutingDomain::PublicInternet), testing::sample_peer_info(0x21));
    EXPECT_EQ(*e.peer_info(RoutingDomain::LocalNetwork), testing::sample_peer_info(0x22));
    EXPECT_TRUE(e.domain_info(RoutingDomain::PublicInternet).node_status);
    EXPECT_FALSE(e.domain_info(RoutingDomain::LocalNetwork).node_status);
    EXPECT_EQ(e.peer_stats().latency, (LatencyStats{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(e.rpc_stats(), (RPCStats{1, 2, 3, 10, 11, 12, 13, 4, 5}));
  });
}

TEST(BucketEntryJson, EntryReaderEdgeCases) {
  const std::string base = entry_text();
  const std::string ids = R"("node_ids":[")" + id_text(0x11) + R"("])";
  const std::string latency3 = R"("latency":["1","2","3"])";
  const auto pi = [](const BucketEntryInner& e) -> const BucketEntryDomainInfo& {
    return e.domain_info(RoutingDomain::PublicInternet);
  };
  const std::vector<EntryCase> cases = {
      {"no node ids", replaced(base, ids, R"("node_ids":[])"), "bucket entry has no valid node id"},
      {"only another kind", replaced(base, ids, R"("node_ids":[")" + id_text(0x11, "XYZZ") + R"("])"),
       "bucket entry has no valid node id"},
      {"another kind and LMK0",
       replaced(base, ids, R"("node_ids":[")" + id_text(0x12, "XYZZ") + R"(",")" + id_text(0x11) + R"("])"), "",
       [](const BucketEntryInner& e) {
         ASSERT_EQ(e.node_ids().size(), 2u);
         EXPECT_EQ(e.node_ids().items[0], testing::node_id(0x11));
       }},
      {"two LMK0 ids keep the second",
       replaced(base, ids, R"("node_ids":[")" + id_text(0x11) + R"(",")" + id_text(0x12) + R"("])"), "",
       [](const BucketEntryInner& e) {
         ASSERT_EQ(e.node_ids().size(), 1u);
         EXPECT_EQ(e.best_node_id(), testing::node_id(0x12));
       }},
      {"missing time_added comes before the node id check",
       replaced(replaced(base, R"("time_added":"7",)", ""), ids, R"("node_ids":[])"),
       "missing field `time_added` at line 1 column"},
      {"missing node_ids and time_added names node_ids",
       replaced(replaced(base, R"("time_added":"7",)", ""), ids + ",", ""), "missing field `node_ids`"},
      {"missing public_internet", replaced(base, R"("public_internet":)" + kDomain + ",", ""),
       "missing field `public_internet`"},
      {"entry as an array", "[" + base + "]", "invalid type: sequence, expected a BucketEntryInner map"},
      {"entry as a number", "5", "invalid type: integer `5`, expected a BucketEntryInner map"},
      {"more bytes after the entry", base + "}garbage[", "",
       [](const BucketEntryInner& e) { EXPECT_EQ(e.time_added(), 7u); }},
      {"unfinished entry", base.substr(0, base.size() - 1), "EOF while parsing an object"},
      {"unknown members are skipped", replaced(base, R"("time_added")", R"("other":{"a":[1,{"b":null}]},"time_added")"),
       ""},
      {"repeated member", replaced(base, R"("time_added":"7")", R"("time_added":"7","time_added":"8")"),
       "duplicate field `time_added`"},
      {"time_added as a number", replaced(base, R"("time_added":"7")", R"("time_added":7)"),
       "invalid type: integer `7`, expected a string"},
      {"time_added with a plus sign", replaced(base, R"("time_added":"7")", R"("time_added":"+8")"), "",
       [](const BucketEntryInner& e) { EXPECT_EQ(e.time_added(), 8u); }},
      {"envelope code of 3 characters", replaced(base, R"(["ENV0"])", R"(["EN0"])"),
       "Parse error: 'could not convert slice to array' with value 'EN0'"},
      {"envelope code of 5 characters", replaced(base, R"(["ENV0"])", R"(["ENV00"])"),
       "Parse error: 'could not convert slice to array' with value 'ENV00'"},
      {"domain part as an array of three",
       replaced(base, R"("public_internet":)" + kDomain, R"("public_internet":[null,"5",null])"), "",
       [=](const BucketEntryInner& e) {
         EXPECT_FALSE(pi(e).peer_info);
         EXPECT_EQ(pi(e).last_seen_our_node_info_ts, 5u);
         EXPECT_FALSE(pi(e).node_status);
       }},
      {"domain part as an array of two",
       replaced(base, R"("public_internet":)" + kDomain, R"("public_internet":[null,"5"])"),
       "invalid length 2, expected struct BucketEntryPublicInternet with 3 elements"},
      {"local part as an array of two",
       replaced(base, R"("local_network":)" + kDomain, R"("local_network":[null,"5"])"),
       "invalid length 2, expected struct BucketEntryLocalNetwork with 3 elements"},
      {"domain part without its timestamp",
       replaced(base, R"("public_internet":)" + kDomain, R"("public_internet":{"peer_info":null})"),
       "missing field `last_seen_our_node_info_ts`"},
      {"domain part with only its timestamp",
       replaced(base, R"("public_internet":)" + kDomain, R"("public_internet":{"last_seen_our_node_info_ts":"1"})"), "",
       [=](const BucketEntryInner& e) { EXPECT_FALSE(pi(e).node_status); }},
      {"node_status {}", replaced(base, R"("node_status":null)", R"("node_status":{})"), "",
       [=](const BucketEntryInner& e) { EXPECT_TRUE(pi(e).node_status); }},
      {"node_status []", replaced(base, R"("node_status":null)", R"("node_status":[])"), "",
       [=](const BucketEntryInner& e) { EXPECT_TRUE(pi(e).node_status); }},
      {"node_status with other members", replaced(base, R"("node_status":null)", R"("node_status":{"x":[1,{}],"y":2})"),
       "", [=](const BucketEntryInner& e) { EXPECT_TRUE(pi(e).node_status); }},
      {"node_status as a number", replaced(base, R"("node_status":null)", R"("node_status":5)"),
       "invalid type: integer `5`, expected struct NodeStatus"},
      {"node_status as a non-empty array", replaced(base, R"("node_status":null)", R"("node_status":[1])"),
       "invalid length 1, expected struct NodeStatus with 0 elements"},
      {"no statistics",
       replaced(replaced(base, R"(,"rpc_stats":)" + kRpcStats, ""),
                R"(,"peer_stats":{"latency":null,"transfer":)" + kTransfer + "}", ""),
       "",
       [](const BucketEntryInner& e) {
         EXPECT_FALSE(e.peer_stats().latency);
         EXPECT_EQ(e.peer_stats().transfer, TransferStatsDownUp{});
         EXPECT_EQ(e.rpc_stats(), RPCStats{});
       }},
      {"peer stats as an empty array",
       replaced(base, R"("peer_stats":{"latency":null,"transfer":)" + kTransfer + "}", R"("peer_stats":[])"), "",
       [](const BucketEntryInner& e) { EXPECT_FALSE(e.peer_stats().latency); }},
      {"latency of three values", replaced(base, R"("latency":null)", latency3), "",
       [](const BucketEntryInner& e) {
         EXPECT_EQ(e.peer_stats().latency, (LatencyStats{1, 2, 3, 0, 0, 0, 0}));
       }},
      {"latency object of three members",
       replaced(base, R"("latency":null)", R"("latency":{"slowest":"3","fastest":"1","average":"2"})"), "",
       [](const BucketEntryInner& e) {
         EXPECT_EQ(e.peer_stats().latency, (LatencyStats{1, 2, 3, 0, 0, 0, 0}));
       }},
      {"latency of two values", replaced(base, R"("latency":null)", R"("latency":["1","2"])"),
       "invalid length 2, expected struct LatencyStats with 7 elements"},
      {"latency of eight values", replaced(base, R"("latency":null)", R"("latency":["1","2","3","4","5","6","7","8"])"),
       "invalid length 8, expected struct LatencyStats with 7 elements"},
      {"rpc stats without unreachable", replaced(base, R"(,"unreachable":5)", ""), "missing field `unreachable`"},
      {"rpc stats without last_seen_ts", replaced(base, R"("last_seen_ts":null,)", ""), "",
       [](const BucketEntryInner& e) { EXPECT_EQ(e.rpc_stats().unreachable, 5u); }},
      {"rpc stats array of nine", replaced(base, kRpcStats, R"([1,2,3,"4",null,null,"+7",8,9])"), "",
       [](const BucketEntryInner& e) {
         EXPECT_EQ(e.rpc_stats(), (RPCStats{1, 2, 3, 4, std::nullopt, std::nullopt, 7, 8, 9}));
       }},
      {"rpc stats array of eight", replaced(base, kRpcStats, R"([1,2,3,null,null,null,null,8])"),
       "invalid length 8, expected struct RPCStats with 9 elements"},
      {"last_question_ts as a number", replaced(base, R"("last_question_ts":null)", R"("last_question_ts":5)"),
       "invalid type: integer `5`, expected a string"},
      {"count beyond 32 bits", replaced(base, R"("messages_sent":1)", R"("messages_sent":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {"nesting beyond the limit",
       replaced(base, R"("time_added")",
                R"("deep":)" + std::string(200, '[') + std::string(200, ']') + R"(,"time_added")"),
       "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = read_entry(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(entry) << entry.error();
      (*entry)->with(c.check);
    } else {
      ASSERT_FALSE(entry);
      EXPECT_NE(entry.error().find(c.error), std::string::npos) << entry.error();
      EXPECT_NE(entry.error().find(" at line 1 column "), std::string::npos) << entry.error();
    }
  }
}

TEST(BucketEntryJson, StatisticsFormsReadTheirArrayForms) {
  const AnswerStats answers{5, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::string written = serialize_json(answers);
  EXPECT_EQ(written, R"({"span":"5","questions":1,"answers":2,"lost_questions":3,"steady_answers_maximum":4,)"
                     R"("steady_answers_average":5,"steady_answers_minimum":6,"steady_lost_questions_maximum":7,)"
                     R"("steady_lost_questions_average":8,"steady_lost_questions_minimum":9})");
  EXPECT_EQ(read_json_text<AnswerStats>(written).value(), answers);
  EXPECT_EQ(read_json_text<AnswerStats>(R"(["5",1,2,3,4,5,6,7,8,9])").value(), answers);
  EXPECT_EQ(read_json_text<AnswerStats>(R"(["5",1,2,3,4,5,6,7,8])").error(),
            "invalid length 9, expected struct AnswerStats with 10 elements at line 1 column 21");
  EXPECT_EQ(read_json_text<TransferStatsDownUp>(R"([["1","2","3","4"],["5","6","7","8"]])").value(),
            (TransferStatsDownUp{{1, 2, 3, 4}, {5, 6, 7, 8}}));
  EXPECT_NE(read_json_text<TransferStats>(R"({"total":"1","maximum":"2","average":"3"})")
                .error()
                .find("missing field `minimum`"),
            std::string::npos);
  const PeerStats only_latency = read_json_text<PeerStats>(R"([["1","2","3"]])").value();
  EXPECT_EQ(only_latency.latency, (LatencyStats{1, 2, 3, 0, 0, 0, 0}));
  EXPECT_EQ(only_latency.transfer, TransferStatsDownUp{});
}

struct BucketCase {
  std::string name;
  std::string input;
  std::string error;  // empty: reads
};

TEST(BucketEntryJson, BucketReaderEdgeCases) {
  const std::string key = BareNodeId(std::vector<uint8_t>(32, 0x11)).to_string();
  const SerializedBucketData one{{{BareNodeId(std::vector<uint8_t>(32, 0x11)), 2}}};
  const std::string written = text(serialized_bucket_data_to_json(one));
  EXPECT_EQ(written, R"({"entries":[{"key":")" + key + R"(","value":2}]})");
  EXPECT_EQ(serialized_bucket_data_to_json(SerializedBucketData{}),
            (ByteBuffer{123, 34, 101, 110, 116, 114, 105, 101, 115, 34, 58, 91, 93, 125}));

  const std::vector<BucketCase> cases = {
      {"object form", written, ""},
      {"array form", R"([[[")" + key + R"(",2]]])", ""},
      {"blanks after it", written + " \n", ""},
      {"more bytes after it", written + "}", "trailing characters"},
      {"short key", R"({"entries":[{"key":"AAAA","value":0}]})", ""},
      {"key not base64url", R"({"entries":[{"key":"A=","value":0}]})", "Parse error"},
      {"negative index", R"({"entries":[{"key":"AAAA","value":-1}]})", "invalid value: integer `-1`, expected u32"},
      {"no entries", R"({})", "missing field `entries`"},
      {"slot of one value", R"({"entries":[["AAAA"]]})",
       "invalid length 1, expected struct SerializedBucketEntryData with 2 elements"},
      {"two entry lists", R"([[],[]])", "invalid length 2, expected struct SerializedBucketData with 1 element"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = serialized_bucket_data_from_json(bytes(c.input));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      if (c.name != "short key") EXPECT_EQ(*r, one);
      continue;
    }
    ASSERT_FALSE(r);
    const std::string message = r.error().to_string();
    EXPECT_NE(message.find(c.error), std::string::npos) << message;
    EXPECT_NE(message.find("to type lumerk::SerializedBucketData"), std::string::npos) << message;
  }
}

TEST(BucketEntryJson, OuterDocumentEdgeCasesReadAsTheGeneralReaderReadsThem) {
  using Buckets = std::map<CryptoKind, std::vector<ByteBuffer>>;
  const Buckets two{{kCryptoKindLMK0, {{1, 2}, {}}}};
  EXPECT_EQ(text(routing_table_buckets_to_json(two)), R"({"LMK0":[[1,2],[]]})");
  EXPECT_EQ(text(routing_table_entries_to_json({{0, 255}, {}})), "[[0,255],[]]");

  struct MapCase {
    std::string name;
    std::string input;
    std::string error;  // empty: reads as `two`
  };
  const std::vector<MapCase> map_cases = {
      {"plain", R"({"LMK0":[[1,2],[]]})", ""},
      {"blanks everywhere", " {\n\"LMK0\" :\t[ [ 1 , 2 ] , [ ] ] } ", ""},
      {"escaped member name", R"({"\u004cMK0":[[1,2],[]]})", ""},
      {"a later member replaces an earlier one", R"({"LMK0":[[9]],"LMK0":[[1,2],[]]})", ""},
      {"kind of 3 characters", R"({"LMK":[[1,2],[]]})",
       "Parse error: 'could not convert slice to array' with value 'LMK'"},
      {"kind of 5 characters", R"({"LMK00":[]})", "Parse error: 'could not convert slice to array' with value 'LMK00'"},
      {"byte of 256", R"({"LMK0":[[1,256],[]]})", "invalid value: integer `256`, expected u8"},
      {"byte with a fraction", R"({"LMK0":[[1.0],[]]})", "invalid type: floating point `1.0`, expected u8"},
      {"byte with a leading zero", R"({"LMK0":[[01],[]]})", "invalid number"},
      {"bucket as a string", R"({"LMK0":["ab"]})", "invalid type: string \"ab\", expected a sequence"},
      {"trailing bytes", R"({"LMK0":[[1,2],[]]}x)", "trailing characters"},
      {"not an object", R"([])", "invalid type: sequence, expected a map"},
  };
  for (const auto& c : map_cases) {
    SCOPED_TRACE(c.name);
    auto r = routing_table_buckets_from_json(bytes(c.input));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, two);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
  EXPECT_EQ(routing_table_entries_from_json(bytes(" [ [0 , 255] ,[ ] ] ")).value(),
            (std::vector<ByteBuffer>{{0, 255}, {}}));
  EXPECT_EQ(routing_table_entries_from_json(bytes("[[1,2],[3]")).error(),
            "EOF while parsing a list at line 1 column 10");
  EXPECT_EQ(routing_table_entries_from_json(bytes("[[1,-2]]")).error(),
            "invalid value: integer `-2`, expected u8 at line 1 column 6");
}

TEST(BucketEntryJson, EstimatorEdgeCases) {
  NetworkEstimator estimator;
  estimator.histogram[0].bucket_counts[kCryptoKindLMK0] = {3, 65535};
  estimator.cur_slot = 480000;
  const ByteBuffer written = network_estimator_to_json(estimator);
  const std::string empty_slot = R"({"bucket_counts":{},"pairwise_intersection_counts":{}})";
  std::string expected = R"({"histogram":[{"bucket_counts":{"LMK0":[3,65535]},"pairwise_intersection_counts":{}})";
  for (int i = 1; i < 24; ++i) expected += "," + empty_slot;
  expected += R"(],"cur_slot":480000})";
  EXPECT_EQ(text(written), expected);
  auto again = network_estimator_from_json(written);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->histogram, estimator.histogram);
  EXPECT_EQ(again->cur_slot, estimator.cur_slot);

  struct Case {
    std::string name;
    std::string input;
    std::string error;  // empty: reads
  };
  const std::string slot_with =
      R"({"histogram":[{"bucket_counts":BC,"pairwise_intersection_counts":PW}],"cur_slot":1})";
  const auto slot = [&](std::string_view counts, std::string_view pairwise) {
    return replaced(replaced(slot_with, "BC", counts), "PW", pairwise);
  };
  std::string twenty_five = R"({"histogram":[)" + empty_slot;
  for (int i = 1; i < 25; ++i) twenty_five += "," + empty_slot;
  twenty_five += "]}";
  const std::vector<Case> cases = {
      {"cur_slot null", R"({"histogram":[],"cur_slot":null})", ""},
      {"cur_slot absent", R"({"histogram":[]})", ""},
      {"array form", R"([[],null])", ""},
      {"array form without cur_slot", R"([[]])", "invalid length 1, expected struct NetworkEstimator with 2 elements"},
      {"no histogram", R"({"cur_slot":1})", "missing field `histogram`"},
      {"count of 65535", slot(R"({"LMK0":[65535]})", "{}"), ""},
      {"count of 65536", slot(R"({"LMK0":[65536]})", "{}"), "invalid value: integer `65536`, expected u16"},
      {"kind of 3 characters", slot(R"({"LMK":[1]})", "{}"), "could not convert slice to array' with value 'LMK'"},
      {"kind of 5 characters", slot(R"({"LMK00":[1]})", "{}"), "could not convert slice to array' with value 'LMK00'"},
      {"a pairwise key", slot("{}", R"({"LMK0LMK0":1})"),
       "invalid type: string \"LMK0LMK0\", expected a tuple of size 2"},
      {"pairwise as an array", slot("{}", "[]"), "invalid type: sequence, expected a map"},
      {"slot without pairwise counts", R"({"histogram":[{"bucket_counts":{}}]})",
       "missing field `pairwise_intersection_counts`"},
      {"25 slots", twenty_five, "invalid length 25, expected at most 24 histogram slots"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = network_estimator_from_json(bytes(c.input));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
  }

  // With no current slot and no histogram, the estimator reads as a new one.
  auto fresh = network_estimator_from_json(bytes(R"({"histogram":[],"cur_slot":null})"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(network_estimator_to_json(*fresh), network_estimator_to_json(NetworkEstimator{}));
  EXPECT_FALSE(fresh->cur_slot);

  // Pairwise counts have no stored form: writing them is a broken invariant.
  NetworkEstimator pairwise;
  pairwise.histogram[3].pairwise_intersection_counts[{kCryptoKindLMK0, kCryptoKindLMK0}] = 1;
  EXPECT_THROW(network_estimator_to_json(pairwise), FatalFault);
}

}  // namespace
}  // namespace lumerk::bucket_entry_json_test
