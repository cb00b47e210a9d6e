// The shared state behind every KeyValueDatabase handle, and the ways work
// reaches a worker connection. Internal to the database.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kv_database/key_value_database.h"
#include "kv_database/worker.h"

namespace lumerk::detail {

// Everything fixed at open. Commands on the workers hold it, never the
// handle's state, so the last handle is always released off the workers.
struct DatabaseSchema {
  std::string path;
  KeyValueDatabaseConfig config;
  std::vector<TableStatements> columns;  // "column_0" … "column_{columns-1}"
  TableStatements control{"control"};
};

// Statements a reader connection keeps prepared (one per column it reads).
inline constexpr std::size_t kReaderStatementCacheCapacity = 256;

// Connections that serve point reads on the caller's own thread, each used
// by one caller at a time. WAL lets them read beside the workers' writes.
class ReaderPool {
 public:
  ReaderPool(std::string path, int open_flags) : path_(std::move(path)), open_flags_(open_flags) {}

  // An idle connection, or a new one; nothing when none can be opened.
  std::unique_ptr<Connection> take();
  void give_back(std::unique_ptr<Connection> c);

 private:
  std::string path_;
  int open_flags_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

// Marks one change to the file (a write, a delete, a cleanup) from the moment
// it is queued for a worker until it has run, or was dropped unrun.
class ChangeInFlight {
 public:
  explicit ChangeInFlight(std::atomic<uint64_t>& count) : count_(&count) {
    count_->fetch_add(1, std::memory_order_relaxed);
  }
  ChangeInFlight(ChangeInFlight&& o) noexcept : count_(std::exchange(o.count_, nullptr)) {}
  ChangeInFlight& operator=(ChangeInFlight&&) = delete;
  ChangeInFlight(const ChangeInFlight&) = delete;
  ~ChangeInFlight() { done(); }

  // Called once the change is in the file (or failed).
  void done() {
    if (count_ != nullptr) std::exchange(count_, nullptr)->fetch_sub(1, std::memory_order_release);
  }

 private:
  std::atomic<uint64_t>* count_;
};

struct KeyValueDatabaseInner {
  std::shared_ptr<const DatabaseSchema> schema;
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<uint64_t> counter{0};
  // Changes queued or running on a worker. A point read made while there is
  // none runs on the caller's thread; otherwise it queues behind them on a
  // worker, so a read always sees every change started before it.
  std::atomic<uint64_t> changes_in_flight{0};
  // Declared after the workers, so closed before them: the workers' close
  // stays the file's last, which checkpoints the log off the callers.
  std::optional<ReaderPool> readers;

  // Round-robin: one atomic addition per piece of work.
  Worker& choose() { return *workers[counter.fetch_add(1, std::memory_order_relaxed) % workers.size()]; }
  ChangeInFlight change() { return ChangeInFlight(changes_in_flight); }
  bool changes_pending() const { return changes_in_flight.load(std::memory_order_acquire) != 0; }
};

// Stops the program when a blocking call is made on a runtime thread.
void ensure_blocking_allowed(std::string_view operation);

template <class R>
R closed_or(std::optional<R> reply) {
  if (!reply) return err(DatabaseError::of(DatabaseError::Code::ConnectionClosed));
  return std::move(*reply);
}

// How long a single-statement call busy-waits for its answer before it
// sleeps (blocking calls) or suspends (get): such statements usually take a
// few microseconds, less than handing the thread over and back.
inline constexpr std::chrono::microseconds kQuickAnswerSpin{25};

// Runs `f(Connection&) -> Result<T, DatabaseError>` on `worker`, blocking the
// calling thread until it answers.
template <class F>
auto call_blocking(Worker& worker, F f) {
  return closed_or(worker.send(std::move(f)).receive_blocking(kQuickAnswerSpin));
}

// The same, awaited: sends `f` when first awaited and suspends until the
// worker answers. The caller keeps the database alive across the wait.
// Callers pass the work as a named object: GCC 12 mishandles temporaries
// with destructors inside a co_await expression.
template <class F>
auto call_async(Worker& worker, F f, std::chrono::nanoseconds spin = {})
    -> Awaitable<std::invoke_result_t<F&, Connection&>> {
  auto rx = worker.send(std::move(f));
  auto reply = co_await rx.receive(spin);
  co_return closed_or(std::move(reply));
}

inline IoError to_io(DatabaseError e) { return IoError::other(std::move(e)); }

// Control entries of the "control" table. A read fails only when its
// statement cannot be prepared; any other trouble gives `fallback`.
Result<uint32_t, DatabaseError> read_control_u32(Connection& c, const TableStatements& control, std::string_view key,
                                                 uint32_t fallback);
Result<void, DatabaseError> write_control_u32(Connection& c, const TableStatements& control, std::string_view key,
                                              uint32_t value);

// Runs an insert-or-replace of one key: exactly one changed row is success.
Result<void, DatabaseError> run_one_key_write(Connection& c, CachedStatement& stmt);

// Binds `key` to the one parameter of `stmt`, steps it once and reads the
// first column of the row as a blob: nothing when there is no row, an error
// when the column is not a blob.
Result<std::optional<ByteBuffer>, DatabaseError> step_key_for_blob(CachedStatement& stmt, const std::string& key);

}  // namespace lumerk::detail
