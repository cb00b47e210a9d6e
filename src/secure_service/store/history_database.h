// The history database "secure-history.sqlite3": where it lives, how a
// connection is opened and configured, the schema the start-up step creates,
// the start-up migrations of older files and the one-time contact migration.
//
// One connection per operation, owned by the task that opened it and never
// shared between threads; tasks on the runtime run this work on the blocking
// pool. No in-process lock guards the file (lock order: none).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "src/secure_service/store/statements.h"

namespace messenger {

inline constexpr std::string_view kHistoryFileName = "secure-history.sqlite3";
inline constexpr std::string_view kAppIdentifier = "tarnwick.messenger";

// The file's path in the user's data folder: $XDG_DATA_HOME, else
// ~/.local/share, joined with the application identifier and the file name.
// Fails when neither variable names a folder.
Result<std::string, std::string> default_history_database_path();

// A new connection to `path`: read-write, create, URI names, no mutex;
// extended result codes; journal mode WAL; busy timeout 5000 ms.
Result<std::unique_ptr<Connection>, std::string> open_local_database(const std::string& path);

// The file's part of the start-up step: makes the parent folder, creates
// the schema and runs the start-up migrations. Returns the connection that
// did so, still open, for the caller to close once its own are open.
Result<std::unique_ptr<Connection>, std::string> create_local_schema(const std::string& path);

// Files the direct-message peers of `account_user_id` as buddies, once per
// file: the number of buddies added, 0 once the file's marker is set.
Result<int64_t, std::string> migrate_prior_contacts(const std::string& path, int64_t account_user_id);

// The schema: 16 tables and 12 indexes, each "IF NOT EXISTS".
extern const std::string_view kSchemaBatch;

}  // namespace messenger
