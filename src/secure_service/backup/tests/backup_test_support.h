// A history file with identities 7 and 8, rows of both in the ten tables the
// backup carries, and the signed-in context of either: what the collection
// and restore tests share.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "credential_store/secure.h"
#include "lumerk_tools/testing/test_support.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/crypto/sealing.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/statements.h"
#include "src/secure_service/testing/table_rows.h"

namespace messenger::backup_testing {

inline crypto::Key test_secret_key(int64_t user_id) {
  crypto::Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(user_id * 13 + 7 * i + 1);
  return k;
}
inline crypto::Key test_storage_key(int64_t user_id) {
  crypto::Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(user_id * 29 + 3 * i + 5);
  return k;
}

// Runs `sql` (one or more statements) on the state's history file.
inline void exec_sql(MessengerServiceState& state, const std::string& sql) {
  auto c = open_local_database(state.database_path);
  ASSERT_TRUE(c) << c.error();
  auto done = execute_batch(**c, sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().to_string();
}
// Rows of `a` in all ten tables, inserted out of their reading order; the
// values of identity 8 differ from those of 7 in every table.
inline void add_backup_rows(MessengerServiceState& state, int64_t a) {
  const std::string id = std::to_string(a);
  const std::string tag = "'" + id + "'";
  exec_sql(state,
           "INSERT INTO local_contacts VALUES(" + id + ",42,'Carol'," + tag +
               ",1,0,'C','Work','2026-01-03T00:00:00Z',"
               "'2026-01-04T00:00:00Z');"
               "INSERT INTO local_contacts VALUES(" +
               id + ",-5,'Dan','k-" + id +
               "',2,1,'','Buddies',"
               "'2026-01-03T00:00:00Z','2026-01-04T00:00:00Z');"
               "INSERT INTO local_contact_requests VALUES(" +
               id + ",42,'outgoing','r2','Carol','pk'," + tag +
               ",'pending',"
               "'2026-01-05T00:00:00Z','2026-01-05T00:00:01Z',NULL,'2026-01-06T00:00:00Z',NULL,'');"
               "INSERT INTO local_contact_requests VALUES(" +
               id +
               ",42,'incoming','r1','Carol','pk','','declined',"
               "'2026-01-05T00:00:00Z','2026-01-05T00:00:01Z','2026-01-05T00:00:02Z',NULL,'timeout " +
               id +
               "','');"
               "INSERT INTO local_blocked_identities VALUES(" +
               id + ",99,'Mallory','mk" + id +
               "','2026-01-07T00:00:00Z',"
               "'2026-01-07T00:00:01Z');"
               "INSERT INTO secure_peers VALUES(" +
               id +
               ",42,'Carol','pk',1,'2026-01-08T00:00:00Z','2026-01-08T00:00:01Z');"
               "INSERT INTO secure_peers VALUES(" +
               id + ",-5,'Dan','dk" + id +
               "',0,'2026-01-08T00:00:00Z',"
               "'2026-01-08T00:00:01Z');"
               "INSERT INTO secure_peer_rendezvous VALUES(" +
               id +
               ",42,'dev-b','Laptop','rk-b','1.2.0',NULL,"
               "'2026-01-09T00:00:00Z','2026-01-09T00:00:01Z');"
               "INSERT INTO secure_peer_rendezvous VALUES(" +
               id + ",42,'dev-a','','rk-a'," + tag +
               ",'2026-01-09T00:00:02Z',"
               "'2026-01-09T00:00:00Z','2026-01-09T00:00:01Z');"
               "INSERT INTO secure_peer_identity_records VALUES(" +
               id + ",42,'ir-" + id +
               "','2026-01-10T00:00:00Z');"
               "INSERT INTO local_groups VALUES(" +
               id +
               ",300,'Club',42,'member','mr-300',3,0,1,0,'2026-01-11T00:00:00Z',"
               "'2026-01-11T00:00:01Z','2026-01-11T00:00:02Z');"
               "INSERT INTO local_groups VALUES(" +
               id + ",-2,'Own'," + id + ",'owner','mr-" + id +
               "',1,0,0,1,"
               "'2026-01-11T00:00:00Z','2026-01-11T00:00:01Z',NULL);"
               "INSERT INTO local_group_members VALUES(" +
               id +
               ",-2,42,'Carol','pk','member',0,'2026-01-12T00:00:00Z');"
               "INSERT INTO local_group_members VALUES(" +
               id + ",-2," + id +
               ",'Me','mine','owner',1,"
               "'2026-01-12T00:00:00Z');"
               "INSERT INTO secure_messages(wire_id,account_user_id,conversation_type,target_id,sender_user_id,"
               "sender_username,body_nonce,body_cipher,created_at,is_self,read_at) VALUES('w-z-" +
               id + "'," + id + ",'dm',42,42,'Carol',x'000102030405060708090a0b0c0d0e0f1011121314151617',x'ff00fe" +
               (a == 7 ? "07" : "08") +
               "','2026-01-13T00:00:00Z',0,NULL);"
               "INSERT INTO secure_messages(wire_id,account_user_id,conversation_type,target_id,sender_user_id,"
               "sender_username,body_nonce,body_cipher,created_at,is_self,read_at) VALUES('w-a-" +
               id + "'," + id + ",'group',-2," + id +
               ",'Me',x'171615141312111000000000000000000000000000000000',x'',"
               "'2026-01-13T00:00:01Z',1,'2026-01-13T00:00:02Z');"
               "INSERT INTO secure_delivery_receipts(account_user_id,wire_id,recipient_user_id,delivered_at,read_at,"
               "attempt_count,next_attempt_at,failed,last_handoff_ok,last_error) VALUES(" +
               id + ",'w-a-" + id +
               "',42,NULL,NULL,3,"
               "'2026-01-14T00:00:00Z',1,0,'no route');"
               "INSERT INTO secure_delivery_receipts(account_user_id,wire_id,recipient_user_id,delivered_at,read_at,"
               "attempt_count,next_attempt_at,failed,last_handoff_ok,last_error) VALUES(" +
               id + ",'w-a-" + id +
               "',-5,'2026-01-14T00:00:01Z',"
               "'2026-01-14T00:00:02Z',0,NULL,0,1,NULL);");
}

// One history file and the state that names it.
struct History {
  lumerk::testing::TempDir dir;
  std::shared_ptr<MessengerServiceState> state;

  explicit History(std::string vault_application = std::string(kVaultApplication)) {
    auto made = init_local_schema((dir.path() / "secure-history.sqlite3").string(), std::move(vault_application));
    if (!made) ADD_FAILURE() << made.error();
    state = made ? *made : std::make_shared<MessengerServiceState>("unused");
  }
  MessengerServiceState& s() { return *state; }
  lumerk::SecureKeyring keyring() const { return lumerk::SecureKeyring(state->vault_application); }

  void exec(const std::string& sql) { exec_sql(*state, sql); }
  int64_t count(const std::string& sql) { return table_rows::count(*state, sql); }

  void add_identity(int64_t id, const std::string& name) {
    exec("INSERT INTO local_identities(user_id,username,status,away_message,settings_json,created_at,updated_at) "
         "VALUES(" +
         std::to_string(id) + ",'" + name + "','away','brb " + name +
         "','{\"theme\":\"dark\"}','2026-01-01T00:00:00Z','2026-01-02T00:00:00Z')");
  }

  // Rows of `a` in all ten tables (add_backup_rows).
  void add_rows(int64_t a) { add_backup_rows(*state, a); }

  // Signs `user_id` in as far as the collection looks: the context with its
  // keys.
  void sign_in(int64_t user_id, const std::string& name) {
    SecureContext context;
    context.user_id = user_id;
    context.username = name;
    context.storage_key = crypto::SecretKey(test_storage_key(user_id));
    IdentityKeyPair keys;
    keys.secret_key = crypto::SecretKey(test_secret_key(user_id));
    keys.public_key = crypto::x25519_public_key(keys.secret_key.bytes);
    context.identity_keypair = keys;
    state->context.set(std::move(context));
  }
};

}  // namespace messenger::backup_testing
