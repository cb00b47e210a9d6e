#include "lumerk_core/table_store/table_db.h"

#include <fmt/format.h>

#include <algorithm>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/table_store/compression.h"
#include "lumerk_core/logging/duration_recorder.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/spawn.h"

namespace lumerk {

namespace {

constexpr std::string_view kTableDbLog = "tstore";
constexpr std::size_t kNonceLength = 24;
constexpr uint64_t kCleanupLimitUs = 1'000'000;

}  // namespace

// Reading the count waits for the worker: off the runtime's threads.
Awaitable<APIResult<uint32_t>> database_stored_column_count(KeyValueDatabase database) {
  auto read = [database] { return database.stored_column_count(); };
  auto count = co_await run_blocking("stored column count", std::move(read));
  if (!count) co_return err(api_error_from_io(count.error()));
  co_return *count;
}

CryptoSystemGuard TableRegistry::crypto_system(CryptoKind kind) const {
  return unwrap_or_log(lookup<Crypto>()->get(kind));
}

LumerkAPIError api_error_from_io(const IoError& error) { return LumerkAPIError::generic(error.to_string()); }

namespace table_store_detail {
Awaitable<APIResult<void>> failed(LumerkAPIError error) { co_return err(std::move(error)); }
}  // namespace table_store_detail

// --- handles ---------------------------------------------------------------

Awaitable<APIResult<TableDB>> TableDB::create(std::string table, TableRegistryHandle registry,
                                              KeyValueDatabase database, std::optional<SharedSecret> encryption_key,
                                              std::optional<SharedSecret> decryption_key,
                                              uint32_t opened_column_count) {
  auto inner = std::make_shared<TableDBUnlockedInner>(
      TableDBUnlockedInner{std::move(table), std::move(registry), std::move(database), AsyncMutex<>(),
                           std::move(encryption_key), std::move(decryption_key)});
  co_return co_await from_unlocked_inner(std::move(inner), opened_column_count);
}

Awaitable<APIResult<TableDB>> TableDB::from_unlocked_inner(std::shared_ptr<TableDBUnlockedInner> inner,
                                                           uint32_t opened_column_count) {
  auto stored = co_await database_stored_column_count(inner->database);
  if (!stored) co_return err(std::move(stored.error()));
  const uint32_t count = opened_column_count != 0 ? opened_column_count : *stored;
  co_return TableDB(std::move(inner), count);
}

Awaitable<APIResult<uint32_t>> TableDB::database_column_count() const {
  return database_stored_column_count(unlocked_inner_->database);
}

std::string TableDB::debug_text() const {
  return fmt::format("TableDB {{ opened_column_count: {}, unlocked_inner: {} }}", opened_column_count_,
                     unlocked_inner_->debug_text());
}

std::optional<LumerkAPIError> TableDB::check_column(uint32_t col) const {
  if (col < opened_column_count_) return std::nullopt;
  return LumerkAPIError::generic(fmt::format("Column exceeds opened column count {} >= {}", col, opened_column_count_));
}

uint64_t TableDB::decompression_limit() const {
  const auto config = unlocked_inner_->registry->config();
  return uint64_t{config->table_store.max_value_size_mb} * 1048576;
}

// --- stored forms ----------------------------------------------------------

Awaitable<ByteBuffer> TableDB::maybe_encrypt(ByteBuffer data, bool keyed_nonce) const {
  return encrypt_impl(unlocked_inner_, std::move(data), keyed_nonce);
}

Awaitable<Result<ByteBuffer, IoError>> TableDB::maybe_decrypt(ByteBuffer data) const {
  return decrypt_impl(unlocked_inner_, std::move(data));
}

Awaitable<ByteBuffer> TableDB::encrypt_impl(std::shared_ptr<TableDBUnlockedInner> inner, ByteBuffer data,
                                            bool keyed_nonce) {
  if (!inner->encryption_key) co_return data;
  const SharedSecret& key = *inner->encryption_key;
  const CryptoSystemGuard system = inner->registry->crypto_system(key.kind());

  ByteBuffer out(kNonceLength + data.size());
  if (keyed_nonce) {
    ByteBuffer hashed;
    hashed.reserve(data.size() + key.bytes().size());
    hashed.insert(hashed.end(), data.begin(), data.end());
    hashed.insert(hashed.end(), key.bytes().begin(), key.bytes().end());
    const HashDigest digest = co_await system.generate_hash_async(std::move(hashed));
    std::copy_n(digest.bytes().begin(), kNonceLength, out.begin());
  } else {
    const Nonce random = system->random_nonce();
    std::copy_n(random.bytes().begin(), kNonceLength, out.begin());
  }
  Nonce nonce(std::span<const uint8_t>(out.data(), kNonceLength));
  auto encrypted =
      co_await system.crypt_no_auth_async(std::move(data), std::move(out), kNonceLength, std::move(nonce), key);
  co_return unwrap_or_log(std::move(encrypted));
}

Awaitable<Result<ByteBuffer, IoError>> TableDB::decrypt_impl(std::shared_ptr<TableDBUnlockedInner> inner,
                                                             ByteBuffer data) {
  if (!inner->decryption_key) co_return data;
  const SharedSecret& key = *inner->decryption_key;
  const CryptoSystemGuard system = inner->registry->crypto_system(key.kind());
  if (data.size() < kNonceLength) {
    log::error(kTableDbLog, fmt::format("maybe_decrypt: data too short for nonce: {} < {}", data.size(), kNonceLength),
               inner->registry->log_fields());
    co_return err(IoError::other(std::string("data too short for nonce")));
  }
  if (data.size() == kNonceLength) co_return ByteBuffer();
  Nonce nonce(std::span<const uint8_t>(data.data(), kNonceLength));
  ByteBuffer body(data.begin() + kNonceLength, data.end());
  ByteBuffer out(body.size());
  auto decrypted = co_await system.crypt_no_auth_async(std::move(body), std::move(out), 0, std::move(nonce), key);
  co_return unwrap_or_log(std::move(decrypted));
}

Awaitable<APIResult<ByteBuffer>> TableDB::decode_value(ByteBuffer stored) const {
  const uint64_t limit = decompression_limit();
  auto compressed = co_await maybe_decrypt(std::move(stored));
  if (!compressed) co_return err(api_error_from_io(compressed.error()));
  auto plain = decompress_sized(*compressed, limit);
  // The decompression error travels as an I/O error of its display text.
  if (!plain) co_return err(LumerkAPIError::generic(plain.error().to_string()));
  co_return std::move(*plain);
}

// --- direct operations -----------------------------------------------------

Awaitable<APIResult<std::optional<ByteBuffer>>> TableDB::load(uint32_t col, std::span<const uint8_t> key) const {
  return load_impl(*this, col, ByteBuffer(key.begin(), key.end()));
}

Awaitable<APIResult<void>> TableDB::store(uint32_t col, std::span<const uint8_t> key,
                                          std::span<const uint8_t> value) const {
  return store_impl(*this, col, ByteBuffer(key.begin(), key.end()), ByteBuffer(value.begin(), value.end()));
}

Awaitable<APIResult<std::optional<ByteBuffer>>> TableDB::delete_key(uint32_t col, std::span<const uint8_t> key) const {
  return delete_impl(*this, col, ByteBuffer(key.begin(), key.end()));
}

Awaitable<APIResult<std::vector<ByteBuffer>>> TableDB::get_keys(uint32_t col) const {
  return get_keys_impl(*this, col);
}

Awaitable<APIResult<void>> TableDB::cleanup() const { return cleanup_impl(*this); }

Awaitable<APIResult<std::optional<ByteBuffer>>> TableDB::load_impl(TableDB self, uint32_t col, ByteBuffer key) {
  using R = APIResult<std::optional<ByteBuffer>>;
  if (auto bad = self.check_column(col)) co_return err(std::move(*bad));
  ByteBuffer compressed_key = compress_sized(key);
  ByteBuffer stored_key = co_await self.maybe_encrypt(std::move(compressed_key), true);
  auto got = co_await self.unlocked_inner_->database.get(col, stored_key);
  if (!got) co_return err(api_error_from_io(got.error()));
  if (!*got) co_return R(std::nullopt);
  auto value = co_await self.decode_value(std::move(**got));
  if (!value) co_return err(std::move(value.error()));
  co_return R(std::move(*value));
}

Awaitable<APIResult<void>> TableDB::store_impl(TableDB self, uint32_t col, ByteBuffer key, ByteBuffer value) {
  if (auto bad = self.check_column(col)) co_return err(std::move(*bad));
  ByteBuffer compressed_key = compress_sized(key);
  ByteBuffer stored_key = co_await self.maybe_encrypt(std::move(compressed_key), true);
  ByteBuffer compressed_value = compress_sized(value);
  ByteBuffer stored_value = co_await self.maybe_encrypt(std::move(compressed_value), false);
  DBTransaction batch;
  batch.ops.emplace_back(DBTransactionOp::Insert{col, std::move(stored_key), std::move(stored_value)});
  auto written = co_await self.unlocked_inner_->database.write(std::move(batch));
  if (!written)
    co_return err(LumerkAPIError::generic(
        fmt::format("failed to store: TransactionError {{ error: {} }}", written.error().error.debug_text())));
  co_return APIResult<void>{};
}

Awaitable<APIResult<std::optional<ByteBuffer>>> TableDB::delete_impl(TableDB self, uint32_t col, ByteBuffer key) {
  using R = APIResult<std::optional<ByteBuffer>>;
  if (auto bad = self.check_column(col)) co_return err(std::move(*bad));
  ByteBuffer compressed_key = compress_sized(key);
  ByteBuffer stored_key = co_await self.maybe_encrypt(std::move(compressed_key), true);
  auto remove = [database = self.unlocked_inner_->database, col, stored_key = std::move(stored_key)] {
    return database.delete_key(col, stored_key);
  };
  auto old = co_await run_blocking("table delete", std::move(remove));
  if (!old) co_return err(api_error_from_io(old.error()));
  if (!*old) co_return R(std::nullopt);
  auto value = co_await self.decode_value(std::move(**old));
  if (!value) co_return err(std::move(value.error()));
  co_return R(std::move(*value));
}

Awaitable<APIResult<std::vector<ByteBuffer>>> TableDB::get_keys_impl(TableDB self, uint32_t col) {
  if (auto bad = self.check_column(col)) co_return err(std::move(*bad));
  auto listed = co_await self.unlocked_inner_->database.get_keys(col);
  if (!listed) co_return err(api_error_from_io(listed.error()));
  const uint64_t limit = self.decompression_limit();
  const auto& inner = *self.unlocked_inner_;
  auto fail = [&](std::string message) {
    log::warn(kTableDbLog, fmt::format("TableDB::get_keys({}) col={} {}", inner.table, col, message),
              inner.registry->log_fields());
    return LumerkAPIError::generic(message);
  };
  std::vector<ByteBuffer>& keys = *listed;
  for (std::size_t idx = 0; idx < keys.size(); ++idx) {
    const std::size_t raw_len = keys[idx].size();
    auto compressed = co_await self.maybe_decrypt(std::move(keys[idx]));
    if (!compressed)
      co_return err(fail(
          fmt::format("idx={} maybe_decrypt failed (raw_len={}): {}", idx, raw_len, compressed.error().to_string())));
    auto plain = decompress_sized(*compressed, limit);
    // The decrypted bytes are not shown: with the right key they are the
    // table's own content.
    if (!plain)
      co_return err(fail(fmt::format("idx={} decompress failed (raw_len={} decrypted_len={}): {}", idx, raw_len,
                                     compressed->size(), plain.error().to_string())));
    keys[idx] = std::move(*plain);
  }
  co_return std::move(keys);
}

Awaitable<APIResult<void>> TableDB::cleanup_impl(TableDB self) {
  const auto inner = self.unlocked_inner_;
  auto report = [inner](const std::string& message) {
    log::debug(kTableDbLog, fmt::format("TableDB::cleanup {}: {}", inner->table, message),
               inner->registry->log_fields());
  };
  auto work = inner->database.cleanup();
  auto done = co_await with_duration_limit(std::move(work), kCleanupLimitUs, std::move(report));
  if (!done) co_return err(LumerkAPIError::internal(done.error().to_string()));
  co_return APIResult<void>{};
}

TableDBTransaction TableDB::begin_transaction() const { return TableDBTransaction(*this); }

}  // namespace lumerk
