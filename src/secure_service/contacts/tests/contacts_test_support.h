// The fixture of the buddy-list tests: the trust fixture's real history
// file and signed-in account, with writers of buddy, request, blocked-
// identity and pin rows and a dump of the four trust tables (the buddy and
// pin writers and the dump also serve any other history file).
#pragma once

#include <string>

#include "src/secure_service/testing/table_rows.h"
#include "src/secure_service/trust/tests/trust_test_support.h"

namespace messenger::trust_testing {

inline void insert_buddy(Connection& db, int64_t account, int64_t peer, const std::string& name, const std::string& key,
                         int64_t blocked = 0) {
  auto done = execute_cached(
      db,
      "INSERT INTO local_contacts(account_user_id,peer_user_id,username,public_key,blocked,added_at,updated_at) "
      "VALUES(?,?,?,?,?,?,?)",
      {account, peer, name, key, blocked, std::string(kOld), std::string(kOld)});
  ASSERT_TRUE(done) << done.error().to_string();
}

inline void insert_pin(Connection& db, int64_t account, int64_t peer, const std::string& key) {
  auto done = execute_cached(db, "INSERT INTO secure_peers VALUES(?,?,'Bob',?,0,?,?)",
                             {account, peer, key, std::string(kOld), std::string(kOld)});
  ASSERT_TRUE(done) << done.error().to_string();
}

// Every row of the trust tables, one text per table, in key order.
inline std::string trust_tables(Connection& db) {
  std::string out;
  for (const char* table : {"local_contacts", "local_contact_requests", "local_blocked_identities", "secure_peers"}) {
    out += std::string(table) + "=" + table_rows::every_row(db, table) + "\n";
  }
  return out;
}

class BuddyTables : public TrustStore {
 protected:
  void buddy(int64_t peer, const std::string& name, const std::string& key, int64_t blocked = 0) {
    insert_buddy(*db_, kAccount, peer, name, key, blocked);
  }
  void blocked_identity(int64_t peer, const std::string& name, const std::string& key) {
    exec("INSERT INTO local_blocked_identities VALUES(?,?,?,?,?,?)",
         {kAccount, peer, name, key, std::string(kOld), std::string(kOld)});
  }
  void request(int64_t peer, const std::string& direction, const std::string& name, const std::string& key,
               const std::string& status = "pending") {
    exec("INSERT INTO local_contact_requests(account_user_id,peer_user_id,direction,request_id,username,public_key,"
         "status,created_at,updated_at,next_attempt_at) VALUES(?,?,?,'req-1',?,?,?,?,?,?)",
         {kAccount, peer, direction, name, key, status, std::string(kOld), std::string(kOld), std::string(kOld)});
  }
  void pin(int64_t peer, const std::string& key) { insert_pin(*db_, kAccount, peer, key); }

  std::string tables() { return trust_tables(*db_); }

  // One column of the buddy row as text, or "<none>".
  std::string buddy_column(std::string_view name, int64_t peer) {
    return table_rows::text(
        *db_,
        "SELECT CAST(" + std::string(name) + " AS TEXT) FROM local_contacts WHERE account_user_id=? AND peer_user_id=?",
        {kAccount, peer});
  }

  const std::string key_ = key_text(filled_key(0xfb));
  const std::string other_key_ = key_text(filled_key(0x02));
};

}  // namespace messenger::trust_testing
