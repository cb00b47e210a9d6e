// Bootstrap record texts of both versions: what they parse into, their
// errors with the exact texts, signatures, merging, and batches in which
// one bad text no longer spoils the others. Host names resolve through a
// double, so nothing here asks DNS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/typed_keys/base64url.h"
#include "lumerk_core/core_types/typed_key_text.h"
#include "lumerk_core/network_manager/bootstrap/bootstrap_record.h"
#include "lumerk_core/network_manager/bootstrap/testing/bootstrap_record_signer.h"
#include "lumerk_tools/log.h"

namespace lumerk::bootstrap_record_test {
namespace {

using testing::BootstrapRecordSigner;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::V1RecordFields;

SocketAddress sa(const std::string& text) { return SocketAddress::parse(text).value(); }
DialInfoDetail direct(DialInfo d) { return DialInfoDetail{DialInfoClass::Direct, std::move(d)}; }

// "h" stands for 10.0.0.7; every other name resolves to nothing.
std::optional<std::vector<SocketAddress>> h_only(std::string_view host_port) {
  const auto colon = host_port.rfind(':');
  if (host_port.substr(0, colon) != "h") return std::nullopt;
  return std::vector<SocketAddress>{sa("10.0.0.7:" + std::string(host_port.substr(colon + 1)))};
}

std::string bare_key(std::size_t length, uint8_t fill) { return display_base64url(std::vector<uint8_t>(length, fill)); }

class BootstrapRecordTest : public ::testing::Test {
 protected:
  ~BootstrapRecordTest() override { registry->release_all(); }

  Result<std::optional<BootstrapRecord>, ErrorReport> v0(std::string_view text) const {
    return BootstrapRecord::from_txt_v0(converter, text);
  }
  Result<std::optional<BootstrapRecord>, ErrorReport> v1(std::string_view text,
                                                         const std::vector<PublicKey>& keys = {}) const {
    return BootstrapRecord::from_txt_v1(converter, text, keys, crypto.get());
  }

  StandardDialInfoConverter converter{ResolverConfig{}, HostResolver(&h_only)};
  ComponentDirectoryHandle registry = std::make_shared<ComponentDirectory>();
  std::shared_ptr<Crypto> crypto = Crypto::create_registered(registry);
  const std::string key = bare_key(32, 7);
  const PublicKey typed_key = PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 7)));
};

TEST_F(BootstrapRecordTest, Version0Records) {
  const BootstrapRecord expected =
      BootstrapRecord::create(PublicKeyGroup::typed_group_from_value(typed_key), {{'E', 'N', 'V', '0'}},
                              {direct(DialInfo::udp(sa("10.0.0.7:5150")))}, std::nullopt, {});
  // Entries are trimmed and a repeated envelope version kept once.
  for (const std::string& text : {"0|0|" + key + "|h|U5150", "  0 | ENV0 , 0 |" + key + " | h |U5150 "}) {
    SCOPED_TRACE(text);
    auto parsed = v0(text);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    ASSERT_TRUE(parsed->has_value());
    EXPECT_EQ(**parsed, expected);
  }
  EXPECT_EQ(expected.debug_text(),
            "BootstrapRecord { public_keys: [LMK0:" + key +
                "], envelope_support: [ENV0], dial_info_details: [Direct:udp|10.0.0.7:5150], timestamp_secs: None, "
                "extra: [] }");

  // Texts of the other version, and dial info that resolves nowhere.
  for (const std::string& text :
       {"1|0|" + key + "|h|U5150|1|sig", "+1|0|" + key + "|h|U5150", "0|0|" + key + "|nowhere|U5150,X1"}) {
    auto parsed = v0(text);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_FALSE(parsed->has_value()) << text;
  }
}

TEST_F(BootstrapRecordTest, Version0Errors) {
  const std::string decode_error = decode_base64url("LMK0:").error().to_string();
  auto wrapped = [](std::string fields, std::string inner) {
    return "couldn't process v0 bootstrap records from " + fields + ": " + inner;
  };
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"x|0|" + key + "|h|U5150",
       "invalid txt_version specified in bootstrap node txt record: invalid digit found in string"},
      {"300|0|" + key + "|h|U5150",
       "invalid txt_version specified in bootstrap node txt record: number too large to fit in target type"},
      {"|0|" + key + "|h|U5150",
       "invalid txt_version specified in bootstrap node txt record: cannot parse integer from empty string"},
      {"0|0|" + key + "|h|U5150| six ", wrapped("[\"0\", \"0\", \"" + key + "\", \"h\", \"U5150\", \"six\"]",
                                                "invalid number of fields in bootstrap v0 txt record")},
      {"0|ENV|" + key + "|h|U5150",
       wrapped("[\"0\", \"ENV\", \"" + key + "\", \"h\", \"U5150\"]",
               "invalid envelope version length specified in bootstrap v0 node txt record: ENV")},
      {"0||" + key + "|h|U5150",
       wrapped("[\"0\", \"\", \"" + key + "\", \"h\", \"U5150\"]",
               "invalid envelope version length specified in bootstrap v0 node txt record: ")},
      // Five bytes ending in ":" are no typed key: read as bare base64url.
      {"0|0|LMK0:|h|U5150", wrapped("[\"0\", \"0\", \"LMK0:\", \"h\", \"U5150\"]",
                                    "Invalid public key in bootstrap node record LMK0:: " + decode_error)},
      // A LMK0 key must be 32 bytes: 31 would stand for a hashed node id.
      {"0|0|" + bare_key(31, 1) + "|h|U5150", wrapped("[\"0\", \"0\", \"" + bare_key(31, 1) + "\", \"h\", \"U5150\"]",
                                                      "Invalid public key in bootstrap node record " + bare_key(31, 1) +
                                                          ": a LMK0 key is 32 bytes long, not 31")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = v0(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().to_string(), c.error);
  }
}

TEST_F(BootstrapRecordTest, Version1SignaturesAndFields) {
  const BootstrapRecordSigner first(*crypto), second(*crypto), stranger(*crypto);
  const std::vector<PublicKey> keys{first.public_key(), second.public_key()};
  const V1RecordFields fields{"0,ENV1",  "LMK0:" + key + ",ABCD:" + bare_key(5, 2), "h", "U5150,T5151", "42",
                              {"a", "b"}};

  // Signed by the second key over the text up to its last "|".
  const std::string text = second.record(fields);
  auto parsed = v1(text, keys);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  ASSERT_TRUE(parsed->has_value());
  const BootstrapRecord& record = **parsed;
  EXPECT_EQ(record.public_keys().size(), 2u);
  EXPECT_THAT(record.envelope_support(),
              ElementsAre(EnvelopeVersion{'E', 'N', 'V', '0'}, EnvelopeVersion{'E', 'N', 'V', '1'}));
  EXPECT_THAT(record.dial_info_details(),
              ElementsAre(direct(DialInfo::udp(sa("10.0.0.7:5150"))), direct(DialInfo::tcp(sa("10.0.0.7:5151")))));
  EXPECT_EQ(record.timestamp_secs(), 42u);
  EXPECT_THAT(record.extra(), ElementsAre("a", "b"));

  // One blank more and the signed bytes differ.
  auto spaced = v1(text + " ", keys);
  ASSERT_FALSE(spaced);
  EXPECT_THAT(spaced.error().to_string(), ::testing::StartsWith("couldn't process v1 bootstrap records from ["));
  EXPECT_THAT(spaced.error().to_string(),
              ::testing::EndsWith("]: bootstrap record did not have valid signature: " + text + " "));
  EXPECT_FALSE(v1(stranger.record(fields), keys));

  // Without keys any well-formed signature does.
  auto unverified = v1(stranger.sign(v1_record_body(fields)), {});
  ASSERT_TRUE(unverified) << unverified.error().to_string();
  EXPECT_TRUE(unverified->has_value());
  auto malformed = v1(v1_record_body(fields) + "%%%");
  ASSERT_FALSE(malformed);
  EXPECT_THAT(malformed.error().to_string(), ::testing::EndsWith(": invalid signature for bootstrap v1 record"));

  // Too few fields; a version-0 text is none of this parser's.
  EXPECT_THAT(v1("1|0|" + key + "|h|U5150|sig").error().to_string(),
              ::testing::EndsWith(": invalid number of fields in bootstrap v1 txt record"));
  ASSERT_TRUE(v1("0|0|" + key + "|h|U5150"));
  EXPECT_FALSE(v1("0|0|" + key + "|h|U5150")->has_value());

  // A timestamp that does not read: an error only when there is dial info.
  V1RecordFields bad_time = fields;
  bad_time.timestamp = "soon";
  EXPECT_THAT(v1(first.record(bad_time), keys).error().to_string(), ::testing::EndsWith(": invalid timestamp"));
  bad_time.host = "nowhere";
  auto no_dial_info = v1(first.record(bad_time), keys);
  ASSERT_TRUE(no_dial_info) << no_dial_info.error().to_string();
  EXPECT_FALSE(no_dial_info->has_value());
}

TEST_F(BootstrapRecordTest, RecordsSharingKeysMerge) {
  const BootstrapRecordSigner signer(*crypto);
  const std::string a = "LMK0:" + bare_key(32, 1);
  const std::string b = "ABCD:" + bare_key(9, 2);
  auto record = [&](std::string keys, std::string dial_info, std::string timestamp) {
    return signer.record(V1RecordFields{"0", keys, "h", dial_info, timestamp, {}});
  };
  // Disjoint keys: two records; a third sharing a key with each joins all.
  auto two = parse_bootstrap_records(1, converter, {record(a, "U1", "30"), record(b, "U2", "10")}, {}, crypto.get());
  ASSERT_TRUE(two) << two.error().to_string();
  EXPECT_EQ(two->size(), 2u);

  auto all = parse_bootstrap_records(
      1, converter, {record(a, "U1", "30"), record(b, "U2", "10"), record(a + "," + b, "U3", "20")}, {}, crypto.get());
  ASSERT_TRUE(all) << all.error().to_string();
  ASSERT_EQ(all->size(), 1u);
  const BootstrapRecord& one = all->front();
  EXPECT_EQ(one.public_keys().size(), 2u);
  EXPECT_EQ(one.timestamp_secs(), 10u);
  EXPECT_THAT(one.dial_info_details(),
              ElementsAre(direct(DialInfo::udp(sa("10.0.0.7:1"))), direct(DialInfo::udp(sa("10.0.0.7:2"))),
                          direct(DialInfo::udp(sa("10.0.0.7:3")))));
}

TEST_F(BootstrapRecordTest, BatchesSkipTextsThatAreNoRecords) {
  const BootstrapRecordSigner ours(*crypto), stranger(*crypto);
  const std::vector<PublicKey> keys{ours.public_key()};
  const std::string good = ours.record(V1RecordFields{"0", key, "h", "U5150", "1", {}});
  const std::string foreign = stranger.record(V1RecordFields{"0", bare_key(32, 9), "h", "U5150", "1", {}});
  log::ScopedCapture logs;

  auto batch = parse_bootstrap_records(1, converter, {"v=spf1 -all", good, foreign}, keys, crypto.get());
  ASSERT_TRUE(batch) << batch.error().to_string();
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_EQ(batch->front().public_keys().items, std::vector<PublicKey>{typed_key});
  std::vector<std::string> skipped;
  for (const auto& r : logs->matching(log::Level::Debug, "net"))
    if (r.message.starts_with("Skipping bootstrap record: ")) skipped.push_back(r.message);
  EXPECT_EQ(skipped.size(), 2u);

  // Every text skipped: the last one's error. Nothing to parse: no records.
  auto none = parse_bootstrap_records(1, converter, {"v=spf1 -all", foreign}, keys, crypto.get());
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().to_string(), ::testing::HasSubstr("bootstrap record did not have valid signature: "));
  auto empty = parse_bootstrap_records(0, converter, {}, {}, nullptr);
  ASSERT_TRUE(empty);
  EXPECT_THAT(*empty, IsEmpty());
  // A text that only resolves nowhere is no error.
  auto unresolved = parse_bootstrap_records(0, converter, {"0|0|" + key + "|nowhere|U1"}, {}, nullptr);
  ASSERT_TRUE(unresolved);
  EXPECT_THAT(*unresolved, IsEmpty());
}

TEST(BootstrapTxtVersion, ReadsTheTextBeforeTheFirstBar) {
  EXPECT_EQ(bootstrap_txt_version("1|x"), uint8_t{1});
  EXPECT_EQ(bootstrap_txt_version("+1|x|y"), uint8_t{1});
  EXPECT_EQ(bootstrap_txt_version("alpha,beta"), uint8_t{0});
  EXPECT_EQ(bootstrap_txt_version("2|x"), uint8_t{2});
  EXPECT_EQ(bootstrap_txt_version(" 1|x").error(), "invalid digit found in string");
  EXPECT_EQ(bootstrap_txt_version("256|x").error(), "number too large to fit in target type");
}

}  // namespace
}  // namespace lumerk::bootstrap_record_test
