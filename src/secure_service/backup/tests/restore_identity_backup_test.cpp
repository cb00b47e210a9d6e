// The restore of an identity on real history files and a private Secret
// Service: every refusal before anything is written, a whole collected
// identity restored on a second device, the conflict rules, a failing row,
// the vault failing after the commit, and two restores of one state at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "credential_store/testing/private_secret_service.h"
#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/accounts/vault/vault_entries.h"
#include "src/secure_service/backup/collect_backup_rows.h"
#include "src/secure_service/backup/restore_identity_backup.h"
#include "src/secure_service/backup/tests/backup_test_support.h"
#include "src/secure_service/formats/base64.h"

namespace messenger::restore_identity_backup_tests {
namespace {

using lumerk::testing::PrivateSecretService;
using namespace messenger::backup_testing;

template <class R>
std::string failure_of(const R& result) {
  return result ? std::string("(no failure)") : result.error();
}

constexpr const char* kTables[] = {"local_contacts",
                                   "local_contact_requests",
                                   "local_blocked_identities",
                                   "secure_peers",
                                   "secure_peer_rendezvous",
                                   "secure_peer_identity_records",
                                   "local_groups",
                                   "local_group_members",
                                   "secure_messages",
                                   "secure_delivery_receipts"};

// The row count of every table the restore writes, local_meta included.
std::vector<int64_t> table_counts(History& h) {
  std::vector<int64_t> counts = {h.count("SELECT COUNT(*) FROM local_identities"),
                                 h.count("SELECT COUNT(*) FROM local_meta")};
  for (const char* t : kTables) counts.push_back(h.count(std::string("SELECT COUNT(*) FROM ") + t));
  return counts;
}

// What the vault holds for `user` and its group 5, texts and keys alike.
std::vector<std::optional<std::string>> vault_of(History& h, int64_t user) {
  std::vector<std::optional<std::string>> out;
  for (auto service : {kIdentityKeyService, kStorageKeyService}) {
    auto key = vault_read_key_material(h.state->vault_application, service, identity_account(user));
    EXPECT_TRUE(key);
    out.push_back(key && *key ? std::optional<std::string>(encode_base64(**key)) : std::nullopt);
  }
  for (auto read : {read_identity_record_key(h.s(), user), read_identity_owner_key(h.s(), user),
                    read_group_record_key(h.s(), user, 5), read_group_owner_key(h.s(), user, 5)}) {
    EXPECT_TRUE(read);
    out.push_back(read ? *read : std::nullopt);
  }
  return out;
}

// A small valid state of `user`: one message, one owned group's credential,
// both identity-directory texts.
PortableIdentityState small_state(int64_t user, std::string name) {
  PortableIdentityState p;
  p.v = 1;
  p.user_id = user;
  p.username = std::move(name);
  p.status = "online";
  p.settings_json = "{}";
  const crypto::Key secret = test_secret_key(user);
  p.identity_secret = encode_base64(secret);
  p.fingerprint = format_key_fingerprint(crypto::x25519_public_key(secret));
  p.storage_key = encode_base64(test_storage_key(user));
  p.identity_directory_record_key = "dir-record";
  p.identity_directory_owner_keypair = "dir-owner";
  p.contacts = {PortableContact{42, "Carol", "pk", 0, 0, "", "Buddies", "t", "t"}};
  p.groups = {PortableGroup{5, "Own", user, "owner", "m", 1, 0, 0, 0, "t", "t", std::nullopt}};
  p.messages = {PortableMessage{"w-" + std::to_string(user), "dm", 42, 42, "Carol", encode_base64(Blob(24, 1)),
                                encode_base64(Blob{1, 2, 3}), "t", 0, std::nullopt}};
  p.group_credentials = {PortableGroupCredential{5, "group-record", "group-owner"}};
  return p;
}

TEST(RestoreIdentityBackup, RefusalsWriteNothing) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  History h("restore-refusals");
  h.add_identity(50, "Alice2");
  const std::vector<int64_t> counts = table_counts(h);
  const auto empty_vault = vault_of(h, 7);

  using Edit = std::function<void(PortableIdentityState&)>;
  const std::string nonascii48 = [] {
    std::string s;
    for (int i = 0; i < 49; ++i) s += "\xC3\xA9";
    return s;
  }();
  struct Case {
    std::string what;
    Edit edit;
    std::string expected;
  };
  const std::string kVersion = "Identity backup version or identity ID is invalid.";
  const std::string kName = "Display name must be between 1 and 48 characters.";
  const std::string kKey = "Identity backup private key is invalid.";
  const std::string kFingerprint = "Identity backup fingerprint does not match its private key.";
  const std::vector<Case> cases = {
      {"userId 0", [](auto& p) { p.user_id = 0; }, kVersion},
      {"negative userId", [](auto& p) { p.user_id = -7; }, kVersion},
      {"v 2", [](auto& p) { p.v = 2; }, kVersion},
      {"49 characters", [&](auto& p) { p.username = nonascii48; }, kName},
      {"spaces", [](auto& p) { p.username = "  \t "; }, kName},
      {"unpadded secret", [](auto& p) { p.identity_secret.pop_back(); }, kKey},
      {"URL-safe secret",
       [](auto& p) {
         std::replace(p.identity_secret.begin(), p.identity_secret.end(), '/', '_');
         std::replace(p.identity_secret.begin(), p.identity_secret.end(), '+', '-');
       },
       kKey},
      {"31-byte secret", [](auto& p) { p.identity_secret = encode_base64(Blob(31, 9)); },
       "Identity backup private key must be exactly 32 bytes."},
      {"fingerprint in lower case",
       [](auto& p) {
         for (char& ch : p.fingerprint) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
       },
       kFingerprint},
      {"fingerprint with a space", [](auto& p) { p.fingerprint += " "; }, kFingerprint},
      {"existing id", [](auto& p) { p = small_state(50, "Someone"); },
       "That cryptographic identity already exists on this device."},
      {"name in other case", [](auto& p) { p.username = " ALICE2 "; },
       "A different local identity already uses the display name 'ALICE2'."},
      {"one directory field", [](auto& p) { p.identity_directory_owner_keypair.reset(); },
       "Identity backup contains incomplete Lumerk identity-directory credentials."},
      {"bad storage key", [](auto& p) { p.storage_key = "not base64"; }, "Identity backup storage key is invalid."},
      {"31-byte storage key", [](auto& p) { p.storage_key = encode_base64(Blob(31, 2)); },
       "Identity backup storage key must be exactly 32 bytes."},
      {"bad nonce", [](auto& p) { p.messages[0].body_nonce = "AA"; },
       "Identity backup contains an invalid message nonce."},
      {"bad cipher", [](auto& p) { p.messages[0].body_cipher = "A==="; },
       "Identity backup contains invalid encrypted message data."},
      {"23-byte nonce", [](auto& p) { p.messages[0].body_nonce = encode_base64(Blob(23, 1)); },
       "Identity backup contains a message nonce with the wrong size."},
      {"blank group owner key pair", [](auto& p) { p.group_credentials[0].owner_keypair = " \n"; },
       "Identity backup contains incomplete group owner credentials."},
      {"blank directory record key", [](auto& p) { p.identity_directory_record_key = "   "; },
       "Protected Lumerk rendezvous metadata cannot be empty."},
      {"directory text not UTF-8", [](auto& p) { p.identity_directory_owner_keypair = "\xFF"; },
       "Could not store protected Lumerk rendezvous metadata: Data is not UTF-8 encoded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PortableIdentityState p = small_state(7, "Bob");
    c.edit(p);
    EXPECT_EQ(failure_of(restore_identity_backup(h.s(), p)), c.expected);
    EXPECT_EQ(table_counts(h), counts);
    EXPECT_EQ(vault_of(h, 7), empty_vault);
    EXPECT_EQ(vault_of(h, 50), empty_vault);
  }

  // A vault that holds another private key for the id keeps it.
  ASSERT_TRUE(write_identity_key(h.s(), 7, test_secret_key(99)));
  const auto held = vault_of(h, 7);
  EXPECT_EQ(failure_of(restore_identity_backup(h.s(), small_state(7, "Bob"))),
            "This device's credential vault holds a different private key for that identity. Refusing to replace it.");
  EXPECT_EQ(table_counts(h), counts);
  EXPECT_EQ(vault_of(h, 7), held);
}

TEST(RestoreIdentityBackup, CollectedIdentityRestoresOnAnotherDevice) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  History from("restore-from");
  from.add_identity(7, "Alice");
  from.add_identity(8, "Bob");
  from.add_rows(7);
  from.add_rows(8);
  from.sign_in(7, "Alice");
  ASSERT_TRUE(write_identity_record_key(from.s(), 7, "dir-record-7"));
  ASSERT_TRUE(write_identity_owner_key(from.s(), 7, "dir-owner-7"));
  ASSERT_TRUE(write_group_record_key(from.s(), 7, -2, "group-record-7"));
  ASSERT_TRUE(write_group_owner_key(from.s(), 7, -2, "group-owner-7"));
  auto collected = collect_backup_rows(from.s(), true, true);
  ASSERT_TRUE(collected) << collected.error();

  History to("restore-to");
  to.add_identity(8, "Bob");
  to.add_rows(8);
  PortableIdentityState state = *collected;
  state.username = "  Alice \t";  // trimmed before it is stored
  state.identity_secret = " " + state.identity_secret + "\n";
  auto restored = restore_identity_backup(to.s(), state);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_TRUE(restored->ready);
  EXPECT_EQ(restored->fingerprint, collected->fingerprint);
  auto context = active_secure_context(to.s());
  ASSERT_TRUE(context);
  EXPECT_EQ(context->user_id, 7);
  EXPECT_EQ(context->username, "Alice");
  EXPECT_EQ(context->storage_key.bytes, test_storage_key(7));

  // Collected again on the new device: the same state, row for row, key for
  // key, credential for credential.
  auto again = collect_backup_rows(to.s(), true, true);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *collected);
  EXPECT_EQ(to.count("SELECT COUNT(*) FROM local_meta WHERE key='active_user_id' AND value='7'"), 1);
  EXPECT_EQ(to.count("SELECT COUNT(*) FROM local_meta WHERE key='signed_out' AND value='0'"), 1);
  // Identity 8's rows stay as they were.
  EXPECT_EQ(to.count("SELECT COUNT(*) FROM secure_messages WHERE account_user_id=8"), 2);

  // A 48-character name of two-byte letters, no storage key and the same
  // identity key already in the vault.
  History bare("restore-bare");
  PortableIdentityState p = small_state(9, "");
  for (int i = 0; i < 48; ++i) p.username += "\xC3\xA9";
  p.storage_key.reset();
  // A request's failure comes as its text alone: the restore gives it the
  // kind its text tells, as a start does an older file's rows.
  const auto request = [](int64_t peer, std::optional<std::string> error) {
    return PortableContactRequest{peer, "outgoing", "r", "Carol", "pk", "", "pending", "t", "t", {}, {}, error};
  };
  p.contact_requests = {
      request(42, "Peer DHT rendezvous lookup failed: Desk: DHT rendezvous record is expired"),
      request(43, "Peer DHT rendezvous lookup failed: Desk: Lumerk is not ready."),
      request(44, "Lumerk delivery failed."),
      request(45, std::nullopt),
  };
  ASSERT_TRUE(write_identity_key(bare.s(), 9, test_secret_key(9)));
  auto second = restore_identity_backup(bare.s(), p);
  ASSERT_TRUE(second) << second.error();
  auto stored_key = vault_read_key_material(bare.state->vault_application, kStorageKeyService, identity_account(9));
  ASSERT_TRUE(stored_key && *stored_key);
  EXPECT_EQ((*stored_key)->size(), 32u);
  const crypto::Key carried_before = test_storage_key(9);
  EXPECT_NE(**stored_key, Blob(carried_before.begin(), carried_before.end()));
  auto bare_again = collect_backup_rows(bare.s(), true, false);
  ASSERT_TRUE(bare_again) << bare_again.error();
  EXPECT_EQ(bare_again->messages, p.messages);  // bodies stored as carried
  EXPECT_EQ(bare_again->username, p.username);
  EXPECT_EQ(bare_again->contact_requests, p.contact_requests);
  for (const auto& [peer, kind] : {std::pair<int, const char*>{42, "unreached"}, {43, "offline"}, {44, ""}, {45, ""}})
    EXPECT_EQ(bare.count("SELECT COUNT(*) FROM local_contact_requests WHERE peer_user_id=" + std::to_string(peer) +
                         " AND last_error_kind='" + kind + "'"),
              1)
        << peer;
}

// The session the restore installs from the keys and credentials it has
// just written is the one a later sign-in loads from the vault: on a fresh
// device (its device id made by the restore), and on one whose device id
// and rendezvous entries were already stored, with the identity-directory
// credentials carried or only left in the vault.
TEST(RestoreIdentityBackup, InstalledSessionIsTheOneASignInLoads) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  struct Case {
    const char* vault;
    bool known_device;
    bool carried_directory;
    bool left_directory;
  };
  for (const Case& c : {Case{"session-fresh", false, true, false}, Case{"session-known", true, true, true},
                        Case{"session-left", true, false, true}, Case{"session-none", false, false, false}}) {
    SCOPED_TRACE(c.vault);
    History h(c.vault);
    if (c.known_device) {
      ASSERT_TRUE(h.keyring().set_value(kDeviceIdService, kDeviceIdAccount, "dev-old"));
      ASSERT_TRUE(write_rendezvous_record_key(h.s(), 9, "dev-old", "rv-key"));
      ASSERT_TRUE(write_rendezvous_owner_key(h.s(), 9, "dev-old", "rv-owner"));
    }
    if (c.left_directory) {
      ASSERT_TRUE(write_identity_record_key(h.s(), 9, "left-record"));
      ASSERT_TRUE(write_identity_owner_key(h.s(), 9, "left-owner"));
    }
    PortableIdentityState p = small_state(9, "Nina");
    if (!c.carried_directory) {
      p.identity_directory_record_key.reset();
      p.identity_directory_owner_keypair.reset();
    }
    auto restored = restore_identity_backup(h.s(), p);
    ASSERT_TRUE(restored) << restored.error();
    auto installed = active_secure_context(h.s());
    ASSERT_TRUE(installed);

    EXPECT_EQ(installed->device_id.empty(), false);
    if (c.known_device) EXPECT_EQ(installed->device_id, "dev-old");
    EXPECT_EQ(installed->rendezvous_record_key, c.known_device ? std::optional<std::string>("rv-key") : std::nullopt);
    EXPECT_EQ(installed->rendezvous_owner_keypair,
              c.known_device ? std::optional<std::string>("rv-owner") : std::nullopt);
    const std::optional<std::string> record =
        c.carried_directory ? "dir-record"
                            : (c.left_directory ? std::optional<std::string>("left-record") : std::nullopt);
    EXPECT_EQ(installed->identity_record_key, record);

    h.s().context.set(std::nullopt);
    auto loaded = load_identity_key(h.s(), LocalIdentity{"Nina", "online", "", "{}", 9});
    ASSERT_TRUE(loaded) << loaded.error();
    auto signed_in = active_secure_context(h.s());
    ASSERT_TRUE(signed_in);
    EXPECT_EQ(installed->username, signed_in->username);
    EXPECT_EQ(installed->device_id, signed_in->device_id);
    EXPECT_EQ(installed->user_id, signed_in->user_id);
    EXPECT_EQ(installed->rendezvous_record_key, signed_in->rendezvous_record_key);
    EXPECT_EQ(installed->rendezvous_owner_keypair, signed_in->rendezvous_owner_keypair);
    EXPECT_EQ(installed->identity_record_key, signed_in->identity_record_key);
    EXPECT_EQ(installed->identity_owner_keypair, signed_in->identity_owner_keypair);
    EXPECT_EQ(installed->storage_key.bytes, signed_in->storage_key.bytes);
    ASSERT_TRUE(installed->identity_keypair && signed_in->identity_keypair);
    EXPECT_EQ(installed->identity_keypair->secret_key.bytes, signed_in->identity_keypair->secret_key.bytes);
    EXPECT_EQ(installed->identity_keypair->public_key, signed_in->identity_keypair->public_key);
    EXPECT_EQ(serialize_secure_status(*loaded), serialize_secure_status(*restored));
  }
}

TEST(RestoreIdentityBackup, ConflictRules) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  History h("restore-conflicts");
  h.add_identity(9, "Other");
  // Rows left for 7 without its identity row, and a message of 9.
  h.exec("INSERT INTO local_contacts VALUES(7,42,'Old','old',1,1,'','Buddies','t','t');"
         "INSERT INTO local_contacts VALUES(7,77,'Kept','kk',0,0,'','Buddies','t','t');"
         "INSERT INTO secure_messages(wire_id,account_user_id,conversation_type,target_id,sender_user_id,"
         "sender_username,body_nonce,body_cipher,created_at,is_self) VALUES('w-taken',9,'dm',1,1,'X',x'00',x'00',"
         "'t',0)");
  PortableIdentityState p = small_state(7, "Bob");
  p.contacts = {PortableContact{42, "First", "pk", 0, 0, "", "Buddies", "t", "t"},
                PortableContact{42, "Second", "pk2", 0, 0, "", "Buddies", "t", "t"}};
  PortableMessage m = p.messages[0];
  p.messages.push_back(m);
  p.messages.back().sender_username = "Repeat";
  p.messages.push_back(m);
  p.messages.back().wire_id = "w-taken";
  ASSERT_TRUE(restore_identity_backup(h.s(), p));

  EXPECT_EQ(h.count("SELECT COUNT(*) FROM local_contacts WHERE account_user_id=7"), 2);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM local_contacts WHERE account_user_id=7 AND peer_user_id=42 AND "
                    "username='Second' AND public_key='pk2' AND blocked=0"),
            1);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM local_contacts WHERE account_user_id=7 AND peer_user_id=77"), 1);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM secure_messages WHERE account_user_id=7"), 1);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM secure_messages WHERE wire_id='w-7' AND sender_username='Carol'"), 1);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM secure_messages WHERE wire_id='w-taken' AND account_user_id=9"), 1);
}

TEST(RestoreIdentityBackup, FailingRowLeavesNothing) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  History h("restore-failing-row");
  const std::vector<int64_t> counts = table_counts(h);
  const auto empty_vault = vault_of(h, 7);
  PortableIdentityState p = small_state(7, "Bob");
  p.contact_requests = {
      PortableContactRequest{42, "sideways", "r", "Carol", "pk", "", "pending", "t", "t", {}, {}, {}}};
  const std::string failure = failure_of(restore_identity_backup(h.s(), p));
  EXPECT_EQ(failure.rfind("Could not restore pending contact request: CHECK constraint failed", 0), 0u) << failure;
  EXPECT_EQ(table_counts(h), counts);
  EXPECT_EQ(vault_of(h, 7), empty_vault);

  // A message of a kind the table refuses fails too, rather than vanishing.
  p = small_state(7, "Bob");
  p.messages[0].conversation_type = "broadcast";
  const std::string message_failure = failure_of(restore_identity_backup(h.s(), p));
  EXPECT_EQ(message_failure.rfind("Could not restore encrypted message history: CHECK constraint failed", 0), 0u)
      << message_failure;
  EXPECT_EQ(table_counts(h), counts);
}

// Credentials the state does not carry are taken from the vault as a sign-in
// reads them: one held there that does not read as text fails the session
// after the commit with the text of that read, as a sign-in would fail.
TEST(RestoreIdentityBackup, UnreadableHeldCredentialFailsTheSession) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  History h("restore-held-unreadable");
  std::array<uint8_t, 32> not_text{};
  not_text.fill(0xFF);
  ASSERT_TRUE(
      vault_write_key_material(h.state->vault_application, kIdentityOwnerService, identity_account(9), not_text));
  const auto read = read_identity_owner_key(h.s(), 9);
  ASSERT_FALSE(read);
  PortableIdentityState p = small_state(9, "Nina");
  p.identity_directory_record_key.reset();
  p.identity_directory_owner_keypair.reset();
  EXPECT_EQ(failure_of(restore_identity_backup(h.s(), p)), read.error());
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM local_identities WHERE user_id=9"), 1);
  EXPECT_FALSE(active_secure_context(h.s()));
}

// The vault is written before the identity is committed, so that a crash
// between the two (the program killed) cannot leave an identity without its
// private key, which neither signs in nor restores again.
TEST(RestoreIdentityBackup, VaultFailingBeforeTheCommitCanBeRetried) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  History h("restore-vault-stops");
  const PortableIdentityState p = small_state(7, "Bob");
  RestoreHooks hooks;
  int64_t visible_before_vault = -1;
  hooks.before_vault = [&] {
    visible_before_vault = h.count("SELECT COUNT(*) FROM local_identities");
    service.stop_service();
  };
  const std::string failure = failure_of(restore_identity_backup(h.s(), p, hooks));
  EXPECT_EQ(failure.rfind("Credential vault is unavailable: ", 0), 0u) << failure;
  EXPECT_EQ(visible_before_vault, 0);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM local_identities"), 0);
  EXPECT_FALSE(active_secure_context(h.s()));

  service.restart_service();
  auto restored = restore_identity_backup(h.s(), p);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM local_identities WHERE user_id=7"), 1);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM secure_messages WHERE account_user_id=7"), 1);
  EXPECT_EQ(vault_of(h, 7)[5], "group-owner");
}

TEST(RestoreIdentityBackup, TwoRestoresOfOneStateAtOnce) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  History h("restore-race");
  const PortableIdentityState p = small_state(7, "Bob");
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  auto run = [&] {
    start.wait();
    return restore_identity_backup(h.s(), p);
  };
  auto first = std::async(std::launch::async, run);
  auto second = std::async(std::launch::async, run);
  go.set_value();
  auto a = first.get();
  auto b = second.get();
  EXPECT_NE(a.has_value(), b.has_value()) << failure_of(a) << " / " << failure_of(b);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM local_identities"), 1);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM local_contacts WHERE account_user_id=7"), 1);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM secure_messages WHERE account_user_id=7"), 1);
  EXPECT_EQ(vault_of(h, 7)[2], "dir-record");
}

}  // namespace
}  // namespace messenger::restore_identity_backup_tests
