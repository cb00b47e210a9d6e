// A history file in a temporary folder of its own, made as the program's
// start-up makes it, an identity signed in on it and one open connection:
// what the tests of the service's row-level steps (delivery rows, the
// retry queue, the trust store, the groups' rows, the away reply) stand on.
// Failures are test failures; `sign_in` and `open` say whether the history
// is ready.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "lumerk_tools/testing/test_support.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/testing/table_rows.h"

namespace messenger::history_testing {

class SignedInHistory {
  // First, so that it outlives the connection and the state.
  lumerk::testing::TempDir dir_;

 public:
  // `vault_application`: the device's own, so that devices side by side
  // keep their keys apart.
  explicit SignedInHistory(std::string vault_application = std::string(kVaultApplication)) {
    auto made = init_local_schema((dir_.path() / "secure-history.sqlite3").string(), std::move(vault_application));
    if (!made) {
      ADD_FAILURE() << made.error();
      return;
    }
    state = *made;
  }
  SignedInHistory(const SignedInHistory&) = delete;
  SignedInHistory& operator=(const SignedInHistory&) = delete;

  // Signs `context` in and opens the connection; false (and a failure)
  // when the file could not be made or opened.
  bool sign_in(SecureContext context) {
    if (!state) return false;
    state->context.set(std::move(context));
    return open();
  }
  // Opens the connection with nobody signed in (a test signs up itself).
  bool open() {
    if (!state) return false;
    auto c = open_local_database(state->database_path);
    if (!c) {
      ADD_FAILURE() << c.error();
      return false;
    }
    db = std::move(*c);
    return true;
  }

  MessengerServiceState& s() { return *state; }
  // The folder the history file is in, removed with it.
  const std::filesystem::path& folder() const { return dir_.path(); }

  void exec(std::string_view sql, const SqlValues& values = {}) {
    auto done = execute_cached(*db, sql, values);
    ASSERT_TRUE(done) << done.error().to_string() << " in " << sql;
  }
  // The one integer `sql` reads, or -1 (and a failure).
  int64_t count(std::string_view sql, const SqlValues& values = {}) { return table_rows::count(*db, sql, values); }
  // The one text `sql` reads, or "<none>".
  std::string text(std::string_view sql, const SqlValues& values = {}) { return table_rows::text(*db, sql, values); }

  std::shared_ptr<MessengerServiceState> state;
  std::unique_ptr<Connection> db;
};

}  // namespace messenger::history_testing
