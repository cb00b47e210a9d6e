// The stored rows' JSON forms: golden texts byte for byte, the readers'
// other shapes, and the edge cases of every form with their texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "lumerk_core/typed_keys/base64url.h"
#include "lumerk_core/storage_manager/record_store/record_json.h"
#include "lumerk_core/storage_manager/record_store/tests/record_fixtures.h"

namespace lumerk {
namespace {

using namespace record_test;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

const std::string kDescriptor =
    R"({"owner":"LMK0:AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE","schema_data":[68,70,76,84,3,0],)"
    R"("signature":"LMK0:AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAg"})";
const std::string kHead = R"({"descriptor":)" + kDescriptor +
                          R"(,"subkey_count":3,"stored_subkeys":[[0,0],[2,2]],"subkey_seqs":[0,4294967295,7],)"
                          R"("subkey_sizes":[5,0,9],"last_touched_ts":"1700000000000000","detail":)";
const std::string kLocalDetail =
    R"({"safety_selection":{"Unsafe":"PreferOrdered"},"nodes":{)"
    R"("LMK0:UVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVE":{"last_set":"10","last_seen":"20","subkeys":[[0,2]]},)"
    R"("LMK0:UlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlI":{"last_set":"30","last_seen":"40","subkeys":[[1,1]]}},)"
    R"("transaction_membership":{"record_set":["LMK0:YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE",)"
    R"("LMK0:YmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmI"],)"
    R"("operation_signer":"LMK0:MTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTE:MjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjI"}})";
const std::string kLocalRow = kHead + kLocalDetail + "}";
const std::string kRemoteRow = kHead + "{}}";
const std::string kSignature =
    "LMK0:IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIg";

std::string blob_text(const RecordData& d) { return display_base64url(d.value_data().blob()); }
std::string data_row(const std::string& value_data) {
  return R"({"signed_value_data":{"value_data":)" + value_data + R"(,"signature":")" + kSignature + "\"}}";
}

// `text` with `from` (which must occur) replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(RecordJson, GoldenRowsByteForByte) {
  EXPECT_EQ(serialize_json(local_record()), kLocalRow);
  EXPECT_EQ(serialize_json(remote_record()), kRemoteRow);
  const RecordData d = value(9, 3);
  EXPECT_EQ(serialize_json(d), data_row("\"" + blob_text(d) + "\""));

  EXPECT_EQ(record_local_from_json(bytes_of(kLocalRow)).value(), local_record());
  EXPECT_EQ(record_remote_from_json(bytes_of(kRemoteRow)).value(), remote_record());
  EXPECT_EQ(record_data_from_json(bytes_of(serialize_json(d))).value(), d);
  // The blob is kept as stored.
  EXPECT_EQ(record_data_from_json(bytes_of(serialize_json(d))).value().value_data().blob(), d.value_data().blob());
}

TEST(RecordJson, OtherShapesReadTheSame) {
  // Members reordered, unknown members (record_data_size among them), the
  // array forms, blanks around and after the value.
  const std::string reordered_local =
      R"({"detail":)" + kLocalDetail + R"(,"record_data_size":99,"last_touched_ts":"1700000000000000",)" +
      R"("x":[1,{"y":null}],"subkey_sizes":[5,0,9],"subkey_seqs":[0,4294967295,7],"stored_subkeys":[[2,2],[0,0]],)" +
      R"("subkey_count":3,"descriptor":)" + kDescriptor + "}";
  const std::string array_descriptor =
      R"(["AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE","DFLT\u0003\u0000",)"
      R"("LMK0:AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAg"])";
  const std::string array_local =
      "[" + array_descriptor + R"(,3,[[0,0],[2,2]],[0,4294967295,7],[5,0,9],"1700000000000000",)" +
      R"([{"Unsafe":"PreferOrdered"},{)" + R"("UVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVE":["10","20",[[0,2]]],)" +
      R"("LMK0:UlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlI":["30","40",[[1,1]]]},)" +
      R"([["LMK0:YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE","LMK0:YmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmI"],)" +
      R"("LMK0:MTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTE:MjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjI"]]])";
  for (const std::string& text : {reordered_local, array_local, " \n" + kLocalRow + " \t\r\n"}) {
    SCOPED_TRACE(text);
    auto r = record_local_from_json(bytes_of(text));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, local_record());
    EXPECT_EQ(r->record_data_size, 0u);
  }
  const std::string array_remote = "[" + kDescriptor +
                                   R"(,3,[[0,0],[2,2]],[0,4294967295,7],[5,0,9],"1700000000000000",[]])";
  EXPECT_EQ(record_remote_from_json(bytes_of(array_remote)).value(), remote_record());

  const RecordData d = value(9, 3);
  const std::string blob = "\"" + blob_text(d) + "\"";
  for (const std::string& text :
       {R"({"z":0,"signed_value_data":{"signature":")" + kSignature + R"(","value_data":)" + blob + ",\"q\":1}}",
        "[[" + blob + ",\"" + kSignature + "\"]]"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(record_data_from_json(bytes_of(text)).value(), d);
  }
}

TEST(RecordJson, LegacyValueDataBecomesABlobWithoutNonce) {
  const std::string data_b64 = display_base64url(std::vector<uint8_t>(3, 0xab));
  const std::string writer = "ERERERERERERERERERERERERERERERERERERERERERE";  // no kind: LMK0
  const RecordData expected = value(9, 3);
  for (const std::string& legacy :
       {R"({"data":")" + data_b64 + R"(","other":true,"writer":")" + writer + R"(","seq":9})",
        R"([9,")" + data_b64 + R"(","LMK0:)" + writer + R"("])"}) {
    SCOPED_TRACE(legacy);
    auto r = record_data_from_json(bytes_of(data_row(legacy)));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, expected);
    EXPECT_FALSE(r->value_data().nonce().has_value());
  }
  // Exactly 32768 bytes of data read, one more do not.
  const std::string big = display_base64url(std::vector<uint8_t>(32768, 1));
  const std::string bigger = display_base64url(std::vector<uint8_t>(32769, 1));
  auto fits =
      record_data_from_json(bytes_of(data_row(R"({"seq":1,"data":")" + big + R"(","writer":")" + writer + "\"}")));
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->value_data().data_size(), 32768u);
  EXPECT_THAT(
      record_data_from_json(bytes_of(data_row(R"({"seq":1,"data":")" + bigger + R"(","writer":")" + writer + "\"}")))
          .error(),
      StartsWith("Generic: invalid size at line 1 column "));
}

struct BadRow {
  const char* what;
  std::string text;
  std::string error;  // the whole failure text, or its start when ending in "..."
};

void expect_failures(const std::vector<BadRow>& rows, Result<void, std::string> (*read)(const std::string&)) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto r = read(row.text);
    ASSERT_FALSE(r) << row.text;
    if (row.error.ends_with("..."))
      EXPECT_THAT(r.error(), StartsWith(row.error.substr(0, row.error.size() - 3)));
    else
      EXPECT_EQ(r.error(), row.error);
  }
}

Result<void, std::string> read_local(const std::string& t) {
  auto r = record_local_from_json(bytes_of(t));
  if (!r) return err(r.error());
  return {};
}
Result<void, std::string> read_remote(const std::string& t) {
  auto r = record_remote_from_json(bytes_of(t));
  if (!r) return err(r.error());
  return {};
}
Result<void, std::string> read_data(const std::string& t) {
  auto r = record_data_from_json(bytes_of(t));
  if (!r) return err(r.error());
  return {};
}

TEST(RecordJson, RecordRowsThatRead) {
  // No lists: both empty, read unchanged for the load to rebuild.
  auto no_lists = record_local_from_json(
      bytes_of(replaced(kLocalRow, R"("subkey_seqs":[0,4294967295,7],"subkey_sizes":[5,0,9],)", "")));
  ASSERT_TRUE(no_lists) << no_lists.error();
  EXPECT_TRUE(no_lists->subkey_seqs.empty());
  EXPECT_TRUE(no_lists->subkey_sizes.empty());
  // Lists of other lengths read as they are.
  auto short_lists = record_local_from_json(bytes_of(replaced(kLocalRow, "[5,0,9]", "[5]")));
  ASSERT_TRUE(short_lists) << short_lists.error();
  EXPECT_EQ(short_lists->subkey_sizes, std::vector<uint16_t>{5});
  // A range whose last is below its first is dropped.
  auto dropped = record_local_from_json(bytes_of(replaced(kLocalRow, "[[0,0],[2,2]]", "[[5,2]]")));
  ASSERT_TRUE(dropped) << dropped.error();
  EXPECT_TRUE(dropped->stored_subkeys.empty());
  // Remote details with members read.
  EXPECT_TRUE(record_remote_from_json(bytes_of(kHead + R"({"x":1,"y":[{}]}})")));
  // No membership, by null or by absence; no nodes.
  for (const std::string& detail :
       {std::string(R"({"safety_selection":{"Unsafe":"PreferOrdered"},"transaction_membership":null})"),
        std::string(R"({"nodes":{},"safety_selection":{"Unsafe":"PreferOrdered"}})"),
        std::string(R"([{"Unsafe":"PreferOrdered"}])"), std::string(R"([{"Unsafe":"PreferOrdered"},{}])")}) {
    SCOPED_TRACE(detail);
    auto r = record_local_from_json(bytes_of(kHead + detail + "}"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->detail.nodes.empty());
    EXPECT_FALSE(r->detail.transaction_membership.has_value());
  }
  // One node named with and without the kind: one entry, the later value.
  auto twice = record_local_from_json(
      bytes_of(kHead + R"({"safety_selection":{"Unsafe":"PreferOrdered"},"nodes":{)" +
               R"("LMK0:UVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVE":{"last_set":"1","last_seen":"2","subkeys":[]},)" +
               R"("UVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVE":{"last_set":"3","last_seen":"4","subkeys":[]}}}})"));
  ASSERT_TRUE(twice) << twice.error();
  ASSERT_EQ(twice->detail.nodes.size(), 1u);
  EXPECT_EQ(twice->detail.nodes.at(node(0x51)).last_set, 3u);
  // Schema data as text reads as its bytes.
  auto abc = record_local_from_json(bytes_of(replaced(kLocalRow, "[68,70,76,84,3,0]", "[65,66,67]")));
  auto abc_text = record_local_from_json(bytes_of(replaced(kLocalRow, "[68,70,76,84,3,0]", "\"ABC\"")));
  ASSERT_TRUE(abc && abc_text);
  EXPECT_EQ(abc->descriptor->schema_data, (std::vector<uint8_t>{'A', 'B', 'C'}));
  EXPECT_EQ(*abc, *abc_text);
  // The subkey counts a schema can give.
  EXPECT_TRUE(record_local_from_json(bytes_of(replaced(kLocalRow, "\"subkey_count\":3", "\"subkey_count\":1"))));
  EXPECT_TRUE(record_local_from_json(bytes_of(replaced(kLocalRow, "\"subkey_count\":3", "\"subkey_count\":1024"))));
}

TEST(RecordJson, RecordRowsThatFail) {
  const std::vector<BadRow> local = {
      {"subkey_sizes 65536", replaced(kLocalRow, "[5,0,9]", "[65536,0,9]"),
       "invalid value: integer `65536`, expected u16 at line 1 column ..."},
      {"subkey_seqs 4294967296", replaced(kLocalRow, "[0,4294967295,7]", "[0,4294967296,7]"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column ..."},
      {"subkey_seqs -1", replaced(kLocalRow, "[0,4294967295,7]", "[-1,0,7]"),
       "invalid value: integer `-1`, expected u32 at line 1 column ..."},
      {"subkey_sizes 1.5", replaced(kLocalRow, "[5,0,9]", "[1.5,0,9]"),
       "invalid type: floating point `1.5`, expected u16 at line 1 column ..."},
      {"last_touched_ts as a number", replaced(kLocalRow, "\"1700000000000000\"", "1700000000000000"),
       "invalid type: integer `1700000000000000`, expected a string at line 1 column ..."},
      {"no descriptor", replaced(kLocalRow, R"("descriptor":)" + kDescriptor + ",", ""),
       "missing field `descriptor` at line 1 column ..."},
      {"local detail {}", kHead + "{}}", "missing field `safety_selection` at line 1 column ..."},
      {"local detail []", kHead + "[]}",
       "invalid length 0, expected struct LocalRecordDetail with 3 elements at line 1 column ..."},
      {"nodes []", kHead + R"({"safety_selection":{"Unsafe":"PreferOrdered"},"nodes":[]}})",
       "invalid type: sequence, expected a map at line 1 column ..."},
      {"six values", "[" + kDescriptor + R"(,3,[[0,0],[2,2]],[0,4294967295,7],[5,0,9],"1700000000000000"])",
       "invalid length 6, expected struct Record with 7 elements at line 1 column ..."},
      {"not an object", "7", "invalid type: integer `7`, expected struct Record at line 1 column 1"},
      {"a repeated member", replaced(kLocalRow, "\"subkey_count\":3", "\"subkey_count\":3,\"subkey_count\":3"),
       "duplicate field `subkey_count` at line 1 column ..."},
      {"schema byte 256", replaced(kLocalRow, "[68,70,76,84,3,0]", "[65,256]"),
       "invalid value: integer `256`, expected u8 at line 1 column ..."},
      {"trailing characters", kLocalRow + "x", "trailing characters at line 1 column ..."},
      {"subkey_count 0", replaced(kLocalRow, "\"subkey_count\":3", "\"subkey_count\":0"),
       "invalid value: integer `0`, expected a subkey count from 1 to 1024 at line 1 column ..."},
      {"subkey_count 1025", replaced(kLocalRow, "\"subkey_count\":3", "\"subkey_count\":1025"),
       "invalid value: integer `1025`, expected a subkey count from 1 to 1024 at line 1 column ..."},
      {"subkey_count 2^64-1", replaced(kLocalRow, "\"subkey_count\":3", "\"subkey_count\":18446744073709551615"),
       "invalid value: integer `18446744073709551615`, expected a subkey count from 1 to 1024 at line 1 column ..."},
      {"membership as a number", replaced(kLocalRow, kLocalDetail.substr(kLocalDetail.find("{\"record_set\"")), "5}"),
       "invalid type: integer `5`, expected struct TransactionMembership at line 1 column ..."},
      {"signer with one part", replaced(kLocalRow, ":MjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjI\"", "\""),
       "Parse error: 'input has incorrect parts' with value 'parts=1' at line 1 column ..."},
  };
  expect_failures(local, read_local);
  const std::vector<BadRow> remote = {
      {"remote detail [1]", kHead + "[1]}",
       "invalid length 1, expected struct RemoteRecordDetail with 0 elements at line 1 column ..."},
      {"remote detail null", kHead + "null}",
       "invalid type: null, expected struct RemoteRecordDetail at line 1 column ..."},
  };
  expect_failures(remote, read_remote);
}

// A blob whose sequence number is the all-ones value: a real blob with its
// sequence number's bytes overwritten.
std::string no_seq_blob_text() {
  std::vector<uint8_t> blob = value(0x0a0b0c0d, 3).value_data().blob();
  const std::vector<uint8_t> seq = {0x0d, 0x0c, 0x0b, 0x0a};
  auto at = std::search(blob.begin(), blob.end(), seq.begin(), seq.end());
  EXPECT_NE(at, blob.end());
  if (at != blob.end()) std::fill(at, at + 4, 0xff);
  return display_base64url(blob);
}

TEST(RecordJson, SubkeyRowsThatFail) {
  const RecordData d = value(9, 3);
  const std::string writer = "ERERERERERERERERERERERERERERERERERERERERERE";
  const std::string data_b64 = display_base64url(std::vector<uint8_t>(3, 0xab));
  const std::string good = data_row("\"" + blob_text(d) + "\"");
  const std::vector<BadRow> rows = {
      {"padded blob text", data_row("\"" + blob_text(d) + "=\""),
       "Failed to decode base64: failed to decode at line 1 column ..."},
      {"bytes that are no blob", data_row("\"AAECAwQF\""), "Decoded blob is not a valid ValueData capnp struct: ..."},
      {"a blob without a sequence number", data_row("\"" + no_seq_blob_text() + "\""),
       "Decoded blob is not a valid ValueData capnp struct: invalid seq at line 1 column ..."},
      {"value_data null", data_row("null"),
       "data did not match any variant of untagged enum Helper at line 1 column ..."},
      {"value_data a number", data_row("5"),
       "data did not match any variant of untagged enum Helper at line 1 column ..."},
      {"legacy without writer", data_row(R"({"seq":9,"data":")" + data_b64 + "\"}"),
       "data did not match any variant of untagged enum Helper at line 1 column ..."},
      {"legacy seq negative", data_row(R"({"seq":-1,"data":")" + data_b64 + R"(","writer":")" + writer + "\"}"),
       "data did not match any variant of untagged enum Helper at line 1 column ..."},
      {"legacy bad writer", data_row(R"({"seq":1,"data":")" + data_b64 + R"(","writer":"!"})"),
       "data did not match any variant of untagged enum Helper at line 1 column ..."},
      {"legacy seq null", data_row(R"({"seq":null,"data":")" + data_b64 + R"(","writer":")" + writer + "\"}"),
       "Generic: invalid sequence number at line 1 column ..."},
      {"legacy without seq", data_row(R"({"data":")" + data_b64 + R"(","writer":")" + writer + "\"}"),
       "Generic: invalid sequence number at line 1 column ..."},
      {"legacy array with null seq", data_row(R"([null,")" + data_b64 + R"(",")" + writer + "\"]"),
       "Generic: invalid sequence number at line 1 column ..."},
      {"no signature", R"({"signed_value_data":{"value_data":")" + blob_text(d) + "\"}}",
       "missing field `signature` at line 1 column ..."},
      {"record data as two values", "[1,2]",
       "invalid length 2, expected struct RecordData with 1 element at line 1 column 5"},
      {"trailing characters", good + "x", "trailing characters at line 1 column ..."},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
  };
  expect_failures(rows, read_data);
  // White space after the value is fine.
  EXPECT_TRUE(record_data_from_json(bytes_of(good + " \n\t\r")));
}

}  // namespace
}  // namespace lumerk
