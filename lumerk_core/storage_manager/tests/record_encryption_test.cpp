// Record value encryption: the key and nonce matrix of decryption with its
// texts, round trips, the XChaCha20 vectors of the LMK0 reference file in
// value blobs, fresh nonces, and where the cipher runs by value size.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/storage_manager/record_encryption.h"
#include "lumerk_core/storage_manager/tests/record_fixture.h"
#include "lumerk_tools/cpu_pool.h"

namespace lumerk::record_encryption_test {
namespace {

using namespace testing;
using Bytes = std::vector<uint8_t>;

constexpr CryptoKind kOtherKind = CryptoKind::from_chars("XYZ1");

class RecordEncryptionTest : public RecordFixture {
 protected:
  RecordKey record(std::optional<Bytes> key, CryptoKind kind = kCryptoKindLMK0) const {
    std::optional<BareSharedSecret> secret;
    if (key) secret = BareSharedSecret(*key);
    return RecordKey(kind, BareRecordKey{BareOpaqueRecordKey(Bytes(32, 0x44)), secret});
  }
  ValueData value(uint32_t seq, Bytes data) const { return *ValueData::new_with_seq(seq, std::move(data), writer); }

  APIResult<EncryptedValueData> encrypt(const RecordKey& key, const ValueData& v) {
    return rt.block_on(encrypt_value_data(registry, key, v));
  }
  APIResult<ValueData> decrypt(const RecordKey& key, const EncryptedValueData& v) {
    return rt.block_on(decrypt_value_data(registry, key, v));
  }

  const Bytes key_bytes = Bytes(32, 0x17);
  const PublicKey writer = key_pair_public(alice);
};

TEST_F(RecordEncryptionTest, TheKeyAndNonceMatrix) {
  const EncryptedValueData plain = blob_of(4, {'a', 'b'}, writer);
  const EncryptedValueData with_nonce = blob_of(4, {'a', 'b'}, writer, cs->random_nonce());
  const auto generic = [](const char* text) { return err(LumerkAPIError::generic(text)); };

  EXPECT_EQ(decrypt(record(std::nullopt), plain), value(4, {'a', 'b'}));
  EXPECT_EQ(decrypt(record(std::nullopt), with_nonce), generic("cannot decrypt value data: missing encryption key"));
  EXPECT_EQ(decrypt(record(key_bytes), plain), generic("cannot decrypt value data: missing nonce"));
  const auto both = decrypt(record(key_bytes), with_nonce);
  ASSERT_TRUE(both) << both.error().to_string();
  EXPECT_EQ(both->seq, 4u);
  EXPECT_EQ(both->writer, writer);
  EXPECT_EQ(both->data.size(), 2u);
  // The answer at once without a key is the awaited one; with a key there is none.
  for (const EncryptedValueData* blob : {&plain, &with_nonce}) {
    const std::optional<APIResult<ValueData>> at_once = decrypt_value_data_without_key(record(std::nullopt), *blob);
    ASSERT_TRUE(at_once);
    EXPECT_EQ(*at_once, decrypt(record(std::nullopt), *blob));
  }
  EXPECT_FALSE(decrypt_value_data_without_key(record(key_bytes), plain));
  EXPECT_FALSE(decrypt_value_data_without_key(record(key_bytes), with_nonce));

  // A record key of another kind: refused only where the cipher is needed.
  EXPECT_EQ(decrypt(record(key_bytes, kOtherKind), with_nonce),
            generic("cannot decrypt value data: unsupported crypto kind"));
  EXPECT_EQ(encrypt(record(key_bytes, kOtherKind), value(1, {'x'})),
            generic("cannot encrypt value data: unsupported crypto kind"));
  EXPECT_EQ(encrypt(record(std::nullopt, kOtherKind), value(1, {'x'})), blob_of(1, {'x'}, writer));
  // Without a key the value is stored as it is, with no nonce.
  const auto unencrypted = encrypt(record(std::nullopt), value(9, {'p'}));
  ASSERT_TRUE(unencrypted);
  EXPECT_EQ(*unencrypted, blob_of(9, {'p'}, writer));
  EXPECT_FALSE(unencrypted->nonce());
}

TEST_F(RecordEncryptionTest, RoundTripsAndFreshNonces) {
  const Bytes data(300, 0x61);
  const auto first = encrypt(record(key_bytes), value(12, data));
  const auto second = encrypt(record(key_bytes), value(12, data));
  ASSERT_TRUE(first && second);
  // The sequence number and the writer stay readable, the bytes do not.
  EXPECT_EQ(first->seq(), 12u);
  EXPECT_EQ(first->writer(), writer);
  ASSERT_TRUE(first->nonce() && second->nonce());
  EXPECT_EQ(first->data_size(), data.size());
  EXPECT_NE(first->data(), data);
  EXPECT_NE(*first->nonce(), *second->nonce());
  EXPECT_NE(first->blob(), second->blob());
  EXPECT_EQ(decrypt(record(key_bytes), *first), value(12, data));
  EXPECT_EQ(decrypt(record(key_bytes), *second), value(12, data));

  // A wrong key: other bytes of the same length, and no error.
  const auto wrong = decrypt(record(Bytes(32, 0x18)), *first);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->data.size(), data.size());
  EXPECT_NE(wrong->data, data);

  // The empty value: empty ciphertext under a nonce.
  const auto empty = encrypt(record(key_bytes), value(0, {}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->nonce());
  EXPECT_EQ(empty->data_size(), 0u);
  EXPECT_EQ(decrypt(record(key_bytes), *empty), value(0, {}));

  // The largest value, and the blob's own refusal past it.
  EXPECT_EQ(decrypt(record(key_bytes), *encrypt(record(key_bytes), value(1, Bytes(kMaxSubkeyValueSize, 7)))),
            value(1, Bytes(kMaxSubkeyValueSize, 7)));
  ValueData too_big = value(1, {});
  too_big.data.assign(kMaxSubkeyValueSize + 1, 7);
  EXPECT_EQ(encrypt(record(key_bytes), too_big), err(LumerkAPIError::generic("invalid size")));
}

// The XChaCha20 vectors, as the nonce and ciphertext of a value blob.
TEST_F(RecordEncryptionTest, StreamVectorsDecryptInBlobs) {
  int checked = 0;
  for (const auto& v : vectors.at("stream")) {
    const Bytes plaintext = hex(v.at("plaintext_hex").get<std::string>());
    SCOPED_TRACE(plaintext.size());
    const Nonce nonce(hex(v.at("nonce_hex").get<std::string>()));
    const EncryptedValueData blob = blob_of(3, hex(v.at("ciphertext_hex").get<std::string>()), writer, nonce);
    EXPECT_EQ(decrypt(record(hex(v.at("key_hex").get<std::string>())), blob), value(3, plaintext));
    ++checked;
  }
  EXPECT_GE(checked, 5);
}

// Where decryption runs its cipher, by the value's length: how many jobs
// the CPU pool ran for it, and whether a marker posted to a one-thread
// runtime before the call ran before the task went on (it runs only when
// the task gives the thread up). Marker and task share that one thread.
struct Placement {
  APIResult<ValueData> result;
  bool yielded = false;
  std::size_t pool_jobs = 0;
};

Awaitable<Placement> decrypt_observed(ComponentDirectoryHandle registry, RecordKey key, EncryptedValueData blob) {
  const auto ran = std::make_shared<bool>(false);
  // (No co_await in the post's own expression: GCC 12 would lose the
  // lambda's copy of the pointer.)
  const auto executor = co_await asio::this_coro::executor;
  asio::post(executor, [ran] { *ran = true; });
  const std::size_t jobs_before = cpu_pool_jobs_run();
  auto decrypting = decrypt_value_data(std::move(registry), std::move(key), std::move(blob));
  APIResult<ValueData> result = co_await std::move(decrypting);
  co_return Placement{std::move(result), *ran, cpu_pool_jobs_run() - jobs_before};
}

TEST_F(RecordEncryptionTest, PlacementBySize) {
  struct Row {
    std::size_t size;
    bool yields;
    bool on_pool;
  };
  const std::vector<Row> rows = {
      {1023, false, false}, {1024, true, false}, {8191, true, false}, {8192, true, true}, {32768, true, true}};
  Runtime single{1};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    const EncryptedValueData blob = blob_of(1, Bytes(row.size, 0x33), writer, cs->random_nonce());
    const Placement seen = single.block_on(decrypt_observed(registry, record(key_bytes), blob));
    ASSERT_TRUE(seen.result);
    EXPECT_EQ(seen.result->data.size(), row.size);
    EXPECT_EQ(seen.pool_jobs, row.on_pool ? 1u : 0u);
    // A pool job may be handed back before the task looks, and then the
    // task goes on without a turn.
    if (!row.on_pool) EXPECT_EQ(seen.yielded, row.yields);
  }
}

}  // namespace
}  // namespace lumerk::record_encryption_test
