// Row keys of a record store's table: byte forms from hand-written hex, the
// reading back of record row keys, text forms and order.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <unordered_set>

#include "lumerk_core/storage_manager/record_store/record_store_inner/record_table_keys.h"

namespace lumerk {
namespace {

std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

OpaqueRecordKey key(std::string_view kind, std::vector<uint8_t> bytes) {
  return OpaqueRecordKey(CryptoKind({static_cast<uint8_t>(kind[0]), static_cast<uint8_t>(kind[1]),
                                     static_cast<uint8_t>(kind[2]), static_cast<uint8_t>(kind[3])}),
                         BareOpaqueRecordKey(bytes));
}

constexpr std::string_view kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(RecordTableKeys, ByteFormsFromHex) {
  const OpaqueRecordKey k = key("LMK0", hex(kKeyHex));
  const RecordTableKey record{k};
  EXPECT_EQ(record.bytes(), hex(std::string("4c4d4b30") + std::string(kKeyHex)));
  EXPECT_EQ(record.bytes().size(), 36u);

  const SubkeyTableKey subkey{k, 0x01020304};
  EXPECT_EQ(subkey.bytes(), hex(std::string("4c4d4b30") + std::string(kKeyHex) + "04030201"));
  EXPECT_EQ(subkey.bytes().size(), 40u);
  EXPECT_EQ((SubkeyTableKey{k, 256}.bytes()), hex(std::string("4c4d4b30") + std::string(kKeyHex) + "00010000"));

  EXPECT_EQ(record.to_string(), "LMK0:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
  EXPECT_EQ(subkey.to_string(), "LMK0:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8:16909060");
}

TEST(RecordTableKeys, ReadingRecordRowKeysBack) {
  struct Case {
    const char* what;
    std::string bytes_hex;
    bool ok;
    std::string text = {};
  };
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"three bytes", "4c4d4b", false},
      {"exactly four bytes: an empty key", "4c4d4b30", true, "LMK0:"},
      {"a 32-byte key", "4c4d4b30" + std::string(kKeyHex), true, "LMK0:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"},
      {"another kind, one byte", "58595a5aff", true, "XYZZ:_w"},
      {"a longer key", "4c4d4b30" + std::string(kKeyHex) + "2021", true,
       "LMK0:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gIQ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto bytes = hex(c.bytes_hex);
    auto read = RecordTableKey::from_bytes(bytes);
    if (!c.ok) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().to_string(), "Generic: invalid cryptotyped format");
      continue;
    }
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->to_string(), c.text);
    EXPECT_EQ(read->bytes(), bytes);  // exact inverse
    EXPECT_EQ(RecordTableKey::from_bytes(read->bytes()).value(), *read);
  }
}

TEST(RecordTableKeys, OrderAndHash) {
  // Ascending, as an ordered map walks them.
  const std::vector<SubkeyTableKey> ascending = {
      {key("LMK0", {}), 0},           {key("LMK0", {0x00}), 7},
      {key("LMK0", {0x00, 0x00}), 0},  // a prefix comes first
      {key("LMK0", {0x01}), 0},       {key("LMK0", {0x01}), 255},
      {key("LMK0", {0x01}), 256},                            // numerically, not by the little-endian bytes
      {key("LMK0", {0xff}), 0},       {key("AAAA", {}), 0},  // LMK0 before every other kind
      {key("AAAA", {0x00}), 0},       {key("ZZZZ", {0x00}), 0},
  };
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    SCOPED_TRACE(ascending[i].to_string() + " < " + ascending[i + 1].to_string());
    EXPECT_LT(ascending[i], ascending[i + 1]);
    // Record row keys order by the record key alone.
    const RecordTableKey a{ascending[i].record_key}, b{ascending[i + 1].record_key};
    if (ascending[i].record_key == ascending[i + 1].record_key)
      EXPECT_EQ(a, b);
    else
      EXPECT_LT(a, b);
  }
  std::vector<SubkeyTableKey> shuffled = ascending;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  std::map<SubkeyTableKey, int> map;
  for (const auto& k : shuffled) map.emplace(k, 0);
  std::vector<SubkeyTableKey> walked;
  for (const auto& [k, v] : map) walked.push_back(k);
  EXPECT_EQ(walked, ascending);

  // Record keys order with their record key alone; equal keys hash alike.
  EXPECT_LT(RecordTableKey{key("LMK0", {0x05})}, RecordTableKey{key("AAAA", {0x00})});
  EXPECT_EQ(RecordTableKey{key("LMK0", {1, 2})}, RecordTableKey{key("LMK0", {1, 2})});
  std::unordered_set<SubkeyTableKey> set(ascending.begin(), ascending.end());
  EXPECT_EQ(set.size(), ascending.size());
  EXPECT_TRUE(set.contains(SubkeyTableKey{key("LMK0", {0x01}), 256}));
  EXPECT_FALSE(set.contains(SubkeyTableKey{key("LMK0", {0x01}), 257}));
  EXPECT_EQ(std::hash<RecordTableKey>{}(RecordTableKey{key("LMK0", {9})}),
            std::hash<RecordTableKey>{}(RecordTableKey{key("LMK0", {9})}));
}

}  // namespace
}  // namespace lumerk
