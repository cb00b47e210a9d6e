#include <fmt/format.h>

#include "lumerk_core/table_store/compression.h"
#include "lumerk_core/logging/duration_recorder.h"
#include "lumerk_core/table_store/table_db.h"
#include "lumerk_tools/log.h"

namespace lumerk {

namespace {
constexpr std::string_view kTransactionLog = "tstore";
constexpr uint64_t kCommitLockLimitUs = 200'000;
}  // namespace

TableDBTransactionInner::~TableDBTransactionInner() {
  if (!batch) return;
  log::error(kTransactionLog, "Dropped transaction without commit or rollback", registry->log_fields());
  batch.reset();
}

std::string TableDBTransactionInner::debug_text() {
  std::lock_guard lock(mutex);
  if (!batch) return "TableDBTransactionInner()";
  return fmt::format("TableDBTransactionInner(len={})", batch->ops.size());
}

std::string TableDBTransaction::debug_text() const {
  return fmt::format("TableDBTransaction {{ db: {}, inner: {} }}", db_.debug_text(),
                     inner_ ? inner_->debug_text() : std::string("TableDBTransactionInner()"));
}

Awaitable<APIResult<void>> TableDBTransaction::store(uint32_t col, std::span<const uint8_t> key,
                                                     std::span<const uint8_t> value) const {
  return store_impl(*this, col, ByteBuffer(key.begin(), key.end()), ByteBuffer(value.begin(), value.end()));
}

Awaitable<APIResult<void>> TableDBTransaction::delete_key(uint32_t col, std::span<const uint8_t> key) const {
  return delete_impl(*this, col, ByteBuffer(key.begin(), key.end()));
}

Awaitable<APIResult<void>> TableDBTransaction::store_impl(TableDBTransaction self, uint32_t col, ByteBuffer key,
                                                          ByteBuffer value) {
  if (auto bad = self.db_.check_column(col)) co_return err(std::move(*bad));
  ByteBuffer compressed_key = compress_sized(key);
  ByteBuffer stored_key = co_await self.db_.maybe_encrypt(std::move(compressed_key), true);
  ByteBuffer compressed_value = compress_sized(value);
  ByteBuffer stored_value = co_await self.db_.maybe_encrypt(std::move(compressed_value), false);
  std::lock_guard lock(self.inner_->mutex);
  if (!self.inner_->batch) co_return err(LumerkAPIError::generic("store failed, transaction already completed"));
  self.inner_->batch->ops.emplace_back(DBTransactionOp::Insert{col, std::move(stored_key), std::move(stored_value)});
  co_return APIResult<void>{};
}

Awaitable<APIResult<void>> TableDBTransaction::delete_impl(TableDBTransaction self, uint32_t col, ByteBuffer key) {
  if (auto bad = self.db_.check_column(col)) co_return err(std::move(*bad));
  ByteBuffer compressed_key = compress_sized(key);
  ByteBuffer stored_key = co_await self.db_.maybe_encrypt(std::move(compressed_key), true);
  std::lock_guard lock(self.inner_->mutex);
  if (!self.inner_->batch) co_return err(LumerkAPIError::generic("delete failed, transaction already completed"));
  self.inner_->batch->ops.emplace_back(DBTransactionOp::Delete{col, std::move(stored_key)});
  co_return APIResult<void>{};
}

Awaitable<APIResult<void>> TableDBTransaction::commit() && {
  // The coroutine owns the transaction from here; this object is left empty.
  return commit_impl(db_, std::move(inner_));
}

void TableDBTransaction::rollback() && {
  auto inner = std::move(inner_);
  if (!inner) return;
  std::lock_guard lock(inner->mutex);
  inner->batch.reset();
}

Awaitable<APIResult<void>> TableDBTransaction::commit_impl(TableDB db, std::shared_ptr<TableDBTransactionInner> inner) {
  std::optional<DBTransaction> batch;
  if (inner) {
    std::lock_guard lock(inner->mutex);
    batch.swap(inner->batch);
  }
  if (!batch) co_return err(LumerkAPIError::generic("transaction already completed"));
  if (batch->ops.empty()) co_return APIResult<void>{};

  const auto shared = db.unlocked_inner();
  KeyValueDatabase database = shared->database;
  auto report = [shared](const std::string& message) {
    log::debug(kTransactionLog, fmt::format("TableDBTransaction({})::commit lock: {}", shared->table, message),
               shared->registry->log_fields());
  };
  auto locking = shared->commit_lock.lock_owned();
  auto guard = co_await with_duration_limit(std::move(locking), kCommitLockLimitUs, std::move(report));

  auto written = co_await database.write(std::move(*batch));
  if (!written) {
    log::error(kTransactionLog,
               fmt::format("commit failed, transaction lost: DBTransactionError {{ error: {}, lost operations: {} }}",
                           written.error().error.debug_text(), written.error().transaction.ops.size()),
               shared->registry->log_fields());
    co_return err(LumerkAPIError::generic(fmt::format(
        "commit failed, transaction lost: TransactionError {{ error: {} }}", written.error().error.debug_text())));
  }
  co_return APIResult<void>{};
}

}  // namespace lumerk
