// A table of the table store: a key-value database with numbered columns
// whose keys and values are stored compressed (compression.h) and, when the
// table has a key, encrypted with XChaCha20 (no authentication). Keys get a
// nonce derived from the compressed key and the table key, so an equal key
// always has the same stored bytes; values get a random nonce every time.
//
// Stored form under a key: nonce (24 bytes), then the compressed form XORed
// with the keystream of (table key, nonce). Without a key: the compressed
// form itself.
//
// Handles are cheap copies over one shared state per open table; any number
// of tasks may use them at once. Every operation is awaited. Writes outside
// a transaction (store, delete_key) are single atomic database writes;
// TableDBTransaction gathers several and commits them all or nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kv_database/key_value_database.h"
#include "lumerk_core/crypto/component_directory.h"
#include "lumerk_core/crypto/guard.h"
#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/core_types/values/json_helpers.h"
#include "lumerk_core/lumerk_config/config.h"
#include "lumerk_tools/async_mutex.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

// What a table store and its tables reach of their network core: the
// component registry (the crypto component, the table store itself), the
// current configuration (a snapshot per use) and the log key that every log
// event carries in "__LUMERK_LOG_KEY".
struct TableRegistry {
  ComponentDirectoryHandle components;
  std::function<std::shared_ptr<const LumerkConfig>()> config;
  std::string log_key;

  // The crypto system of `kind`; a missing Crypto component or an
  // unsupported kind is a broken invariant (fatal).
  CryptoSystemGuard crypto_system(CryptoKind kind) const;
  std::vector<log::Field> log_fields() const { return {{"__LUMERK_LOG_KEY", log_key}}; }

  // The registered component of type C; its absence is a broken invariant.
  template <class C>
  std::shared_ptr<C> lookup() const {
    std::shared_ptr<C> c = components ? components->template lookup<C>() : nullptr;
    auto found = c ? std::optional(std::move(c)) : std::nullopt;
    return unwrap_or_log(std::move(found));
  }
};
using TableRegistryHandle = std::shared_ptr<const TableRegistry>;

// The common conversion of a database I/O error.
LumerkAPIError api_error_from_io(const IoError& error);

// The column count stored in `database`, read on the blocking pool.
Awaitable<APIResult<uint32_t>> database_stored_column_count(KeyValueDatabase database);

// The shared, immutable state of one open table behind all its handles and
// transactions. The database closes when the last of them is gone.
struct TableDBUnlockedInner {
  std::string table;  // the storage name: log lines show it, never the caller's name
  TableRegistryHandle registry;
  KeyValueDatabase database;
  AsyncMutex<> commit_lock;  // taken only by transaction commits
  std::optional<SharedSecret> encryption_key;
  std::optional<SharedSecret> decryption_key;

  std::string debug_text() const { return "TableDBUnlockedInner(table=" + table + ")"; }
};

class TableDBTransaction;

class TableDB {
 public:
  // A new shared state over `database` and a handle on it. The handle's
  // column count is `opened_column_count`, or the stored count when that is
  // 0; the stored count is read either way and its failure makes no handle.
  static Awaitable<APIResult<TableDB>> create(std::string table, TableRegistryHandle registry,
                                              KeyValueDatabase database, std::optional<SharedSecret> encryption_key,
                                              std::optional<SharedSecret> decryption_key, uint32_t opened_column_count);
  // A handle on an existing shared state, its column count chosen as above.
  static Awaitable<APIResult<TableDB>> from_unlocked_inner(std::shared_ptr<TableDBUnlockedInner> inner,
                                                           uint32_t opened_column_count);

  // The column count stored in the table's database.
  Awaitable<APIResult<uint32_t>> database_column_count() const;

  // The value under `key` in column `col`, or nothing.
  Awaitable<APIResult<std::optional<ByteBuffer>>> load(uint32_t col, std::span<const uint8_t> key) const;
  // Writes one key and value as one atomic database write.
  Awaitable<APIResult<void>> store(uint32_t col, std::span<const uint8_t> key, std::span<const uint8_t> value) const;
  // Removes the key and gives back its old value, or nothing when it was
  // absent. The row is gone even when the old value then fails to decode.
  Awaitable<APIResult<std::optional<ByteBuffer>>> delete_key(uint32_t col, std::span<const uint8_t> key) const;
  // Every key of the column, decoded, in the database's listing order. One
  // key that does not decode fails the whole listing.
  Awaitable<APIResult<std::vector<ByteBuffer>>> get_keys(uint32_t col) const;

  // Typed JSON records: the JSON text is the stored value. An absent key
  // reads as nothing; bytes that are not JSON of T give Internal with the
  // reader's text and stay stored.
  template <class T>
  Awaitable<APIResult<std::optional<T>>> load_json(uint32_t col, std::span<const uint8_t> key) const;
  template <class T>
  Awaitable<APIResult<void>> store_json(uint32_t col, std::span<const uint8_t> key, const T& value) const;

  // A new, empty transaction on this table (clone of this handle).
  TableDBTransaction begin_transaction() const;

  // Maintenance of the table's database (a WAL checkpoint); slow runs are
  // reported at DEBUG, never cut short.
  Awaitable<APIResult<void>> cleanup() const;

  // The stored form of already compressed `data`: the key form with
  // `keyed_nonce`, the value form without. A copy when the table has no key.
  Awaitable<ByteBuffer> maybe_encrypt(ByteBuffer data, bool keyed_nonce) const;
  // The compressed form inside a stored form; "data too short for nonce"
  // for fewer than 24 bytes. A copy when the table has no key.
  Awaitable<Result<ByteBuffer, IoError>> maybe_decrypt(ByteBuffer data) const;

  uint32_t opened_column_count() const { return opened_column_count_; }
  const std::shared_ptr<TableDBUnlockedInner>& unlocked_inner() const { return unlocked_inner_; }
  const std::string& table_name() const { return unlocked_inner_->table; }

  std::string debug_text() const;

 private:
  friend class TableDBTransaction;
  TableDB(std::shared_ptr<TableDBUnlockedInner> inner, uint32_t count)
      : unlocked_inner_(std::move(inner)), opened_column_count_(count) {}

  static Awaitable<APIResult<std::optional<ByteBuffer>>> load_impl(TableDB self, uint32_t col, ByteBuffer key);
  static Awaitable<APIResult<void>> store_impl(TableDB self, uint32_t col, ByteBuffer key, ByteBuffer value);
  static Awaitable<APIResult<std::optional<ByteBuffer>>> delete_impl(TableDB self, uint32_t col, ByteBuffer key);
  static Awaitable<APIResult<std::vector<ByteBuffer>>> get_keys_impl(TableDB self, uint32_t col);
  static Awaitable<APIResult<void>> cleanup_impl(TableDB self);
  static Awaitable<ByteBuffer> encrypt_impl(std::shared_ptr<TableDBUnlockedInner> inner, ByteBuffer data,
                                            bool keyed_nonce);
  static Awaitable<Result<ByteBuffer, IoError>> decrypt_impl(std::shared_ptr<TableDBUnlockedInner> inner,
                                                             ByteBuffer data);

  // Generic "Column exceeds opened column count C >= N", or nothing.
  std::optional<LumerkAPIError> check_column(uint32_t col) const;
  uint64_t decompression_limit() const;
  // The old or loaded stored value, decrypted and decompressed.
  Awaitable<APIResult<ByteBuffer>> decode_value(ByteBuffer stored) const;

  std::shared_ptr<TableDBUnlockedInner> unlocked_inner_;
  uint32_t opened_column_count_ = 0;
};

// The mutable part of a transaction, shared by every reference to it. A
// batch still pending when the last reference goes is logged and dropped.
struct TableDBTransactionInner {
  explicit TableDBTransactionInner(TableRegistryHandle r) : batch(DBTransaction()), registry(std::move(r)) {}
  TableDBTransactionInner(const TableDBTransactionInner&) = delete;
  TableDBTransactionInner& operator=(const TableDBTransactionInner&) = delete;
  ~TableDBTransactionInner();

  std::mutex mutex;
  std::optional<DBTransaction> batch;  // absent once committed or rolled back
  TableRegistryHandle registry;

  std::string debug_text();
};

// Writes to one table gathered in order and applied in one atomic database
// write by commit. Nothing reaches the database before that, and reads
// through the table do not see pending writes. Copies are references to the
// same transaction; commit and rollback complete it for all of them.
class TableDBTransaction {
 public:
  Awaitable<APIResult<void>> store(uint32_t col, std::span<const uint8_t> key, std::span<const uint8_t> value) const;
  Awaitable<APIResult<void>> delete_key(uint32_t col, std::span<const uint8_t> key) const;
  template <class T>
  Awaitable<APIResult<void>> store_json(uint32_t col, std::span<const uint8_t> key, const T& value) const;

  // Completes the transaction and writes its batch under the table's commit
  // lock; an empty batch is done without lock or database call.
  Awaitable<APIResult<void>> commit() &&;
  // Completes the transaction and discards its batch.
  void rollback() &&;

  const TableDB& db() const { return db_; }
  std::string debug_text() const;

 private:
  friend class TableDB;
  explicit TableDBTransaction(TableDB db)
      : db_(std::move(db)), inner_(std::make_shared<TableDBTransactionInner>(db_.unlocked_inner()->registry)) {}

  static Awaitable<APIResult<void>> store_impl(TableDBTransaction self, uint32_t col, ByteBuffer key, ByteBuffer value);
  static Awaitable<APIResult<void>> delete_impl(TableDBTransaction self, uint32_t col, ByteBuffer key);
  static Awaitable<APIResult<void>> commit_impl(TableDB db, std::shared_ptr<TableDBTransactionInner> inner);

  TableDB db_;
  std::shared_ptr<TableDBTransactionInner> inner_;
};

namespace table_store_detail {

Awaitable<APIResult<void>> failed(LumerkAPIError error);

// The record's JSON text, or Internal with the writer's error.
template <class T>
APIResult<ByteBuffer> json_bytes(const T& value) {
  auto text = write_json_text(value);
  if (!text) return err(LumerkAPIError::internal(text.error()));
  return ByteBuffer(text->begin(), text->end());
}

// The whole value read as T (only blanks may follow it), or Internal with
// the reader's error.
template <class T>
APIResult<T> json_record(const ByteBuffer& bytes) {
  auto r = read_json_bytes<T>(bytes);
  if (!r) return err(LumerkAPIError::internal(r.error()));
  return std::move(*r);
}

template <class T>
Awaitable<APIResult<std::optional<T>>> load_json(TableDB db, uint32_t col, ByteBuffer key) {
  auto loaded = co_await db.load(col, key);
  if (!loaded) co_return err(std::move(loaded.error()));
  if (!*loaded) co_return APIResult<std::optional<T>>(std::nullopt);
  auto record = json_record<T>(**loaded);
  if (!record) co_return err(std::move(record.error()));
  co_return APIResult<std::optional<T>>(std::move(*record));
}

}  // namespace table_store_detail

template <class T>
Awaitable<APIResult<std::optional<T>>> TableDB::load_json(uint32_t col, std::span<const uint8_t> key) const {
  return table_store_detail::load_json<T>(*this, col, ByteBuffer(key.begin(), key.end()));
}

template <class T>
Awaitable<APIResult<void>> TableDB::store_json(uint32_t col, std::span<const uint8_t> key, const T& value) const {
  auto bytes = table_store_detail::json_bytes(value);
  if (!bytes) {
    return table_store_detail::failed(std::move(bytes.error()));
  }
  return store_impl(*this, col, ByteBuffer(key.begin(), key.end()), std::move(*bytes));
}

template <class T>
Awaitable<APIResult<void>> TableDBTransaction::store_json(uint32_t col, std::span<const uint8_t> key,
                                                          const T& value) const {
  auto bytes = table_store_detail::json_bytes(value);
  if (!bytes) {
    return table_store_detail::failed(std::move(bytes.error()));
  }
  return store_impl(*this, col, ByteBuffer(key.begin(), key.end()), std::move(*bytes));
}

}  // namespace lumerk
