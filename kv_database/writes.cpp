// Batched writes, the single delete and the cleanup of a key-value database.
#include <memory>

#include "kv_database/database_inner.h"

namespace lumerk {
namespace {

using detail::DatabaseSchema;

Result<void, DatabaseError> column_in_range(const DatabaseSchema& s, uint32_t col) {
  if (col >= s.config.columns) return err(DatabaseError::invalid_column_index(col));
  return {};
}

Result<void, DatabaseError> apply(Connection& c, const DatabaseSchema& s, const DBTransactionOp::Insert& op) {
  if (auto r = column_in_range(s, op.col); !r) return r;
  auto stmt = c.prepare_cached(s.columns[op.col].insert_or_replace);
  if (!stmt) return err(std::move(stmt.error()));
  if (auto r = stmt->expect_parameters(2); !r) return r;
  std::string key = encode_key(op.key);
  if (auto r = stmt->bind_text(1, key); !r) return r;
  if (auto r = stmt->bind_blob(2, op.value); !r) return r;
  return detail::run_one_key_write(c, *stmt);
}

Result<void, DatabaseError> apply(Connection& c, const DatabaseSchema& s, const DBTransactionOp::Delete& op) {
  if (auto r = column_in_range(s, op.col); !r) return r;
  auto stmt = c.prepare_cached(s.columns[op.col].delete_key);
  if (!stmt) return err(std::move(stmt.error()));
  if (auto r = stmt->expect_parameters(1); !r) return r;
  std::string key = encode_key(op.key);
  if (auto r = stmt->bind_text(1, key); !r) return r;
  return stmt->run_for_effect();
}

Result<void, DatabaseError> apply(Connection& c, const DatabaseSchema& s, const DBTransactionOp::DeletePrefix& op) {
  if (auto r = column_in_range(s, op.col); !r) return r;
  auto stmt = c.prepare_cached(s.columns[op.col].delete_prefix);
  if (!stmt) return err(std::move(stmt.error()));
  if (auto r = stmt->expect_parameters(1); !r) return r;
  std::string pattern = like_prefix_pattern(op.prefix);
  pattern.push_back('%');
  if (auto r = stmt->bind_text(1, pattern); !r) return r;
  return stmt->run_for_effect();
}

Result<void, DatabaseError> run_cached(Connection& c, std::string_view sql) {
  auto stmt = c.prepare_cached(sql);
  if (!stmt) return err(std::move(stmt.error()));
  return stmt->run_for_effect();
}

void rollback_if_open(Connection& c) {
  if (c.in_transaction()) (void)run_cached(c, "ROLLBACK");
}

Result<void, DatabaseError> write_batch(Connection& c, const DatabaseSchema& s, const DBTransaction& tx) {
  if (auto r = run_cached(c, "BEGIN DEFERRED"); !r) return r;
  for (const auto& op : tx.ops) {
    auto r = std::visit([&](const auto& o) { return apply(c, s, o); }, op.op);
    if (!r) {
      rollback_if_open(c);
      return r;
    }
  }
  auto committed = run_cached(c, "COMMIT");
  rollback_if_open(c);
  return committed;
}

Result<std::optional<ByteBuffer>, DatabaseError> delete_returning(Connection& c, const TableStatements& t,
                                                                  const std::string& key) {
  auto stmt = c.prepare_cached(t.delete_key_returning);
  if (!stmt) return err(std::move(stmt.error()));
  auto value = detail::step_key_for_blob(*stmt, key);
  if (!value || !*value) return value;
  // Finish the statement so the delete commits now.
  for (;;) {
    auto more = stmt->step();
    if (!more) return err(std::move(more.error()));
    if (!*more) break;
  }
  return value;
}

Result<void, DatabaseError> cleanup_work(Connection& c, VacuumMode mode) {
  if (mode == VacuumMode::Incremental) {
    // The pragma frees one page per step and reports each with an empty
    // row, so it runs to its end instead of as a row-less statement.
    if (auto r = c.execute_ignoring_rows("PRAGMA incremental_vacuum"); !r) return r;
  } else if (mode == VacuumMode::Full) {
    if (auto r = c.execute("VACUUM"); !r) return r;
  }
  return c.pragma_update("wal_checkpoint", "TRUNCATE");
}

// The awaited operations are free coroutines that own a reference to the
// database, so an operation outlives the handle it was made from.
Awaitable<Result<void, DBTransactionError>> write_awaited(std::shared_ptr<detail::KeyValueDatabaseInner> inner,
                                                          DBTransaction transaction) {
  auto shared = std::make_shared<const DBTransaction>(std::move(transaction));
  auto work = [schema = inner->schema, shared, change = inner->change()](Connection& c) mutable {
    auto r = write_batch(c, *schema, *shared);
    change.done();
    return r;
  };
  auto op = detail::call_async(inner->choose(), std::move(work));
  auto r = co_await std::move(op);
  if (!r) co_return err(DBTransactionError{detail::to_io(std::move(r.error())), *shared});
  co_return Result<void, DBTransactionError>{};
}

Awaitable<Result<void, IoError>> cleanup_awaited(std::shared_ptr<detail::KeyValueDatabaseInner> inner) {
  auto work = [mode = inner->schema->config.vacuum_mode, change = inner->change()](Connection& c) mutable {
    auto r = cleanup_work(c, mode);
    change.done();
    return r;
  };
  auto op = detail::call_async(inner->choose(), std::move(work));
  auto r = co_await std::move(op);
  if (!r) co_return err(detail::to_io(std::move(r.error())));
  co_return Result<void, IoError>{};
}

}  // namespace

Awaitable<Result<void, DBTransactionError>> KeyValueDatabase::write(DBTransaction transaction) const {
  return write_awaited(inner_, std::move(transaction));
}

Result<std::optional<ByteBuffer>, IoError> KeyValueDatabase::delete_key(uint32_t col,
                                                                        std::span<const uint8_t> key) const {
  std::string encoded = encode_key(key);
  if (col >= columns()) return err(detail::to_io(DatabaseError::invalid_column_index(col)));
  detail::ensure_blocking_allowed("KeyValueDatabase::delete_key");
  auto work = [schema = inner_->schema, col, encoded = std::move(encoded),
               change = inner_->change()](Connection& c) mutable {
    auto r = delete_returning(c, schema->columns[col], encoded);
    change.done();
    return r;
  };
  auto r = detail::call_blocking(inner_->choose(), std::move(work));
  if (!r) return err(detail::to_io(std::move(r.error())));
  return std::move(*r);
}

Awaitable<Result<void, IoError>> KeyValueDatabase::cleanup() const { return cleanup_awaited(inner_); }

}  // namespace lumerk
