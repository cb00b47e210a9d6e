// One table over a real database file: the stored forms of keys and values,
// checked against an independent XChaCha20 and BLAKE3, the four direct
// operations and the faults of stored values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "blake3.h"
#include "lumerk_core/table_store/compression.h"
#include "lumerk_core/table_store/tests/table_fixture.h"

namespace lumerk::table_db_test {
namespace {

using namespace tstest;
using TableDBTest = TableFixture;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

TEST_F(TableDBTest, StoredFormsUnderAKey) {
  TableDB t = make(true);
  ASSERT_TRUE(rt_.block_on(t.store(0, b("key"), b("value"))));
  auto rows = raw_rows(t, 0);
  ASSERT_EQ(rows.size(), 1u);
  const ByteBuffer ck = compress_sized(b("key"));
  const ByteBuffer cv = compress_sized(b("value"));

  // Key: the first 24 bytes of BLAKE3(compressed key, table key) as nonce,
  // then the compressed key XORed with the keystream.
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, ck.data(), ck.size());
  blake3_hasher_update(&hasher, key_->bytes().data(), key_->bytes().size());
  uint8_t digest[32];
  blake3_hasher_finalize(&hasher, digest, sizeof digest);
  const ByteBuffer& raw_key = rows[0].first;
  ASSERT_EQ(raw_key.size(), 24 + ck.size());
  EXPECT_TRUE(std::equal(digest, digest + 24, raw_key.begin()));
  EXPECT_EQ(ByteBuffer(raw_key.begin() + 24, raw_key.end()), xchacha(ck, digest));

  // Value: a random nonce, then the compressed value XORed.
  const ByteBuffer& raw_value = rows[0].second;
  ASSERT_EQ(raw_value.size(), 24 + cv.size());
  EXPECT_EQ(ByteBuffer(raw_value.begin() + 24, raw_value.end()), xchacha(cv, raw_value.data()));

  // The same store again: same stored key (one row), a new value nonce.
  ASSERT_TRUE(rt_.block_on(t.store(0, b("key"), b("value"))));
  auto again = raw_rows(t, 0);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].first, raw_key);
  EXPECT_NE(again[0].second, raw_value);
  EXPECT_EQ(str(rt_.block_on(t.load(0, b("key"))).value().value()), "value");
}

TEST_F(TableDBTest, StoredFormsWithoutAKeyAreTheCompressedForms) {
  TableDB t = make(false);
  ASSERT_TRUE(rt_.block_on(t.store(1, b("k"), b("v"))));
  EXPECT_THAT(raw_rows(t, 1), ElementsAre(std::pair(compress_sized(b("k")), compress_sized(b("v")))));
}

TEST_F(TableDBTest, DirectOperations) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    TableDB t = make(encrypted);
    EXPECT_EQ(rt_.block_on(t.load(0, b("never"))).value(), std::nullopt);
    EXPECT_EQ(rt_.block_on(t.delete_key(0, b("never"))).value(), std::nullopt);
    EXPECT_TRUE(rt_.block_on(t.get_keys(0)).value().empty());

    ASSERT_TRUE(rt_.block_on(t.store(0, b(""), b(""))));
    ASSERT_TRUE(rt_.block_on(t.store(0, b("a"), b("1"))));
    ASSERT_TRUE(rt_.block_on(t.store(1, b("a"), b("other column"))));
    EXPECT_EQ(rt_.block_on(t.load(0, b(""))).value(), ByteBuffer());
    EXPECT_THAT(rt_.block_on(t.get_keys(0)).value(), UnorderedElementsAre(b(""), b("a")));
    EXPECT_EQ(str(rt_.block_on(t.delete_key(0, b("a"))).value().value()), "1");
    EXPECT_EQ(rt_.block_on(t.load(0, b("a"))).value(), std::nullopt);
    EXPECT_EQ(str(rt_.block_on(t.load(1, b("a"))).value().value()), "other column");
  }
}

TEST_F(TableDBTest, ColumnBeyondTheHandle) {
  TableDB t = make(true, 3, 2);
  EXPECT_EQ(t.opened_column_count(), 2u);
  const std::string expected = "Generic: Column exceeds opened column count 2 >= 2";
  EXPECT_EQ(rt_.block_on(t.load(2, b("k"))).error().to_string(), expected);
  EXPECT_EQ(rt_.block_on(t.store(2, b("k"), b("v"))).error().to_string(), expected);
  EXPECT_EQ(rt_.block_on(t.delete_key(2, b("k"))).error().to_string(), expected);
  EXPECT_EQ(rt_.block_on(t.get_keys(2)).error().to_string(), expected);
  // A handle made with count 0 takes the stored count.
  EXPECT_EQ(rt_.block_on(TableDB::from_unlocked_inner(t.unlocked_inner(), 0)).value().opened_column_count(), 3u);
}

TEST_F(TableDBTest, FaultyStoredValues) {
  config_->table_store.max_value_size_mb = 1;
  TableDB t = make(true);
  const ByteBuffer nonce(24, 7);
  auto encrypted = [&](const ByteBuffer& compressed) {
    ByteBuffer out = nonce;
    const ByteBuffer body = xchacha(compressed, nonce.data());
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  struct Case {
    const char* what;
    ByteBuffer stored;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"23 bytes", ByteBuffer(23, 1), "Generic: data too short for nonce"},
      {"24 bytes", ByteBuffer(24, 1),
       "Generic: Generic: failed to get uncompressed size: expected another byte, found none"},
      {"prefix above the limit", encrypted({0x01, 0x00, 0x10, 0x00, 0x00}),
       "Generic: Generic: decompression exceeded maximum size: 1048577 > 1048576"},
      {"malformed block", encrypted({0x05, 0, 0, 0, 0xff, 0xff}), "Generic: Generic: failed to decompress: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log::ScopedCapture capture;
    put_raw(t, 0, stored_key(t, "bad"), c.stored);
    auto loaded = rt_.block_on(t.load(0, b("bad")));
    ASSERT_FALSE(loaded);
    EXPECT_THAT(loaded.error().to_string(), StartsWith(c.error));
    if (c.stored.size() < 24)
      EXPECT_THAT(messages(capture.sink(), log::Level::Error),
                  ElementsAre("maybe_decrypt: data too short for nonce: 23 < 24"));
    // delete removes the row before it decodes the old value.
    auto deleted = rt_.block_on(t.delete_key(0, b("bad")));
    ASSERT_FALSE(deleted);
    EXPECT_THAT(deleted.error().to_string(), StartsWith(c.error));
    EXPECT_EQ(rt_.block_on(t.load(0, b("bad"))).value(), std::nullopt);
  }
  // A prefix equal to the limit is accepted.
  put_raw(t, 0, stored_key(t, "big"), rt_.block_on(t.maybe_encrypt(compress_sized(ByteBuffer(1048576, 0)), false)));
  EXPECT_EQ(rt_.block_on(t.load(0, b("big"))).value().value().size(), 1048576u);
}

TEST_F(TableDBTest, KeyListingFailsOnAForeignKey) {
  TableDB t = make(true);
  ASSERT_TRUE(rt_.block_on(t.store(0, b("good"), b("v"))));
  // A key written under another table key decrypts to garbage here; three
  // bytes of it, too short for the size prefix, so no key can make it read.
  put_raw(t, 0, ByteBuffer(27, 0x5a), b("v"));
  log::ScopedCapture capture;
  auto keys = rt_.block_on(t.get_keys(0));
  ASSERT_FALSE(keys);
  EXPECT_THAT(keys.error().to_string(), ::testing::HasSubstr("decompress failed (raw_len=27 decrypted_len=3)"));
  auto warnings = messages(capture.sink(), log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], StartsWith("TableDB::get_keys(storage-name) col=0 idx="));
}

}  // namespace
}  // namespace lumerk::table_db_test
