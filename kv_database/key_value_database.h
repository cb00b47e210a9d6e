// The key-value database: byte values under byte keys in a fixed number of
// numbered columns, kept in one SQLite file in WAL mode. Changes and listings
// run on a worker connection (a connection owned by a thread of its own). A
// point read runs on the caller's thread, on a read connection of its own,
// unless a change is queued or running: it then queues behind the change on
// a worker, so a read sees every change started before it. Copies of a
// handle share the database, which closes when the last copy is released.
//
// Waiting: write, cleanup and get_keys are awaited and suspend the caller's
// task, not its thread; get does too when it queues on a worker (after
// busy-waiting a few microseconds for its usually quick answer), and
// otherwise holds its thread for the read itself. open, stored_column_count
// and delete_key block the calling thread until the worker answers, so they
// must not be called on a runtime thread (that stops the program): callers
// there go through run_blocking.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kv_database/errors.h"
#include "kv_database/key_encoding.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"

namespace lumerk {

enum class VacuumMode : uint8_t {
  CheckpointOnly = 0,  // auto_vacuum none; cleanup truncates the WAL
  Incremental = 1,     // auto_vacuum incremental; cleanup runs incremental_vacuum first
  Full = 2,            // auto_vacuum none; cleanup runs VACUUM first
};

struct KeyValueDatabaseConfig {
  uint64_t connections = 1;      // worker connections; 0 counts as 1
  uint32_t columns = 1;          // at least 1
  uint32_t open_flags = 0x8006;  // SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX
  VacuumMode vacuum_mode = VacuumMode::CheckpointOnly;
};

// The SQL texts of one table, built once at open.
struct TableStatements {
  explicit TableStatements(std::string table_name);

  std::string table_name;
  std::string select_value;
  std::string insert_or_replace;
  std::string delete_key;
  std::string delete_key_returning;
  std::string delete_prefix;
  std::string select_keys;
};

struct DBTransactionOp {
  struct Insert {
    uint32_t col = 0;
    ByteBuffer key;
    ByteBuffer value;
    bool operator==(const Insert&) const = default;
  };
  struct Delete {
    uint32_t col = 0;
    ByteBuffer key;
    bool operator==(const Delete&) const = default;
  };
  struct DeletePrefix {
    uint32_t col = 0;
    ByteBuffer prefix;
    bool operator==(const DeletePrefix&) const = default;
  };

  DBTransactionOp(Insert op) : op(std::move(op)) {}
  DBTransactionOp(Delete op) : op(std::move(op)) {}
  DBTransactionOp(DeletePrefix op) : op(std::move(op)) {}
  bool operator==(const DBTransactionOp&) const = default;

  std::variant<Insert, Delete, DeletePrefix> op;
};

// An ordered batch of changes, written all or nothing.
struct DBTransaction {
  DBTransaction() { ops.reserve(256); }

  // Appends an insert with copies of key and value. The column is checked
  // when the batch is written.
  void put(uint32_t col, std::span<const uint8_t> key, std::span<const uint8_t> value) {
    ops.emplace_back(
        DBTransactionOp::Insert{col, ByteBuffer(key.begin(), key.end()), ByteBuffer(value.begin(), value.end())});
  }

  std::vector<DBTransactionOp> ops;
};

// A failed batch write: nothing of the batch is in the file, and the batch
// comes back whole.
struct DBTransactionError {
  IoError error;
  DBTransaction transaction;

  std::string to_string() const { return error.to_string(); }
  std::string debug_text() const { return error.debug_text(); }
};

namespace detail {
struct KeyValueDatabaseInner;
}

class KeyValueDatabase {
 public:
  // `config` with its column count replaced; 0 stops the program.
  static KeyValueDatabaseConfig config_with_columns(KeyValueDatabaseConfig config, uint32_t columns);

  // Opens or creates the database file at `path`, sets up every connection
  // and grows the file to `config.columns` columns. Blocks.
  static Result<KeyValueDatabase, IoError> open(const std::string& path, const KeyValueDatabaseConfig& config);

  // The column count the file records (0 when missing or unreadable). Blocks.
  Result<uint32_t, IoError> stored_column_count() const;

  // Applies the batch in one transaction, all or nothing. Awaited.
  Awaitable<Result<void, DBTransactionError>> write(DBTransaction transaction) const;

  // Deletes one key and gives back the value it had, or nothing when it was
  // absent. Blocks.
  Result<std::optional<ByteBuffer>, IoError> delete_key(uint32_t col, std::span<const uint8_t> key) const;

  // Keeps the file and its write-ahead log small, by the vacuum mode. Awaited.
  Awaitable<Result<void, IoError>> cleanup() const;

  // The value under `key` in column `col`, or nothing. The key's text form is
  // taken when the call is made; the work runs when awaited.
  Awaitable<Result<std::optional<ByteBuffer>, IoError>> get(uint32_t col, std::span<const uint8_t> key) const;

  // Every key of column `col`, in no promised order. Awaited; an abandoned
  // wait lets the scan finish on the connection.
  Awaitable<Result<std::vector<ByteBuffer>, IoError>> get_keys(uint32_t col) const;

  const std::string& path() const;
  const KeyValueDatabaseConfig& config() const;
  uint32_t columns() const { return config().columns; }

 private:
  explicit KeyValueDatabase(std::shared_ptr<detail::KeyValueDatabaseInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<detail::KeyValueDatabaseInner> inner_;
};

}  // namespace lumerk
