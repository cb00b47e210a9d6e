// The collection of an identity on real history files and a private Secret
// Service: the whole state of identity 7 against its golden text, the two
// switches, one failure per list and step, the group credentials and the
// identity-directory fields the vault holds, and the one snapshot all lists
// come from.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "credential_store/testing/private_secret_service.h"
#include "lumerk_tools/testing/test_support.h"
#include "src/secure_service/accounts/vault/vault_entries.h"
#include "src/secure_service/backup/collect_backup_rows.h"
#include "src/secure_service/backup/tests/backup_test_support.h"
#include "src/secure_service/formats/base64.h"

namespace messenger::collect_backup_rows_tests {
namespace {

using lumerk::testing::PrivateSecretService;
using namespace messenger::backup_testing;

std::string read_golden(const std::string& name) {
  std::ifstream in(lumerk::testing::source_dir() / "src/secure_service/backup/tests/data" / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string written(const PortableIdentityState& state) {
  std::string out;
  EXPECT_TRUE(write_portable_identity_state(state, out));
  return out;
}

template <class R>
std::string failure_of(const R& result) {
  return result ? std::string("(no failure)") : result.error();
}

// Identities 7 and 8 with their rows, 7 signed in with vault entries for its
// directory record and its owned group -2.
struct TwoIdentities : History {
  TwoIdentities() {
    add_identity(7, "Alice");
    add_identity(8, "Bob");
    add_rows(7);
    add_rows(8);
    sign_in(7, "Alice");
  }
  void vault_entries_of_7() {
    ASSERT_TRUE(write_identity_record_key(s(), 7, "dir-record-7"));
    ASSERT_TRUE(write_identity_owner_key(s(), 7, "dir-owner-7"));
    ASSERT_TRUE(write_group_record_key(s(), 7, -2, "group-record-7"));
    ASSERT_TRUE(write_group_owner_key(s(), 7, -2, "group-owner-7"));
    // Entries of 8 and of a group 7 does not own stay out.
    ASSERT_TRUE(write_identity_record_key(s(), 8, "dir-record-8"));
    ASSERT_TRUE(write_group_record_key(s(), 7, 300, "not-mine"));
    ASSERT_TRUE(write_group_owner_key(s(), 7, 300, "not-mine"));
  }
};

TEST(CollectBackupRows, WholeIdentityMatchesItsGoldenText) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  TwoIdentities h;
  h.vault_entries_of_7();

  auto state = collect_backup_rows(h.s(), true, true);
  ASSERT_TRUE(state) << state.error();
  std::string golden = read_golden("collected_7.json");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(written(*state) + "\n", golden);

  // What the golden text shows, spelled out.
  EXPECT_EQ(state->fingerprint, format_key_fingerprint(crypto::x25519_public_key(test_secret_key(7))));
  const crypto::Key secret = test_secret_key(7);
  EXPECT_EQ(decode_base64(state->identity_secret).value(), std::vector<uint8_t>(secret.begin(), secret.end()));
  ASSERT_TRUE(state->storage_key);
  EXPECT_EQ(state->storage_key->size(), 44u);
  EXPECT_EQ(state->messages.size(), 2u);
  EXPECT_EQ(state->messages[0].wire_id, "w-z-7");  // by seq, not by wire id
  ASSERT_EQ(state->receipts.size(), 2u);
  EXPECT_EQ(state->receipts[0].recipient_user_id, -5);
  EXPECT_EQ(state->group_credentials, (std::vector<PortableGroupCredential>{{-2, "group-record-7", "group-owner-7"}}));
  // No row of 8: every text of its rows ends in 8.
  EXPECT_EQ(written(*state).find("8\""), std::string::npos);

  // The pairing's switches: no history, no storage key; a damaged message
  // row is then never read.
  h.exec("UPDATE secure_messages SET body_nonce='text' WHERE account_user_id=7");
  auto bare = collect_backup_rows(h.s(), false, false);
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_TRUE(bare->messages.empty());
  EXPECT_TRUE(bare->receipts.empty());
  EXPECT_FALSE(bare->storage_key);
  EXPECT_EQ(bare->contacts, state->contacts);
  EXPECT_EQ(bare->group_credentials, state->group_credentials);
  EXPECT_EQ(failure_of(collect_backup_rows(h.s(), true, false)),
            "Could not read encrypted history backup row: invalid column type");
}

TEST(CollectBackupRows, EachListFailsWithItsOwnTexts) {
  struct Case {
    std::string what;
    std::string sql;
    std::string expected;
  };
  // A table copied without its constraints takes a NULL where the schema
  // would not.
  auto loose = [](const std::string& table, const std::string& column) {
    return "CREATE TABLE loose AS SELECT * FROM " + table + "; DROP TABLE " + table + "; ALTER TABLE loose RENAME TO " +
           table + "; UPDATE " + table + " SET " + column + "=NULL WHERE account_user_id=7";
  };
  const std::string kType = "invalid column type";
  std::vector<Case> cases = {
      {"contact id as text", "UPDATE local_contacts SET peer_user_id='x' WHERE account_user_id=7 AND peer_user_id=42",
       "Could not read identity contact backup row: " + kType},
      {"contact name NULL", loose("local_contacts", "username"),
       "Could not read identity contact backup row: " + kType},
      {"request key as blob", "UPDATE local_contact_requests SET public_key=x'00' WHERE account_user_id=7",
       "Could not read pending contact backup row: " + kType},
      {"request error as blob", "UPDATE local_contact_requests SET last_error=x'01' WHERE account_user_id=7",
       "Could not read pending contact backup row: " + kType},
      {"blocked name NULL", loose("local_blocked_identities", "username"),
       "Could not read blocked identity backup row: " + kType},
      {"peer verified as text", "UPDATE secure_peers SET verified='yes' WHERE account_user_id=7",
       "Could not read peer trust backup row: " + kType},
      {"rendezvous device NULL", loose("secure_peer_rendezvous", "device_id"),
       "Could not read peer rendezvous backup row: " + kType},
      {"identity record key as blob",
       "UPDATE secure_peer_identity_records SET record_key=x'02' WHERE account_user_id=7",
       "Could not read peer identity-directory backup row: " + kType},
      {"group revision as text", "UPDATE local_groups SET revision='three' WHERE account_user_id=7",
       "Could not read group backup row: " + kType},
      {"member key NULL", loose("local_group_members", "public_key"),
       "Could not read group member backup row: " + kType},
      {"message cipher as text", "UPDATE secure_messages SET body_cipher='c' WHERE account_user_id=7",
       "Could not read encrypted history backup row: " + kType},
      {"message sender NULL", loose("secure_messages", "sender_username"),
       "Could not read encrypted history backup row: " + kType},
      {"receipt attempts as text", "UPDATE secure_delivery_receipts SET attempt_count='a' WHERE account_user_id=7",
       "Could not read delivery state backup row: " + kType},
  };
  const std::vector<std::pair<std::string, std::string>> prepares = {
      {"local_contacts", "Could not prepare identity contact backup: "},
      {"local_contact_requests", "Could not prepare pending contact backup: "},
      {"local_blocked_identities", "Could not prepare blocked identity backup: "},
      {"secure_peers", "Could not prepare peer trust backup: "},
      {"secure_peer_rendezvous", "Could not prepare peer rendezvous backup: "},
      {"secure_peer_identity_records", "Could not prepare peer identity-directory backup: "},
      {"local_groups", "Could not prepare group backup: "},
      {"local_group_members", "Could not prepare group member backup: "},
      {"secure_messages", "Could not prepare encrypted history backup: "},
      {"secure_delivery_receipts", "Could not prepare delivery state backup: "},
  };
  for (const auto& [table, text] : prepares) {
    cases.push_back({table + " dropped", "DROP TABLE " + table, text + "no such table: " + table});
  }
  // None of these reaches the vault.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TwoIdentities h;
    h.exec(c.sql);
    std::string failure = failure_of(collect_backup_rows(h.s(), true, true));
    EXPECT_EQ(failure.substr(0, c.expected.size()), c.expected) << failure;
  }
}

TEST(CollectBackupRows, SessionAndProfileFailures) {
  History h;
  h.add_identity(7, "Alice");
  EXPECT_EQ(failure_of(collect_backup_rows(h.s(), true, true)),
            "Secure messaging is not initialized for this account.");

  h.sign_in(7, "Alice");
  h.state->context.with([](auto& c) { c->identity_keypair.reset(); });
  EXPECT_EQ(failure_of(collect_backup_rows(h.s(), true, true)), "Secure identity is not available on this device.");
  h.state->context.with([](auto& c) { c->key_unavailable_reason = "The key was damaged."; });
  EXPECT_EQ(failure_of(collect_backup_rows(h.s(), true, true)), "The key was damaged.");

  h.sign_in(7, "Alice");
  h.exec("DELETE FROM local_identities WHERE user_id=7");
  EXPECT_EQ(failure_of(collect_backup_rows(h.s(), true, true)), "Active local identity profile is missing.");
}

TEST(CollectBackupRows, GroupCredentialsOfOwnedGroupsOnly) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  enum Entries { Both, Neither, RecordOnly, OwnerOnly, BlankOwner };
  struct Case {
    std::string role;
    bool own_id;
    Entries entries;
    bool credential;  // one credential expected
    bool incomplete;  // the collection fails naming the group
  };
  const std::vector<Case> cases = {
      {"owner", true, Both, true, false},        {"owner", true, Neither, false, false},
      {"owner", true, RecordOnly, false, true},  {"owner", true, OwnerOnly, false, true},
      {"owner", true, BlankOwner, false, true},  {"owner", false, Both, false, false},
      {"owner", false, Neither, false, false},   {"owner", false, RecordOnly, false, false},
      {"member", true, Both, false, false},      {"member", true, Neither, false, false},
      {"member", true, OwnerOnly, false, false},
  };
  int64_t user = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role + (c.own_id ? " own " : " other ") + std::to_string(c.entries));
    ++user;  // the keyring outlives each case: a user of its own each time
    History h;
    h.add_identity(user, "U");
    h.exec("INSERT INTO local_groups VALUES(" + std::to_string(user) + ",5,'Chess Club'," +
           std::to_string(c.own_id ? user : 999) + ",'" + c.role + "','m',1,0,0,0,'t','t',NULL)");
    h.sign_in(user, "U");
    lumerk::SecureKeyring keyring = h.keyring();
    const std::string account = group_account(user, 5);
    if (c.entries == Both || c.entries == RecordOnly || c.entries == BlankOwner)
      ASSERT_TRUE(write_group_record_key(h.s(), user, 5, "rec"));
    if (c.entries == Both || c.entries == OwnerOnly) ASSERT_TRUE(write_group_owner_key(h.s(), user, 5, "own"));
    if (c.entries == BlankOwner) ASSERT_TRUE(keyring.set_value(kGroupOwnerService, account, " \t "));

    auto state = collect_backup_rows(h.s(), false, false);
    if (c.incomplete) {
      EXPECT_EQ(failure_of(state),
                "Group Chess Club has incomplete protected owner credentials; refusing to create an incomplete "
                "identity backup.");
      continue;
    }
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->group_credentials.size(), c.credential ? 1u : 0u);
    if (c.credential) EXPECT_EQ(state->group_credentials[0], (PortableGroupCredential{5, "rec", "own"}));
  }
}

TEST(CollectBackupRows, IdentityDirectoryFieldsReadOneByOne) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  History h;
  h.add_identity(7, "Alice");
  h.sign_in(7, "Alice");
  auto none = collect_backup_rows(h.s(), true, true);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->identity_directory_record_key);
  EXPECT_FALSE(none->identity_directory_owner_keypair);
  EXPECT_TRUE(none->contacts.empty() && none->groups.empty() && none->messages.empty() && none->receipts.empty());

  ASSERT_TRUE(write_identity_record_key(h.s(), 7, "  key with spaces "));
  auto alone = collect_backup_rows(h.s(), true, true);
  ASSERT_TRUE(alone) << alone.error();
  EXPECT_EQ(alone->identity_directory_record_key, "  key with spaces ");
  EXPECT_FALSE(alone->identity_directory_owner_keypair);

  lumerk::SecureKeyring keyring = h.keyring();
  ASSERT_TRUE(keyring.set_value(kIdentityRecordService, identity_account(7), "   "));
  ASSERT_TRUE(keyring.set_value(kIdentityOwnerService, identity_account(7), "\n"));
  auto blank = collect_backup_rows(h.s(), true, true);
  ASSERT_TRUE(blank) << blank.error();
  EXPECT_FALSE(blank->identity_directory_record_key);
  EXPECT_FALSE(blank->identity_directory_owner_keypair);
}

TEST(CollectBackupRows, AllListsComeFromOneSnapshot) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  TwoIdentities h;
  // Between the messages and the receipts, another connection commits a new
  // message and its receipt.
  CollectionHooks hooks;
  hooks.after_list = [&](std::string_view list) {
    if (list != "messages") return;
    h.exec("BEGIN; INSERT INTO secure_messages(wire_id,account_user_id,conversation_type,target_id,sender_user_id,"
           "sender_username,body_nonce,body_cipher,created_at,is_self) VALUES('w-new',7,'dm',42,7,'Alice',x'00',"
           "x'00','2026-02-01T00:00:00Z',1); INSERT INTO secure_delivery_receipts(account_user_id,wire_id,"
           "recipient_user_id,next_attempt_at) VALUES(7,'w-new',42,'2026-02-01T00:00:00Z'); COMMIT;");
  };
  auto first = collect_backup_rows(h.s(), true, true, hooks);
  ASSERT_TRUE(first) << first.error();
  auto has_wire = [](const auto& rows) {
    for (const auto& r : rows)
      if (r.wire_id == "w-new") return true;
    return false;
  };
  EXPECT_FALSE(has_wire(first->messages));
  EXPECT_FALSE(has_wire(first->receipts));
  auto second = collect_backup_rows(h.s(), true, true);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(has_wire(second->messages));
  EXPECT_TRUE(has_wire(second->receipts));
  EXPECT_EQ(second->messages.back().wire_id, "w-new");
}

// The export's writer reads as it writes: its text must be the collection's
// written, its failures the collection's, its lists one snapshot.
TEST(WriteBackupState, SameTextAndFailuresAsTheCollection) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  {
    TwoIdentities h;
    h.vault_entries_of_7();
    auto collected = collect_backup_rows(h.s(), true, true);
    ASSERT_TRUE(collected) << collected.error();
    // A message committed by another connection once the first list is read
    // is in neither the streamed history nor the receipts.
    CollectionHooks hooks;
    hooks.after_list = [&](std::string_view list) {
      if (list != "contacts") return;
      h.exec("INSERT INTO secure_messages(wire_id,account_user_id,conversation_type,target_id,sender_user_id,"
             "sender_username,body_nonce,body_cipher,created_at,is_self) VALUES('w-new',7,'dm',42,7,'Alice',x'00',"
             "x'00','2026-02-01T00:00:00Z',1)");
    };
    auto text = write_backup_state(h.s(), hooks);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text->text, written(*collected));
    EXPECT_EQ(text->text + "\n", read_golden("collected_7.json"));
    EXPECT_EQ(text->fingerprint, collected->fingerprint);
    EXPECT_EQ(text->username, "Alice");
    auto later = write_backup_state(h.s());
    ASSERT_TRUE(later) << later.error();
    EXPECT_NE(later->text.find("w-new"), std::string::npos);
  }
  // The history's lists fail mid-text with their own texts.
  const std::vector<std::string> damage = {
      "UPDATE secure_messages SET body_cipher='c' WHERE account_user_id=7",
      "UPDATE secure_delivery_receipts SET attempt_count='a' WHERE account_user_id=7",
      "DROP TABLE secure_messages",
      "DROP TABLE secure_delivery_receipts",
      "UPDATE local_groups SET revision='three' WHERE account_user_id=7",
  };
  for (const std::string& sql : damage) {
    SCOPED_TRACE(sql);
    TwoIdentities h;
    h.exec(sql);
    const std::string expected = failure_of(collect_backup_rows(h.s(), true, true));
    ASSERT_NE(expected, "(no failure)");
    EXPECT_EQ(failure_of(write_backup_state(h.s())), expected);
  }
}

}  // namespace
}  // namespace messenger::collect_backup_rows_tests
