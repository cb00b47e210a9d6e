// The shared state behind every KeyValueDatabase handle, and the ways work
// reaches a worker connection. Internal to the database.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

struct KeyValueDatabaseInner {
  std::shared_ptr<const DatabaseSchema> schema;
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<uint64_t> counter{0};

  // Round-robin: one atomic addition per piece of work.
  Worker& choose() { return *workers[counter.fetch_add(1, std::memory_order_relaxed) % workers.size()]; }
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
