// The portable identity state and its eleven rows: the golden texts, one
// table of reader rules run over all twelve records from their codec
// tables, the values each member kind takes, the defaults, and seeded
// random round trips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "lumerk_tools/testing/test_support.h"
#include "src/secure_service/formats/portable/portable_identity_state.h"
#include "src/secure_service/formats/portable/tests/portable_test_support.h"

namespace messenger {
namespace portable_test {

using portable_testing::for_each_member;
using portable_testing::IsOptional;
using portable_testing::sample_record;

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

template <class R>
codec::ReadResult<R> read_as(std::string_view text) {
  if constexpr (std::is_same_v<R, PortableIdentityState>)
    return parse_portable_identity_state(bytes_of(text));
  else
    return codec::read_record_text<R>(text);
}

template <class R>
std::string write_as(const R& r) {
  if constexpr (std::is_same_v<R, PortableIdentityState>) {
    std::string out;
    EXPECT_TRUE(write_portable_identity_state(r, out));
    return out;
  } else {
    return codec::write_record(r).value();
  }
}

std::string read_file(const std::string& name) {
  std::ifstream in(lumerk::testing::source_dir() / "src/secure_service/formats/portable/tests/data" / name,
                   std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A member of an object text: its key and its value's JSON text.
using Members = std::vector<std::pair<std::string, std::string>>;

Members members_of(const std::string& object_text) {
  Members out;
  const auto parsed = nlohmann::ordered_json::parse(object_text);
  for (const auto& [key, value] : parsed.items()) out.emplace_back(key, value.dump());
  return out;
}

std::string object_of(const Members& members) {
  std::string out = "{";
  for (const auto& [key, value] : members) out += (out.size() > 1 ? ",\"" : "\"") + key + "\":" + value;
  return out + "}";
}

std::string array_of(const Members& members) {
  std::string out = "[";
  for (const auto& [key, value] : members) out += (out.size() > 1 ? "," : "") + value;
  return out + "]";
}

// The value the record written again gives its member `key`.
template <class R>
std::string rewritten(const R& r, const std::string& key) {
  for (const auto& [k, v] : members_of(write_as(r)))
    if (k == key) return v;
  return "(missing)";
}

bool mentions(const codec::ReadError& e, const std::string& what) { return e.text.find(what) != std::string::npos; }

// ---------------------------------------------------------------------------
// Golden texts.

PortableIdentityState golden_state() {
  PortableIdentityState s;
  s.v = 1;
  s.user_id = -42;
  s.username = "Zo\xC3\xAB \xE5\xB0\x8F\xE6\x98\x8E";
  s.status = "away";
  s.away_message = "Back at 5 \xF0\x9F\x98\x80";
  s.settings_json = R"({"theme":"dark","note":"say \"hi\"","path":"C:\\Users\\zoe"})";
  s.fingerprint = "0A1B-2C3D-4E5F-6071-8293";
  s.identity_secret = "ERERERERERERERERERERERERERERERERERERERERERE=";
  s.storage_key = "IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI=";
  s.identity_directory_record_key = "LMK0:u6m2CrrsdjaI5eq_Mk3Y4xJzEUL8wJp3bOgbHn5xfPs";
  s.identity_directory_owner_keypair =
      "LMK0:u6m2CrrsdjaI5eq_Mk3Y4xJzEUL8wJp3bOgbHn5xfPs:ZmFrZV9zZWNyZXRfb2ZfdGhlX3Rlc3Rfb25seV94eXo";
  s.contacts = {{7, "Bj\xC3\xB6rn", "MzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzM=", 0, 1, "", "Buddies",
                 "2026-03-01T10:00:00Z", "2026-03-02T10:00:00Z"},
                {-9, "Mei", "RERERERERERERERERERERERERERERERERERERERERERE=", 1, 0, "Aunt \"M\"", "Family",
                 "2026-03-03T10:00:00Z", "2026-03-04T10:00:00Z"}};
  s.contact_requests = {
      {8, "outgoing", "0f8fad5b-d9cb-469f-a165-70867728950e", "Ana", "VVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVU=",
       "LMK0:Fq8yS8Ee2Vw3f4g5h6j7k8l9m0n1o2p3q4r5s6t7u8v", "pending", "2026-03-05T10:00:00Z", "2026-03-05T10:00:00Z",
       "2026-03-05T10:00:01Z", "2026-03-05T10:05:00Z", "Peer route is not available"},
      {9, "incoming", "7c9e6679-7425-40de-944b-e07fc1f90ae7", "Ben", "ZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmY=", "",
       "accepted", "2026-03-06T10:00:00Z", "2026-03-06T11:00:00Z", std::nullopt, std::nullopt, std::nullopt}};
  s.blocked_identities = {{66, "spam\\bot", "d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3c=", "2026-03-07T10:00:00Z",
                           "2026-03-07T10:00:00Z"}};
  s.peers = {{7, "Bj\xC3\xB6rn", "MzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzM=", 1, "2026-03-01T10:00:00Z",
              "2026-03-02T10:00:00Z"}};
  s.peer_rendezvous = {{7, "dev-1", "Desk", "LMK0:A0b1C2d3E4f5G6h7I8j9K0l1M2n3O4p5Q6r7S8t9U0v", "1.0.9",
                        "2026-03-08T09:00:00Z", "2026-03-01T10:00:00Z", "2026-03-08T09:00:00Z"},
                       {7, "dev-2", "", "LMK0:Z9y8X7w6V5u4T3s2R1q0P9o8N7m6L5k4J3i2H1g0F9e", "", std::nullopt,
                        "2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z"}};
  s.peer_identity_records = {{7, "LMK0:b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8S9t0U1v2W", "2026-03-02T10:00:00Z"}};
  s.groups = {
      {5, "Book club \xF0\x9F\x93\x9A", -42, "owner", "LMK0:c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R8s9T0u1V2w3X", 3, 0, 0, 1,
       "2026-03-01T12:00:00Z", "2026-03-08T12:00:00Z", "2026-03-08T12:00:00Z"},
      {6, "Old team", 7, "member", "", 1, 1, 1, 0, "2026-02-01T12:00:00Z", "2026-02-02T12:00:00Z", std::nullopt}};
  s.group_members = {
      {5, -42, "Zo\xC3\xAB \xE5\xB0\x8F\xE6\x98\x8E", "IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI=", "owner", 1,
       "2026-03-01T12:00:00Z"},
      {5, 7, "Bj\xC3\xB6rn", "MzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzM=", "member", 0, "2026-03-08T12:00:00Z"}};
  s.messages = {{"w-1", "dm", 7, -42, "Zo\xC3\xAB", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcY",
                 "q83vASNFZ4k=", "2026-03-08T08:00:00Z", 1, "2026-03-08T08:01:00Z"},
                {"w-2", "group", 5, 7, "Bj\xC3\xB6rn", "GBcWFRQTEhEQDw4NDAsKCQgHBgUEAwIB",
                 "3q2+7w==", "2026-03-08T08:02:00Z", 0, std::nullopt}};
  s.receipts = {{"w-1", 7, "2026-03-08T08:00:05Z", "2026-03-08T08:01:00Z", 1, std::nullopt, 0, 1, std::nullopt},
                {"w-1", 9, std::nullopt, std::nullopt, 4, "2026-03-08T09:00:00Z", 1, 0, "Peer is offline"}};
  s.group_credentials = {
      {5, "LMK0:c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R8s9T0u1V2w3X",
       "LMK0:d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8S9t0U1v2W3x4Y:e5F6g7H8i9J0k1L2m3N4o5P6q7R8s9T0u1V2w3X4y5Z"}};
  return s;
}

PortableIdentityState bare_state() {
  PortableIdentityState s;
  s.v = 1;
  s.user_id = 3;
  s.username = "Solo";
  s.status = "online";
  s.settings_json = "{}";
  s.fingerprint = "AAAA-BBBB-CCCC-DDDD-EEEE";
  s.identity_secret = "ERERERERERERERERERERERERERERERERERERERERERE=";
  return s;
}

TEST(PortableIdentityState, GoldenTextsWrittenByteEqualAndReadBack) {
  for (const auto& [name, state] :
       {std::pair{"state_full.json", golden_state()}, std::pair{"state_bare.json", bare_state()}}) {
    SCOPED_TRACE(name);
    std::string golden = read_file(name);
    ASSERT_FALSE(golden.empty());
    // The file ends in a line feed, which the reader takes as white space.
    std::string written = "prefix";
    ASSERT_TRUE(write_portable_identity_state(state, written));
    EXPECT_EQ(written, "prefix" + golden.substr(0, golden.size() - 1));
    auto back = parse_portable_identity_state(bytes_of(golden));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, state);
  }
  // The settings stay one string, not an object.
  EXPECT_EQ(rewritten(golden_state(), "settingsJson"),
            R"("{\"theme\":\"dark\",\"note\":\"say \\\"hi\\\"\",\"path\":\"C:\\\\Users\\\\zoe\"}")");
}

TEST(PortableIdentityState, WriterFailsOnlyOnTextThatIsNotUtf8) {
  PortableIdentityState s = bare_state();
  s.groups = {sample_record<PortableGroup>()};
  s.groups[0].name = "\xC3";
  std::string out = "kept";
  EXPECT_FALSE(write_portable_identity_state(s, out));
  EXPECT_EQ(out, "kept");
}

// ---------------------------------------------------------------------------
// The reader's rules, the same for all twelve records.

template <class R>
class PortableRecordRules : public ::testing::Test {};

using AllRecords =
    ::testing::Types<PortableIdentityState, PortableContact, PortableContactRequest, PortableBlockedIdentity,
                     PortablePeer, PortablePeerRendezvous, PortablePeerIdentityRecord, PortableGroup,
                     PortableGroupMember, PortableMessage, PortableReceipt, PortableGroupCredential>;
TYPED_TEST_SUITE(PortableRecordRules, AllRecords);

struct MemberInfo {
  std::string key;
  codec::Presence presence;
};

template <class R>
std::vector<MemberInfo> infos() {
  std::vector<MemberInfo> out;
  for_each_member<R>([&](const auto& m) { out.push_back({std::string(m.key), m.presence}); });
  return out;
}

std::string other_case(std::string key) {
  key[0] =
      static_cast<char>(std::isupper(static_cast<unsigned char>(key[0])) ? std::tolower(key[0]) : std::toupper(key[0]));
  return key;
}

TYPED_TEST(PortableRecordRules, ObjectAndArrayForms) {
  using R = TypeParam;
  const R sample = sample_record<R>();
  const std::string text = write_as(sample);
  const Members members = members_of(text);
  const std::vector<MemberInfo> table = infos<R>();
  ASSERT_EQ(members.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(members[i].first, table[i].key) << "written in table order";
  EXPECT_EQ(object_of(members), text) << "compact";

  enum class Outcome { Reads, Fails };
  struct Case {
    std::string label;
    std::string input;
    Outcome outcome;
    std::string named;  // a text the error must hold
  };
  std::vector<Case> cases;
  const auto without = [&](std::initializer_list<std::size_t> drop) {
    Members m;
    for (std::size_t i = 0; i < members.size(); ++i)
      if (std::find(drop.begin(), drop.end(), i) == drop.end()) m.push_back(members[i]);
    return m;
  };
  const auto with_extra = [&](std::size_t at, std::pair<std::string, std::string> extra) {
    Members m = members;
    m.insert(m.begin() + static_cast<std::ptrdiff_t>(at), std::move(extra));
    return m;
  };

  Members reversed(members.rbegin(), members.rend());
  cases.push_back({"keys reversed", object_of(reversed), Outcome::Reads, ""});
  cases.push_back({"white space between tokens", " \n{ " + object_of(members).substr(1, text.size() - 2) + " }\t",
                   Outcome::Reads, ""});
  const std::string nested = R"({"a":[1,{"b":[[],{}]},"x"],"c":{"d":null}})";
  for (std::size_t at : {std::size_t{0}, members.size() / 2, members.size()})
    cases.push_back({"unknown key with nested values at " + std::to_string(at),
                     object_of(with_extra(at, {"zzUnknown", nested})), Outcome::Reads, ""});
  cases.push_back(
      {"unknown key twice", object_of(with_extra(0, {"x", "[]"})).insert(1, R"("x":{},)"), Outcome::Reads, ""});
  cases.push_back({"full array", array_of(members), Outcome::Reads, ""});
  cases.push_back(
      {"array one value short", array_of(without({members.size() - 1})), Outcome::Fails, "array form too short"});
  cases.push_back(
      {"array one value extra", array_of(with_extra(members.size(), {"", "1"})), Outcome::Fails, "more elements"});
  cases.push_back({"empty array", "[]", Outcome::Fails, "array form too short"});
  for (const char* other : {R"("text")", "17", "null", "true"})
    cases.push_back(
        {std::string("a ") + other + " for the record", other, Outcome::Fails, "expected an object or an array"});
  cases.push_back({"a second document", text + " " + text, Outcome::Fails, "trailing"});

  std::optional<std::size_t> first_required, last_required;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& [key, presence] = table[i];
    const bool required = presence == codec::Presence::Required;
    if (required) {
      if (!first_required) first_required = i;
      last_required = i;
      cases.push_back({"missing " + key, object_of(without({i})), Outcome::Fails, "missing member \"" + key + "\""});
    } else {
      cases.push_back({"missing optional " + key, object_of(without({i})), Outcome::Reads, ""});
    }
    Members recased = members;
    recased[i].first = other_case(key);
    cases.push_back({"other case of " + key, object_of(recased), required ? Outcome::Fails : Outcome::Reads,
                     required ? "missing member \"" + key + "\"" : ""});
    const std::string repeat = "repeated key \"" + key + "\"";
    cases.push_back({"repeated " + key, object_of(with_extra(members.size(), members[i])), Outcome::Fails, repeat});
    const std::string other_type = members[i].second[0] == '"' ? "1" : R"("x")";
    cases.push_back({"repeated " + key + " with another type", object_of(with_extra(members.size(), {key, other_type})),
                     Outcome::Fails, repeat});
    if (presence == codec::Presence::Nullable)
      cases.push_back(
          {"repeated " + key + " after null", object_of(with_extra(0, {key, "null"})), Outcome::Fails, repeat});
  }
  if (first_required != last_required)
    cases.push_back({"two missing", object_of(without({*first_required, *last_required})), Outcome::Fails,
                     "missing member \"" + table[*first_required].key + "\""});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + ": " + c.input.substr(0, 300));
    auto r = read_as<R>(c.input);
    if (c.outcome == Outcome::Reads) {
      ASSERT_TRUE(r) << r.error().to_string();
      if (c.label.find("missing optional") == std::string::npos && c.label.find("other case") == std::string::npos)
        EXPECT_EQ(*r, sample);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(mentions(r.error(), c.named)) << r.error().to_string();
    }
  }
}

// What each member kind takes and refuses, tried on every member of every
// record: `accepted` pairs hold the value given and the value written back.
TYPED_TEST(PortableRecordRules, ValuesByMemberKind) {
  using R = TypeParam;
  const R sample = sample_record<R>();
  const Members members = members_of(write_as(sample));
  std::size_t index = 0;
  for_each_member<R>([&](const auto& m) {
    using F = std::remove_cvref_t<decltype(sample.*m.field)>;
    const std::size_t i = index++;
    const std::string key(m.key);
    std::vector<std::string> refused;
    std::vector<std::pair<std::string, std::string>> accepted;
    if constexpr (std::is_same_v<F, uint8_t>) {
      refused = {"256", "-1", "1.0", "1e0", R"("1")", "true", "null"};
      accepted = {{"2", "2"}, {"0", "0"}, {"255", "255"}};
    } else if constexpr (std::is_integral_v<F>) {
      refused = {"1.0", "1e3", R"("1")", "true", "false", "null", "9223372036854775808", "-9223372036854775809",
                 "[]",  "{}"};
      accepted = {{"-9223372036854775808", "-9223372036854775808"},
                  {"9223372036854775807", "9223372036854775807"},
                  {"-3", "-3"},
                  {"2", "2"}};
    } else if constexpr (std::is_same_v<F, std::string>) {
      refused = {"null", "1", "true", "[]", "{}"};
      accepted = {{R"("")", R"("")"}, {R"(" \u00e9\n\"x\" ")", "\" \xC3\xA9\\n\\\"x\\\" \""}};
    } else if constexpr (IsOptional<F>::value) {
      refused = {"1", "true", "[]", "{}"};
      accepted = {{"null", "null"}, {R"("")", R"("")"}, {R"(" x ")", R"(" x ")"}};
    } else {
      refused = {"null", R"("x")", "{}", "1", "[1]", R"(["x"])", "[null]", "[{}]", "[[]]"};
      accepted = {{"[]", "[]"}, {" [ ] ", "[]"}};
    }
    for (const auto& value : refused) {
      Members changed = members;
      changed[i].second = value;
      for (const std::string& input : {object_of(changed), array_of(changed)}) {
        auto r = read_as<R>(input);
        EXPECT_FALSE(r) << key << " = " << value << " in " << input.substr(0, 80);
        if (!r) EXPECT_TRUE(mentions(r.error(), "member \"" + key + "\"")) << r.error().to_string();
      }
    }
    for (const auto& [value, written] : accepted) {
      Members changed = members;
      changed[i].second = value;
      for (const std::string& input : {object_of(changed), array_of(changed)}) {
        auto r = read_as<R>(input);
        ASSERT_TRUE(r) << key << " = " << value << ": " << r.error().to_string();
        EXPECT_EQ(rewritten(*r, key), written) << key << " = " << value;
      }
    }
  });
}

// ---------------------------------------------------------------------------
// Defaults and the state's own cases.

TEST(PortableRows, ContactDefaultsApplyToMissingKeysOnly) {
  Members contact = members_of(write_as(sample_record<PortableContact>()));
  Members bare;
  for (const auto& kv : contact)
    if (kv.first != "alias" && kv.first != "category") bare.push_back(kv);
  auto r = codec::read_record_text<PortableContact>(object_of(bare));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->alias, "");
  EXPECT_EQ(r->category, "Buddies");
  EXPECT_EQ(rewritten(*r, "alias"), R"("")");
  EXPECT_EQ(rewritten(*r, "category"), R"("Buddies")");
  // The array form holds every value: five values end before addedAt.
  auto five = codec::read_record_text<PortableContact>(R"([1,"u","k",0,0])");
  ASSERT_FALSE(five);
  EXPECT_TRUE(mentions(five.error(), "no value at position 7")) << five.error().to_string();
  auto seven = codec::read_record_text<PortableContact>(R"([1,"u","k",0,0,"","c"])");
  EXPECT_FALSE(seven);
  auto request = codec::read_record_text<PortableContactRequest>(R"([1,"d","r","u","k","i","s","c","u"])");
  ASSERT_FALSE(request);
  EXPECT_TRUE(mentions(request.error(), "no value at position 9")) << request.error().to_string();
}

TEST(PortableIdentityState, DefaultsAndOptionalTexts) {
  const Members full = members_of(write_as(golden_state()));
  const auto changed = [&](const std::string& key, std::optional<std::string> value) {
    Members m;
    for (const auto& kv : full) {
      if (kv.first != key)
        m.push_back(kv);
      else if (value)
        m.emplace_back(key, *value);
    }
    return object_of(m);
  };
  for (const char* list : {"contactRequests", "blockedIdentities"}) {
    auto r = parse_portable_identity_state(bytes_of(changed(list, std::nullopt)));
    ASSERT_TRUE(r) << list;
    EXPECT_EQ(rewritten(*r, list), "[]");
    auto null_list = parse_portable_identity_state(bytes_of(changed(list, "null")));
    ASSERT_FALSE(null_list) << list;
    EXPECT_TRUE(mentions(null_list.error(), list));
  }
  for (const char* key : {"storageKey", "identityDirectoryRecordKey", "identityDirectoryOwnerKeypair"}) {
    SCOPED_TRACE(key);
    const std::vector<std::pair<std::optional<std::string>, std::string>> values = {
        {std::nullopt, "null"}, {"null", "null"}, {R"("")", R"("")"}};
    for (const auto& [value, expected] : values) {
      auto r = parse_portable_identity_state(bytes_of(changed(key, value)));
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(rewritten(*r, key), expected);
    }
  }
  auto empty_key = parse_portable_identity_state(bytes_of(changed("storageKey", R"("")")));
  ASSERT_TRUE(empty_key);
  EXPECT_EQ(empty_key->storage_key, std::optional<std::string>(""));

  // Short arrays: contactRequests and blockedIdentities would default, but
  // the lists after them are required.
  for (const auto& [count, position] : {std::pair{12u, 14u}, std::pair{14u, 14u}, std::pair{21u, 21u}}) {
    Members m(full.begin(), full.begin() + count);
    auto r = parse_portable_identity_state(bytes_of(array_of(m)));
    ASSERT_FALSE(r) << count;
    EXPECT_TRUE(mentions(r.error(), "no value at position " + std::to_string(position))) << r.error().to_string();
  }
}

TEST(PortableIdentityState, AFaultyFifthMessageFailsTheWholeState) {
  PortableIdentityState s = golden_state();
  s.messages.clear();
  for (int i = 0; i < 6; ++i) {
    PortableMessage m = golden_state().messages[0];
    m.wire_id = "w-" + std::to_string(i);
    s.messages.push_back(m);
  }
  const std::string text = write_as(s);
  ASSERT_TRUE(parse_portable_identity_state(bytes_of(text)));
  const std::string fifth = "\"wireId\":\"w-4\"";
  const std::size_t at = text.find("\"isSelf\":1", text.find(fifth));
  ASSERT_NE(at, std::string::npos);
  for (const std::string& bad : {std::string("\"isSelf\":true"), std::string("\"isSelf\":\"1\"")}) {
    std::string broken = text;
    broken.replace(at, 10, bad);
    auto r = parse_portable_identity_state(bytes_of(broken));
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(mentions(r.error(), "member \"messages\": member \"isSelf\"")) << r.error().to_string();
  }
}

TEST(PortableIdentityState, ReadsAtACursorAndLeavesItBehind) {
  const std::string state = write_as(golden_state());
  const std::string input = "[ " + state + " , 7]";
  codec::JsonCursor in(input);
  ASSERT_TRUE(in.consume('['));
  auto r = deserialize_portable_identity_state(in, 2);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, golden_state());
  EXPECT_TRUE(in.consume(','));
  // The input must hold a value: the end fails.
  codec::JsonCursor end("  ");
  EXPECT_FALSE(deserialize_portable_identity_state(end));
  // A document that is not UTF-8 fails before it is read.
  EXPECT_FALSE(parse_portable_identity_state(bytes_of("{\"v\":1,\"username\":\"\xC3\x28\"}")));
}

TEST(PortableIdentityState, SeededRandomStatesRoundTrip) {
  for (uint64_t seed = 1; seed <= 120; ++seed) {
    std::mt19937_64 rng(seed);
    const PortableIdentityState s = portable_testing::random_record<PortableIdentityState>(rng, seed % 20 == 0);
    const std::string text = write_as(s);
    auto back = parse_portable_identity_state(bytes_of(text));
    ASSERT_TRUE(back) << "seed " << seed << ": " << back.error().to_string();
    ASSERT_EQ(*back, s) << "seed " << seed;
    ASSERT_EQ(write_as(*back), text) << "seed " << seed;
    // The array form of the same state reads equal too.
    auto array = parse_portable_identity_state(bytes_of(array_of(members_of(text))));
    ASSERT_TRUE(array) << "seed " << seed << ": " << array.error().to_string();
    ASSERT_EQ(*array, s) << "seed " << seed;
  }
}

}  // namespace portable_test
}  // namespace messenger
