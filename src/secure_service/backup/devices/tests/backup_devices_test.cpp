// An identity carried by its backup text from one device of the world to
// another, each device with its own folder, history file and vault scope:
// the whole identity arrives, its bodies open under the storage key the
// second device keeps, and that device keeps its own device id. Then a
// backup just under the import limit, made of large sealed bodies.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "credential_store/secure.h"
#include "credential_store/testing/private_secret_service.h"
#include "src/lumerk_service/testing/device_world.h"
#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/accounts/vault/vault_entries.h"
#include "src/secure_service/backup/backup_envelope.h"
#include "src/secure_service/backup/collect_backup_rows.h"
#include "src/secure_service/backup/export_identity_backup.h"
#include "src/secure_service/backup/import_identity_backup.h"
#include "src/secure_service/backup/tests/backup_test_support.h"
#include "src/secure_service/history/local_history.h"

namespace messenger::backup_devices_tests {
namespace {

using lumerk::testing::PrivateSecretService;
using messenger::testing::DeviceWorld;
using namespace messenger::backup_testing;

const std::string kPassphrase = "a long enough phrase";

struct StoredMessage {
  int64_t seq = 0;
  std::string wire_id, conversation_type, created_at;
  int64_t target_id = 0, sender_user_id = 0;
  std::vector<uint8_t> nonce, cipher;
};

// The identity's stored messages, in order.
std::vector<StoredMessage> stored_messages(MessengerServiceState& state, int64_t user_id) {
  auto c = open_local_database(state.database_path);
  EXPECT_TRUE(c) << c.error();
  std::vector<StoredMessage> out;
  if (!c) return out;
  auto st =
      prepare_cached_statement(**c, "SELECT seq,wire_id,conversation_type,target_id,sender_user_id,created_at,"
                                    "body_nonce,body_cipher FROM secure_messages WHERE account_user_id=? ORDER BY seq");
  EXPECT_TRUE(st);
  if (!st || !bind_row_query(*st, {user_id})) return out;
  for (;;) {
    auto row = query_next_row(*st);
    EXPECT_TRUE(row);
    if (!row || !*row) break;
    StoredMessage m;
    m.seq = read_integer(*st, 0).value();
    m.wire_id = read_text(*st, 1).value();
    m.conversation_type = read_text(*st, 2).value();
    m.target_id = read_integer(*st, 3).value();
    m.sender_user_id = read_integer(*st, 4).value();
    m.created_at = read_text(*st, 5).value();
    m.nonce = read_blob(*st, 6).value();
    m.cipher = read_blob(*st, 7).value();
    out.push_back(std::move(m));
  }
  return out;
}

// Seals `body` as the history seals the row `m`, and stores it in the row.
void reseal(MessengerServiceState& state, const crypto::SecretKey& storage_key, const StoredMessage& m,
            const std::string& body) {
  const crypto::Nonce nonce = crypto::random_nonce();
  const std::string ad =
      history_associated_data(m.wire_id, m.conversation_type, m.target_id, m.sender_user_id, m.created_at);
  auto sealed = crypto::seal_local_body(storage_key.bytes, nonce, backup_bytes(body), backup_bytes(ad));
  ASSERT_TRUE(sealed);
  auto c = open_local_database(state.database_path);
  ASSERT_TRUE(c) << c.error();
  auto done = execute_cached(**c, "UPDATE secure_messages SET body_nonce=?,body_cipher=? WHERE seq=?",
                             {std::vector<uint8_t>(nonce.begin(), nonce.end()), *sealed, m.seq});
  ASSERT_TRUE(done) << done.error().to_string();
}

// Every stored body of the signed-in identity, opened under its context's
// storage key: wire id to body.
std::map<std::string, std::string> opened_bodies(MessengerServiceState& state) {
  auto context = active_secure_context(state);
  EXPECT_TRUE(context) << context.error();
  std::map<std::string, std::string> out;
  if (!context) return out;
  for (const StoredMessage& m : stored_messages(state, context->user_id)) {
    auto opened = decrypt_local_message(*context, m.wire_id, m.conversation_type, m.target_id, m.sender_user_id,
                                        m.created_at, m.nonce, m.cipher);
    EXPECT_TRUE(opened) << m.wire_id << ": " << opened.error();
    if (opened) out[m.wire_id] = opened->body;
  }
  return out;
}

std::vector<int64_t> counts(MessengerServiceState& s) {
  std::vector<int64_t> out;
  for (const char* t : {"local_identities", "local_contacts", "local_contact_requests", "local_blocked_identities",
                        "secure_peers", "secure_peer_rendezvous", "secure_peer_identity_records", "local_groups",
                        "local_group_members", "secure_messages", "secure_delivery_receipts", "local_meta"}) {
    out.push_back(table_rows::count(s, std::string("SELECT COUNT(*) FROM ") + t));
  }
  return out;
}

std::string vault_device_id(const MessengerServiceState& s) {
  auto id = lumerk::SecureKeyring(s.vault_application).get_value(kDeviceIdService, kDeviceIdAccount);
  EXPECT_TRUE(id);
  return id ? *id : std::string();
}

TEST(IdentityBackupBetweenDevices, WholeIdentityMovesToAFreshDevice) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  DeviceWorld w;
  MessengerServiceState& a = *w.device(0).state;
  MessengerServiceState& b = *w.device(1).state;
  ASSERT_NE(a.database_path, b.database_path);
  ASSERT_NE(a.vault_application, b.vault_application);

  auto signed_up = sign_up_local_identity(a, "Robin");
  ASSERT_TRUE(signed_up) << signed_up.error();
  const SecureContext on_a = *a.context.get();
  const int64_t id = on_a.user_id;
  add_backup_rows(a, id);
  // Every body sealed under A's storage key, as A's history holds them.
  for (const StoredMessage& m : stored_messages(a, id)) reseal(a, on_a.storage_key, m, "body of " + m.wire_id);
  ASSERT_TRUE(write_identity_record_key(a, id, "dir-record"));
  ASSERT_TRUE(write_identity_owner_key(a, id, "dir-owner"));
  ASSERT_TRUE(write_group_record_key(a, id, -2, "group-record"));
  ASSERT_TRUE(write_group_owner_key(a, id, -2, "group-owner"));
  auto collected = collect_backup_rows(a, true, true);
  ASSERT_TRUE(collected) << collected.error();
  // The collection carries every list and both kinds of credentials.
  EXPECT_EQ(collected->messages.size(), 2u);
  EXPECT_EQ(collected->receipts.size(), 2u);
  EXPECT_FALSE(collected->contacts.empty() || collected->contact_requests.empty() ||
               collected->blocked_identities.empty() || collected->peers.empty() ||
               collected->peer_rendezvous.empty() || collected->peer_identity_records.empty() ||
               collected->groups.empty() || collected->group_members.empty());
  EXPECT_EQ(collected->group_credentials.size(), 1u);
  EXPECT_TRUE(collected->identity_directory_record_key && collected->identity_directory_owner_keypair);
  const auto bodies_on_a = opened_bodies(a);
  ASSERT_EQ(bodies_on_a.size(), 2u);

  auto exported = export_identity_backup(a, kPassphrase);
  ASSERT_TRUE(exported) << exported.error();
  const std::string text = (*exported)["backup"];

  // A wrong passphrase leaves B as it was; the right one then restores.
  const auto fresh = counts(b);
  EXPECT_EQ(import_identity_backup(b, text, kPassphrase + "!").error(),
            "Identity backup could not be decrypted. Check the passphrase and backup integrity.");
  EXPECT_EQ(counts(b), fresh);
  auto imported = import_identity_backup(b, text, kPassphrase);
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ((*imported)["ok"], true);
  EXPECT_EQ((*imported)["message"], "Identity restored from encrypted backup.");

  auto on_b = active_secure_context(b);
  ASSERT_TRUE(on_b) << on_b.error();
  EXPECT_EQ(on_b->user_id, id);
  EXPECT_EQ(on_b->username, "Robin");
  ASSERT_TRUE(on_b->identity_keypair);
  EXPECT_EQ(format_key_fingerprint(on_b->identity_keypair->public_key), (*exported)["fingerprint"]);
  EXPECT_EQ((*exported)["fingerprint"], format_key_fingerprint(on_a.identity_keypair->public_key));
  // B keeps its own device id, the one in its own vault scope; A's stays.
  EXPECT_FALSE(on_b->device_id.empty());
  EXPECT_NE(on_b->device_id, on_a.device_id);
  EXPECT_EQ(on_b->device_id, vault_device_id(b));
  EXPECT_EQ(on_a.device_id, vault_device_id(a));

  auto collected_on_b = collect_backup_rows(b, true, true);
  ASSERT_TRUE(collected_on_b) << collected_on_b.error();
  EXPECT_EQ(*collected_on_b, *collected);

  // Signed in again from its own vault scope, B opens every body with the
  // storage key it keeps.
  ASSERT_TRUE(sign_out_local_identity(b));
  clear_session_state(b);
  auto signed_in = sign_in_local_identity(b, "Robin");
  ASSERT_TRUE(signed_in) << signed_in.error();
  EXPECT_EQ(b.context.get()->device_id, on_b->device_id);
  EXPECT_EQ(opened_bodies(b), bodies_on_a);

  // Importing again: refused by the restore, B unchanged.
  const auto restored = counts(b);
  clear_session_state(b);
  EXPECT_EQ(import_identity_backup(b, text, kPassphrase).error(),
            "That cryptographic identity already exists on this device.");
  EXPECT_EQ(counts(b), restored);
  ASSERT_TRUE(sign_in_local_identity(b, "Robin"));
  auto after = collect_backup_rows(b, true, true);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*after, *collected);
}

TEST(IdentityBackupBetweenDevices, TextJustUnderTheLimitImports) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  DeviceWorld w;
  MessengerServiceState& a = *w.device(0).state;
  MessengerServiceState& b = *w.device(1).state;
  auto signed_up = sign_up_local_identity(a, "Robin");
  ASSERT_TRUE(signed_up) << signed_up.error();
  const SecureContext on_a = *a.context.get();
  const int64_t id = on_a.user_id;
  const std::string me = std::to_string(id);
  auto add_body = [&](int n) {
    exec_sql(a, "INSERT INTO secure_messages(wire_id,account_user_id,conversation_type,target_id,sender_user_id,"
                "sender_username,body_nonce,body_cipher,created_at,is_self,read_at) VALUES('big-" +
                    std::to_string(n) + "'," + me +
                    ",'dm',42,42,'Carol',zeroblob(24),x'','2026-01-13T00:00:00Z',0,"
                    "NULL)");
  };
  // A body of n bytes grows about 64/27 on its way into the text (standard
  // base64 in the state, base64url twice more): four of 2 MiB make about
  // 19.9 MiB, and a fifth is sized to bring the text just under the limit.
  const std::size_t big = 2 * 1024 * 1024;
  for (int n = 0; n < 5; ++n) add_body(n);
  auto body_of = [](int n, std::size_t size) { return std::string(size, static_cast<char>('a' + n)); };
  std::vector<StoredMessage> rows = stored_messages(a, id);
  ASSERT_EQ(rows.size(), 5u);
  for (int n = 0; n < 4; ++n) reseal(a, on_a.storage_key, rows[n], body_of(n, big));
  std::size_t last = 0;
  std::string text;
  for (int round = 0; round < 6; ++round) {
    reseal(a, on_a.storage_key, rows[4], body_of(4, last));
    auto exported = export_identity_backup(a, kPassphrase);
    const std::size_t size = exported ? (*exported)["backup"].get<std::string>().size() : kMaxBackupTextBytes + 1;
    if (exported && size + 64 > kMaxBackupTextBytes) {
      text = (*exported)["backup"];
      break;
    }
    // Aim 32 bytes under the limit.
    const double step = (static_cast<double>(kMaxBackupTextBytes) - 32 - static_cast<double>(size)) * 27 / 64;
    ASSERT_GT(static_cast<double>(last) + step, 0);
    last = static_cast<std::size_t>(static_cast<double>(last) + step);
  }
  ASSERT_FALSE(text.empty()) << "no backup text within 64 bytes under the limit";
  EXPECT_LE(text.size(), kMaxImportTextBytes);
  EXPECT_GT(text.size() + 64, kMaxImportTextBytes);

  auto imported = import_identity_backup(b, text, kPassphrase);
  ASSERT_TRUE(imported) << imported.error();
  auto on_b = active_secure_context(b);
  ASSERT_TRUE(on_b) << on_b.error();
  EXPECT_EQ(on_b->user_id, id);
  const auto bodies = opened_bodies(b);
  ASSERT_EQ(bodies.size(), 5u);
  for (int n = 0; n < 5; ++n) {
    EXPECT_EQ(bodies.at("big-" + std::to_string(n)), body_of(n, n < 4 ? big : last)) << n;
  }
}

}  // namespace
}  // namespace messenger::backup_devices_tests
