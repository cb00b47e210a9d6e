// The storage manager's metadata values: golden texts byte for byte, their
// array forms, the reading rules of repeated keys, and the edge cases of
// every form with their texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "lumerk_core/net_base/routes/safety_selection_json.h"
#include "lumerk_core/storage_manager/metadata/storage_metadata_json.h"

namespace lumerk {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The value read, the failure text shown when it does not read.
template <class T>
T read_ok(const Result<T, std::string>& r) {
  EXPECT_TRUE(r.has_value()) << r.error();
  if (!r) throw std::runtime_error(r.error());
  return *r;
}

std::vector<uint8_t> filled(uint8_t fill) { return std::vector<uint8_t>(32, fill); }
OpaqueRecordKey record(uint8_t fill) { return OpaqueRecordKey(kCryptoKindLMK0, BareOpaqueRecordKey(filled(fill))); }
NodeId node(uint8_t fill) { return NodeId(kCryptoKindLMK0, BareNodeId(filled(fill))); }
RecordKey record_key(uint8_t fill, std::optional<uint8_t> encryption = std::nullopt) {
  BareRecordKey bare{BareOpaqueRecordKey(filled(fill)), std::nullopt};
  if (encryption) bare.encryption_key = BareSharedSecret(filled(*encryption));
  return RecordKey(kCryptoKindLMK0, std::move(bare));
}
KeyPair watcher() { return make_key_pair(kCryptoKindLMK0, BarePublicKey(filled(0x31)), BareSecretKey(filled(0x32))); }
RouteId route() { return RouteId(kCryptoKindLMK0, BareRouteId(filled(0x77))); }
ValueSubkeyRangeSet ranges(std::initializer_list<std::pair<uint32_t, uint32_t>> rs) {
  ValueSubkeyRangeSet s;
  for (const auto& [a, b] : rs) s.insert(a, b);
  return s;
}
SafetySelection safe() {
  return SafetySelection::safe(SafetySpec{std::nullopt, 2, Stability::Reliable, Sequencing::EnsureOrdered});
}
SafetySelection unsafe() { return SafetySelection::unsafe(Sequencing::PreferOrdered); }

const std::string kA = "LMK0:YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE";
const std::string kB = "LMK0:YmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmI";
const std::string kBareB = "YmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmI";
const std::string kEncryption = "ZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWU";
const std::string kNode1 = "LMK0:UVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVE";
const std::string kNode2 = "LMK0:UlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlI";
const std::string kWatcher =
    "LMK0:MTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTE:MjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjI";
const std::string kRoute = "LMK0:d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3c";
const std::string kUnsafe = R"({"Unsafe":"PreferOrdered"})";
const std::string kSafe =
    R"({"Safe":{"preferred_route":null,"hop_count":2,"stability":"Reliable","sequencing":"EnsureOrdered"}})";

// --- fixtures --------------------------------------------------------------

// b before a: the map keeps insertion order, not key order. b's write has
// nothing in flight.
OfflineSubkeyWriteMap offline_writes() {
  OfflineSubkeyWriteMap m;
  m.insert_or_assign(record(0x62), OfflineSubkeyWrite{safe(), ranges({{3, 3}}), {}});
  m.insert_or_assign(record(0x61), OfflineSubkeyWrite{unsafe(), ranges({{0, 2}, {5, 5}}), ranges({{1, 1}})});
  return m;
}
const std::string kOfflineWrites =
    "{\"" + kB + R"(":{"safety_selection":)" + kSafe + R"(,"subkeys":[[3,3]],"subkeys_in_flight":[]},")" + kA +
    R"(":{"safety_selection":)" + kUnsafe + R"(,"subkeys":[[0,2],[5,5]],"subkeys_in_flight":[[1,1]]}})";

PerNodeKey key_with_encryption() { return PerNodeKey{record_key(0x61, 0x65), node(0x51)}; }
PerNodeKey key_without_encryption() { return PerNodeKey{record_key(0x62), node(0x52)}; }
OutboundWatchPerNodeState full_state() {
  return OutboundWatchPerNodeState{18446744073709551615ULL, safe(), watcher(), 1700000000000000, 4294967295U, route()};
}
OutboundWatchPerNodeState bare_state() {
  return OutboundWatchPerNodeState{7, unsafe(), std::nullopt, 5, 0, std::nullopt};
}
OutboundWatchManagerPersisted watch_manager() {
  OutboundWatchManagerPersisted m;
  // Inserted in the order opposite to the written one.
  m.per_node_states.emplace(key_without_encryption(), bare_state());
  m.per_node_states.emplace(key_with_encryption(), full_state());
  return m;
}
const std::string kKeyWithEncryption = R"({"record_key":")" + kA + ":" + kEncryption + R"(","node_id":")" + kNode1 +
                                       "\"}";
const std::string kKeyWithoutEncryption = R"({"record_key":")" + kB + R"(","node_id":")" + kNode2 + "\"}";
const std::string kFullState =
    R"({"watch_id":18446744073709551615,"safety_selection":)" + kSafe + R"(,"opt_watcher":")" + kWatcher +
    R"(","expiration":"1700000000000000","count":4294967295,"opt_value_changed_route":")" + kRoute + "\"}";
const std::string kBareState = R"({"watch_id":7,"safety_selection":)" + kUnsafe +
                               R"(,"opt_watcher":null,"expiration":"5","count":0,"opt_value_changed_route":null})";
const std::string kWatchManager = R"({"per_node_states":[[)" + kKeyWithEncryption + "," + kFullState + "],[" +
                                  kKeyWithoutEncryption + "," + kBareState + "]]}";

RehydrationRequestMap rehydration() {
  RehydrationRequestMap m;
  m.emplace(record(0x62), RehydrationRequest{ranges({{7, 7}}), 2});
  m.emplace(record(0x61), RehydrationRequest{ranges({{0, 3}}), 18446744073709551615ULL});
  return m;
}
const std::string kRehydration = "{\"" + kA + R"(":{"subkeys":[[0,3]],"consensus_count":18446744073709551615},")" + kB +
                                 R"(":{"subkeys":[[7,7]],"consensus_count":2}})";

DescriptorCacheList descriptor_cache() {
  return {{record(0x62), node(0x51)}, {record(0x61), node(0x52)}, {record(0x61), node(0x51)}};
}
const std::string kDescriptorCache = R"([{"opaque_record_key":")" + kB + R"(","node_id":")" + kNode1 +
                                     R"("},{"opaque_record_key":")" + kA + R"(","node_id":")" + kNode2 +
                                     R"("},{"opaque_record_key":")" + kA + R"(","node_id":")" + kNode1 + "\"}]";

// --- golden texts ------------------------------------------------------------

TEST(StorageMetadataJson, GoldenValuesByteForByte) {
  EXPECT_EQ(storage_metadata_offline_writes_to_json(offline_writes()).value(), kOfflineWrites);
  EXPECT_EQ(storage_metadata_watch_manager_to_json(watch_manager()).value(), kWatchManager);
  EXPECT_EQ(storage_metadata_rehydration_to_json(rehydration()).value(), kRehydration);
  EXPECT_EQ(storage_metadata_descriptor_cache_to_json(descriptor_cache()).value(), kDescriptorCache);
  EXPECT_EQ(serialize_json(key_with_encryption()), kKeyWithEncryption);
  EXPECT_EQ(serialize_json(key_without_encryption()), kKeyWithoutEncryption);

  const auto offline = read_ok(storage_metadata_offline_writes_from_json(bytes_of(kOfflineWrites)));
  EXPECT_EQ(offline, offline_writes());
  ASSERT_EQ(offline.size(), 2u);
  EXPECT_EQ(offline.begin()->first, record(0x62));
  EXPECT_EQ(read_ok(storage_metadata_watch_manager_from_json(bytes_of(kWatchManager))), watch_manager());
  EXPECT_EQ(read_ok(storage_metadata_rehydration_from_json(bytes_of(kRehydration))), rehydration());
  EXPECT_EQ(read_ok(storage_metadata_descriptor_cache_from_json(bytes_of(kDescriptorCache))), descriptor_cache());
  // Each record key reads back to the key it was written from, with or
  // without its encryption key.
  EXPECT_EQ(read_json_text<PerNodeKey>(kKeyWithEncryption).value(), key_with_encryption());
  EXPECT_EQ(read_json_text<PerNodeKey>(kKeyWithoutEncryption).value(), key_without_encryption());
  EXPECT_NE(key_with_encryption(), (PerNodeKey{record_key(0x61), node(0x51)}));
}

TEST(StorageMetadataJson, ArrayFormsReadTheSame) {
  const std::string offline_arrays = "{\"" + kB + "\":[" + kSafe + ",[[3,3]],[]],\"" + kA + "\":[" + kUnsafe +
                                     ",[[5,5],[0,2]],[[1,1]]]}";
  EXPECT_EQ(read_ok(storage_metadata_offline_writes_from_json(bytes_of(offline_arrays))), offline_writes());

  const std::string full_state_array = "[18446744073709551615," + kSafe + ",\"" + kWatcher +
                                       R"(","1700000000000000",4294967295,")" + kRoute + "\"]";
  const std::string bare_state_array = "[7," + kUnsafe + R"(,null,"5",0,null])";
  const std::string watch_arrays = R"([[[[")" + kBareB + R"(",")" + kNode2 + "\"]," + bare_state_array + R"(],[[")" +
                                   kA + ":" + kEncryption + R"(",")" + kNode1 + "\"]," + full_state_array + "]]]";
  EXPECT_EQ(read_ok(storage_metadata_watch_manager_from_json(bytes_of(watch_arrays))), watch_manager());

  const std::string rehydration_arrays = "{\"" + kB + R"(":[[[7,7]],2],")" + kA +
                                         R"(":[[[0,3]],18446744073709551615]})";
  EXPECT_EQ(read_ok(storage_metadata_rehydration_from_json(bytes_of(rehydration_arrays))), rehydration());

  const std::string cache_arrays = R"([[")" + kB + R"(",")" + kNode1 + R"("],[")" + kA + R"(",")" + kNode2 +
                                   R"("],[")" + kA + R"(",")" + kNode1 + R"("]])";
  EXPECT_EQ(read_ok(storage_metadata_descriptor_cache_from_json(bytes_of(cache_arrays))), descriptor_cache());

  // Blanks around the value, members in another order and unknown members.
  const std::string spaced = " \n{ \"per_node_states\" : [ [ {\"node_id\":\"" + kNode2 + R"(","x":1,"record_key":")" +
                             kB + R"("}, {"count":0,"expiration":"5","safety_selection":)" + kUnsafe +
                             R"(,"watch_id":7,"y":[null]} ] ], "z":{} }  )" + "\t\n";
  OutboundWatchManagerPersisted one;
  one.per_node_states.emplace(key_without_encryption(), bare_state());
  EXPECT_EQ(read_ok(storage_metadata_watch_manager_from_json(bytes_of(spaced))), one);
}

TEST(StorageMetadataJson, RepeatedKeys) {
  // The same record with and without the kind prefix is one entry: the
  // later value at the later place.
  const std::string offline = "{\"" + kB + R"(":{"safety_selection":)" + kSafe + R"(,"subkeys":[[1,1]]},")" + kA +
                              R"(":{"safety_selection":)" + kUnsafe + R"(,"subkeys":[[0,2],[5,5]],)" +
                              R"("subkeys_in_flight":[[1,1]]},")" + kBareB + R"(":{"safety_selection":)" + kSafe +
                              R"(,"subkeys":[[3,3]]}})";
  const auto read = read_ok(storage_metadata_offline_writes_from_json(bytes_of(offline)));
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read.begin()->first, record(0x61));
  EXPECT_EQ(std::next(read.begin())->first, record(0x62));
  EXPECT_EQ(*read.find(record(0x62)), (OfflineSubkeyWrite{safe(), ranges({{3, 3}}), {}}));

  // Two per-node pairs of equal keys: the later state.
  const std::string watch = R"({"per_node_states":[[)" + kKeyWithoutEncryption + "," + kFullState + "],[" +
                            kKeyWithoutEncryption + "," + kBareState + "]]}";
  const auto states = read_ok(storage_metadata_watch_manager_from_json(bytes_of(watch))).per_node_states;
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states.at(key_without_encryption()), bare_state());

  const std::string rehydration = "{\"" + kBareB + R"(":[[[1,1]],9],")" + kB + R"(":[[[7,7]],2]})";
  const auto requests = read_ok(storage_metadata_rehydration_from_json(bytes_of(rehydration)));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests.at(record(0x62)), (RehydrationRequest{ranges({{7, 7}}), 2}));
}

// --- edge cases --------------------------------------------------------------

enum class Reader { Offline, Watch, Rehydration, Cache };

std::optional<std::string> read_error(Reader reader, const std::string& text) {
  const auto bytes = bytes_of(text);
  auto error_of = [](const auto& r) -> std::optional<std::string> {
    if (r) return std::nullopt;
    return r.error();
  };
  switch (reader) {
    case Reader::Offline: return error_of(storage_metadata_offline_writes_from_json(bytes));
    case Reader::Watch: return error_of(storage_metadata_watch_manager_from_json(bytes));
    case Reader::Rehydration: return error_of(storage_metadata_rehydration_from_json(bytes));
    case Reader::Cache: return error_of(storage_metadata_descriptor_cache_from_json(bytes));
  }
  return std::nullopt;
}

std::string watch_with_state(const std::string& state) {
  return R"({"per_node_states":[[)" + kKeyWithoutEncryption + "," + state + "]]}";
}
std::string watch_with_pair(const std::string& pair) { return R"({"per_node_states":[)" + pair + "]}"; }
std::string bare_state_with(const std::string& members) {
  return R"({"watch_id":7,"safety_selection":)" + kUnsafe + "," + members + "}";
}

TEST(StorageMetadataJson, EdgeCasesWithTheirTexts) {
  const struct {
    const char* what;
    Reader reader;
    std::string text;
    // Empty: the text reads.
    std::string error;
  } cases[] = {
      {"empty object", Reader::Offline, "{}", ""},
      {"null map", Reader::Offline, "null", "invalid type: null, expected a map"},
      {"offline writes as a list", Reader::Offline, "[]", "invalid type: sequence, expected a map"},
      {"in flight missing (object)", Reader::Offline,
       "{\"" + kA + R"(":{"safety_selection":)" + kUnsafe + R"(,"subkeys":[[1,1]]}})", ""},
      {"in flight missing (array)", Reader::Offline, "{\"" + kA + "\":[" + kUnsafe + ",[[1,1]]]}", ""},
      {"subkeys missing", Reader::Offline, "{\"" + kA + R"(":{"safety_selection":)" + kUnsafe + "}}",
       "missing field `subkeys`"},
      {"array of one", Reader::Offline, "{\"" + kA + "\":[" + kUnsafe + "]}",
       "invalid length 1, expected struct OfflineSubkeyWrite with 3 elements"},
      {"write as a number", Reader::Offline, "{\"" + kA + "\":5}",
       "invalid type: integer `5`, expected struct OfflineSubkeyWrite"},
      {"bad record key", Reader::Offline, R"({"LMK0:!!":{"safety_selection":)" + kUnsafe + R"(,"subkeys":[]}})",
       "Generic: failed to decode"},
      {"range of three", Reader::Offline,
       "{\"" + kA + R"(":{"safety_selection":)" + kUnsafe + R"(,"subkeys":[[1,2,3]]}})", "invalid length 3"},
      {"member twice", Reader::Offline,
       "{\"" + kA + R"(":{"subkeys":[],"safety_selection":)" + kUnsafe + R"(,"subkeys":[]}})",
       "duplicate field `subkeys`"},
      {"optional members missing", Reader::Watch, watch_with_state(bare_state_with(R"("expiration":"5","count":0)")),
       ""},
      {"state of four values", Reader::Watch, watch_with_state("[7," + kUnsafe + R"(,null,"5"])"),
       "invalid length 4, expected struct OutboundWatchPerNodeState with 6 elements"},
      {"expiration as a number", Reader::Watch, watch_with_state(bare_state_with(R"("expiration":5,"count":0)")),
       "invalid type: integer `5`, expected"},
      {"expiration +5", Reader::Watch, watch_with_state(bare_state_with(R"("expiration":"+5","count":0)")), ""},
      {"count beyond 32 bits", Reader::Watch,
       watch_with_state(bare_state_with(R"("expiration":"5","count":4294967296)")), "4294967296"},
      {"count at 32 bits", Reader::Watch, watch_with_state(bare_state_with(R"("expiration":"5","count":4294967295)")),
       ""},
      {"pair as an object", Reader::Watch,
       watch_with_pair(R"({"key":)" + kKeyWithoutEncryption + R"(,"value":)" + kBareState + "}"),
       "invalid type: map, expected a tuple of size 2"},
      {"pair of one", Reader::Watch, watch_with_pair("[" + kKeyWithoutEncryption + "]"),
       "invalid length 1, expected a tuple of size 2"},
      {"pair of three", Reader::Watch,
       watch_with_pair("[" + kKeyWithoutEncryption + "," + kBareState + "," + kBareState + "]"),
       "invalid length 3, expected a tuple of size 2"},
      {"states not a list", Reader::Watch, R"({"per_node_states":{}})", "invalid type: map, expected a sequence"},
      {"states missing", Reader::Watch, "{}", "missing field `per_node_states`"},
      {"key as a text", Reader::Watch, watch_with_pair("[\"" + kB + "\"," + kBareState + "]"),
       "expected struct PerNodeKey"},
      {"consensus count missing", Reader::Rehydration, "{\"" + kA + R"(":{"subkeys":[]}})",
       "missing field `consensus_count`"},
      {"rehydration as null", Reader::Rehydration, "null", "invalid type: null, expected a map"},
      {"empty cache", Reader::Cache, "[]", ""},
      {"cache not a list", Reader::Cache, "{}", "invalid type: map, expected a sequence"},
      {"extra member in a cache key", Reader::Cache,
       R"([{"opaque_record_key":")" + kA + R"(","extra":[1,2],"node_id":")" + kNode1 + "\"}]", ""},
      {"cache key without node", Reader::Cache, R"([{"opaque_record_key":")" + kA + "\"}]", "missing field `node_id`"},
      {"two values in a row", Reader::Offline, "{} {}", "trailing characters at line 1 column 4"},
      {"two lists in a row", Reader::Cache, "[][]", "trailing characters"},
      {"not JSON", Reader::Rehydration, "{\"" + kA + "\":", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto error = read_error(c.reader, c.text);
    if (c.error.empty()) {
      EXPECT_EQ(error, std::nullopt) << *error;
    } else {
      ASSERT_TRUE(error.has_value());
      EXPECT_THAT(*error, HasSubstr(c.error));
      EXPECT_THAT(*error, HasSubstr(" at line "));
    }
  }
}

TEST(StorageMetadataJson, DefaultsAreWrittenBackInFull) {
  // A missing in-flight set reads empty and is written back as [].
  const std::string without = "{\"" + kA + "\":[" + kUnsafe + ",[[1,1]]]}";
  const auto offline = read_ok(storage_metadata_offline_writes_from_json(bytes_of(without)));
  EXPECT_TRUE(offline.find(record(0x61))->subkeys_in_flight.empty());
  EXPECT_EQ(serialize_json(offline),
            "{\"" + kA + R"(":{"safety_selection":)" + kUnsafe + R"(,"subkeys":[[1,1]],"subkeys_in_flight":[]}})");

  // Missing and null optional members read the same and are written as null.
  const auto missing = read_ok(storage_metadata_watch_manager_from_json(
      bytes_of(watch_with_state(bare_state_with(R"("expiration":"+5","count":0)")))));
  EXPECT_EQ(missing, read_ok(storage_metadata_watch_manager_from_json(bytes_of(watch_with_state(kBareState)))));
  EXPECT_EQ(serialize_json(missing), watch_with_state(kBareState));

  // Empty values, and what the empty texts read as.
  EXPECT_TRUE(read_ok(storage_metadata_offline_writes_from_json(bytes_of("{}"))).empty());
  EXPECT_TRUE(read_ok(storage_metadata_rehydration_from_json(bytes_of(" {} "))).empty());
  EXPECT_TRUE(read_ok(storage_metadata_descriptor_cache_from_json(bytes_of("[]"))).empty());
  EXPECT_EQ(storage_metadata_offline_writes_to_json({}).value(), "{}");
  EXPECT_EQ(storage_metadata_watch_manager_to_json({}).value(), R"({"per_node_states":[]})");
  EXPECT_EQ(storage_metadata_rehydration_to_json({}).value(), "{}");
  EXPECT_EQ(storage_metadata_descriptor_cache_to_json({}).value(), "[]");
  EXPECT_TRUE(
      read_ok(storage_metadata_watch_manager_from_json(bytes_of(R"({"per_node_states":[]})"))).per_node_states.empty());
}

TEST(StorageMetadataJson, KeyNamesInSaveOrder) {
  EXPECT_EQ(kStorageMetadataKeys, (std::array<std::string_view, 4>{"offline_subkey_writes", "outbound_watch_manager",
                                                                   "rehydration_requests", "descriptor_cache"}));
}

TEST(StorageMetadataJson, WatcherSecretMaskedInDebugTexts) {
  const std::string secret = "MjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjI";
  EXPECT_THAT(serialize_json(full_state()), HasSubstr(secret));
  EXPECT_THAT(full_state().debug_text(), Not(HasSubstr(secret)));
  EXPECT_THAT(full_state().debug_text(), HasSubstr("MTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTE"));
  EXPECT_THAT(watch_manager().debug_text(), Not(HasSubstr(secret)));
  // The record key's encryption key is masked too.
  EXPECT_THAT(key_with_encryption().debug_text(), Not(HasSubstr(kEncryption)));
}

TEST(OfflineSubkeyWriteMap, KeepsInsertionOrder) {
  OfflineSubkeyWriteMap m = offline_writes();
  const OfflineSubkeyWrite later{unsafe(), ranges({{9, 9}}), {}};
  // Replacing keeps the place; insert_at_end moves the key.
  EXPECT_FALSE(m.insert_or_assign(record(0x62), later));
  EXPECT_EQ(m.begin()->first, record(0x62));
  m.insert_at_end(record(0x62), later);
  EXPECT_EQ(m.begin()->first, record(0x61));
  EXPECT_EQ(*m.find(record(0x62)), later);

  // A copy has its own index.
  OfflineSubkeyWriteMap copy = m;
  m.clear();
  EXPECT_TRUE(copy.erase(record(0x61)));
  EXPECT_FALSE(copy.erase(record(0x61)));
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy.find(record(0x61)), nullptr);
  EXPECT_EQ(*copy.find(record(0x62)), later);
  EXPECT_TRUE(copy.insert_or_assign(record(0x61), later));
  EXPECT_EQ(std::next(copy.begin())->first, record(0x61));
  EXPECT_NE(copy, offline_writes());
}

}  // namespace
}  // namespace lumerk
