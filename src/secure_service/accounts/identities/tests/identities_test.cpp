// Local identities and their session on real history files in temp dirs and
// a private Secret Service: the identity key's loading and its refusals, the
// storage key and device id made once, the name rule of sign-up and sign-in,
// the local_meta state across sign-up, sign-in and sign-out, the recovery of
// a prior identity, the pairing cells, and two racing sign-ups.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "credential_store/secure.h"
#include "credential_store/testing/private_secret_service.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/testing/test_support.h"
#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/accounts/vault/vault_entries.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/testing/crypto_vectors.h"
#include "src/secure_service/testing/table_rows.h"

namespace messenger::identities_tests {
namespace {

using messenger::test_vectors::from_hex;

using namespace messenger;
using lumerk::testing::PrivateSecretService;
using Bytes = std::vector<uint8_t>;

constexpr std::string_view kCreateFailedPrefix = "Could not create local Messenger identity: ";

lumerk::SecureKeyring store() { return lumerk::SecureKeyring(std::string(kVaultApplication)); }

Bytes bytes_of_length(std::size_t n, uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 31 * i);
  return b;
}

void put_bytes(std::string_view service, int64_t user_id, const Bytes& bytes) {
  ASSERT_TRUE(store().set_bytes(service, identity_account(user_id), bytes));
}

std::optional<Bytes> stored_bytes(std::string_view service, int64_t user_id) {
  auto read = vault_read_key_material(kVaultApplication, service, identity_account(user_id));
  EXPECT_TRUE(read) << (read ? "" : read.error());
  return read ? *read : std::nullopt;
}

template <class R>
std::string failure_of(const R& result) {
  return result ? std::string("(no failure)") : result.error();
}

// A fresh history file and the state that names it.
struct Accounts {
  lumerk::testing::TempDir dir;
  std::shared_ptr<MessengerServiceState> state;

  Accounts() {
    auto made = init_local_schema((dir.path() / "secure-history.sqlite3").string());
    if (!made) ADD_FAILURE() << made.error();
    state = made ? *made : std::make_shared<MessengerServiceState>("unused");
  }
  MessengerServiceState& s() { return *state; }

  void exec(const std::string& sql) {
    auto c = open_local_database(state->database_path);
    ASSERT_TRUE(c);
    ASSERT_TRUE(execute_batch(**c, sql)) << sql;
  }
  std::optional<std::string> meta(std::string_view key) {
    auto c = open_local_database(state->database_path);
    EXPECT_TRUE(c);
    return c ? table_rows::optional_text(**c, "SELECT value FROM local_meta WHERE key=?", {std::string(key)})
             : std::nullopt;
  }
  std::vector<std::string> usernames() {
    auto c = open_local_database(state->database_path);
    EXPECT_TRUE(c);
    if (!c) return {};
    return table_rows::texts(**c, "SELECT username FROM local_identities ORDER BY username");
  }
  void add_identity_row(int64_t id, const std::string& name) {
    exec("INSERT INTO local_identities(user_id,username,created_at,updated_at) VALUES(" + std::to_string(id) + ",'" +
         name + "','2026-01-01T00:00:00Z','2026-01-01T00:00:00Z')");
  }
  void add_self_sent(int64_t account, const std::string& sender) {
    exec("INSERT INTO secure_messages(wire_id,account_user_id,conversation_type,target_id,sender_user_id,"
         "sender_username,body_nonce,body_cipher,created_at,is_self) VALUES('w-" +
         std::to_string(account) + "'," + std::to_string(account) + ",'dm',5," + std::to_string(account) + ",'" +
         sender + "',x'00',x'00','2026-01-01T00:00:00Z',1)");
  }
};

LocalIdentity identity(int64_t id, std::string name) { return LocalIdentity{std::move(name), "online", "", "{}", id}; }

TEST(ActiveUserId, Parser) {
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"42", 42},
      {"+42", 42},
      {"-7", -7},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"12x", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 42", std::nullopt},
      {"42 ", std::nullopt},
      {"4 2", std::nullopt},
      {"++4", std::nullopt},
      {"0x10", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // a non-ASCII digit
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_active_user_id(text), expected) << "'" << text << "'";
}

TEST(LocalMeta, StoredValuesAsRead) {
  Accounts a;
  a.add_identity_row(42, "Forty");
  const std::vector<std::pair<std::string, bool>> active = {
      {"12x", false}, {"", false}, {"9223372036854775808", false}, {"+42", true}, {"42", true}, {"43", false}};
  for (const auto& [value, found] : active) {
    a.exec("INSERT OR REPLACE INTO local_meta(key,value) VALUES('active_user_id','" + value + "')");
    auto read = read_active_identity(a.s());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->has_value(), found) << value;
    if (found) EXPECT_EQ((*read)->username, "Forty");
  }
  const std::vector<std::pair<std::string, bool>> flags = {{"1", true},  {"true", false}, {"yes", false},
                                                           {"0", false}, {"", false},     {"1 ", false}};
  for (const auto& [value, set] : flags) {
    a.exec("INSERT OR REPLACE INTO local_meta(key,value) VALUES('signed_out','" + value + "')");
    auto read = read_sign_out_flag(a.s());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, set) << value;
  }
  a.exec("DELETE FROM local_meta");
  EXPECT_FALSE(*read_sign_out_flag(a.s()));
  EXPECT_FALSE(read_active_identity(a.s())->has_value());
  ASSERT_TRUE(save_sign_out_flag(a.s(), true));
  EXPECT_EQ(a.meta("signed_out"), "1");
  ASSERT_TRUE(save_active_identity(a.s(), 42));
  EXPECT_EQ(a.meta("active_user_id"), "42");
  ASSERT_TRUE(save_active_identity(a.s(), std::nullopt));
  EXPECT_EQ(a.meta("active_user_id"), std::nullopt);
}

TEST(LocalMeta, ErrorsCarryTheirLeadIns) {
  Accounts a;
  a.exec("DROP TABLE local_meta; DROP TABLE local_identities;");
  EXPECT_TRUE(failure_of(read_sign_out_flag(a.s())).starts_with("Could not read local sign-out state: "));
  EXPECT_TRUE(failure_of(save_sign_out_flag(a.s(), true)).starts_with("Could not save local sign-out state: "));
  EXPECT_TRUE(failure_of(save_active_identity(a.s(), 1)).starts_with("Could not save active local identity: "));
  EXPECT_TRUE(
      failure_of(save_active_identity(a.s(), std::nullopt)).starts_with("Could not clear active local identity: "));
  EXPECT_TRUE(failure_of(read_active_identity(a.s())).starts_with("Could not read active local identity: "));
  EXPECT_TRUE(failure_of(find_local_identity(a.s(), "x")).starts_with("Could not find local Messenger identity: "));
  EXPECT_TRUE(failure_of(read_local_identity(a.s(), 1)).starts_with("Could not read local Messenger identity: "));
}

TEST(IdentityKey, LoadRefusalsAndReuse) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  Accounts a;

  // No identity key: refused, and none is made.
  EXPECT_EQ(failure_of(load_identity_key(a.s(), identity(1, "A"))),
            "This local Messenger identity is missing its protected private key. Refusing to generate a replacement "
            "identity automatically.");
  EXPECT_EQ(stored_bytes("tarnwick.messenger.e2ee.identity", 1), std::nullopt);

  for (std::size_t length : {31u, 33u}) {
    put_bytes(kIdentityKeyService, 2, bytes_of_length(length, 5));
    EXPECT_EQ(failure_of(load_identity_key(a.s(), identity(2, "B"))), "Secure identity key must be exactly 32 bytes.")
        << length;
    EXPECT_EQ(stored_bytes("tarnwick.messenger.e2ee.identity", 2), bytes_of_length(length, 5));
  }

  put_bytes(kIdentityKeyService, 3, bytes_of_length(32, 7));
  put_bytes(kStorageKeyService, 3, bytes_of_length(33, 8));
  EXPECT_EQ(failure_of(load_identity_key(a.s(), identity(3, "C"))),
            "Local message storage key must be exactly 32 bytes.");
  EXPECT_EQ(stored_bytes("tarnwick.messenger.e2ee.storage", 3), bytes_of_length(33, 8));
  EXPECT_FALSE(a.s().context.get().has_value());

  // First load: storage key and device id are made; counters are reset.
  put_bytes(kIdentityKeyService, 4, bytes_of_length(32, 9));
  a.s().retries = 6;
  a.s().failed_deliveries = 7;
  auto first = load_identity_key(a.s(), identity(4, "Dora"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->ready);
  EXPECT_EQ(a.s().retries.load(), 0u);
  EXPECT_EQ(a.s().failed_deliveries.load(), 0u);
  const auto storage = stored_bytes(kStorageKeyService, 4);
  ASSERT_TRUE(storage && storage->size() == 32);
  auto device = vault_read_entry(kVaultApplication, kDeviceIdService, kDeviceIdAccount);
  ASSERT_TRUE(device && *device);
  const std::string device_id = **device;
  EXPECT_EQ(device_id.size(), 36u);
  EXPECT_EQ(device_id[14], '4');
  EXPECT_EQ(first->device_id, device_id);
  auto context = *a.s().context.get();
  EXPECT_EQ(context.username, "Dora");
  EXPECT_EQ(context.user_id, 4);
  EXPECT_EQ(context.device_id, device_id);
  EXPECT_EQ(Bytes(context.storage_key.bytes.begin(), context.storage_key.bytes.end()), *storage);
  EXPECT_EQ(context.key_unavailable_reason, std::nullopt);
  EXPECT_EQ(context.rendezvous_record_key, std::nullopt);
  EXPECT_EQ(context.rendezvous_owner_keypair, std::nullopt);
  EXPECT_EQ(context.identity_record_key, std::nullopt);
  EXPECT_EQ(context.identity_owner_keypair, std::nullopt);

  // A failing load keeps the session that is in place.
  EXPECT_EQ(failure_of(load_identity_key(a.s(), identity(1, "A"))),
            "This local Messenger identity is missing its protected private key. Refusing to generate a replacement "
            "identity automatically.");
  EXPECT_EQ(a.s().context.get()->user_id, 4);

  // Second load reuses both; the record credentials present are read.
  ASSERT_TRUE(write_identity_record_key(a.s(), 4, "LMK0:directory"));
  ASSERT_TRUE(write_identity_owner_key(a.s(), 4, "owner-pair"));
  ASSERT_TRUE(
      vault_write_entry(kVaultApplication, kRendezvousRecordService, device_account(4, device_id), "LMK0:rendezvous"));
  ASSERT_TRUE(vault_write_entry(kVaultApplication, kRendezvousOwnerService, device_account(4, device_id), "rv-owner"));
  ASSERT_TRUE(load_identity_key(a.s(), identity(4, "Dora")));
  EXPECT_EQ(stored_bytes("tarnwick.messenger.e2ee.storage", 4), storage);
  EXPECT_EQ(**vault_read_entry("tarnwick.messenger", "tarnwick.messenger.device", kDeviceIdAccount), device_id);
  context = *a.s().context.get();
  EXPECT_EQ(context.device_id, device_id);
  EXPECT_EQ(context.identity_record_key, "LMK0:directory");
  EXPECT_EQ(context.identity_owner_keypair, "owner-pair");
  EXPECT_EQ(context.rendezvous_record_key, "LMK0:rendezvous");
  EXPECT_EQ(context.rendezvous_owner_keypair, "rv-owner");

  // Another identity shares the device id but not the device's entries.
  put_bytes(kIdentityKeyService, 5, bytes_of_length(32, 11));
  ASSERT_TRUE(load_identity_key(a.s(), identity(5, "Emil")));
  context = *a.s().context.get();
  EXPECT_EQ(context.user_id, 5);
  EXPECT_EQ(context.device_id, device_id);
  EXPECT_EQ(context.rendezvous_record_key, std::nullopt);
  EXPECT_EQ(context.identity_record_key, std::nullopt);

  // A blank device id is replaced by a new one.
  ASSERT_TRUE(store().set_value(kDeviceIdService, kDeviceIdAccount, "   "));
  ASSERT_TRUE(load_identity_key(a.s(), identity(5, "Emil")));
  const std::string replaced = **vault_read_entry(kVaultApplication, kDeviceIdService, kDeviceIdAccount);
  EXPECT_NE(replaced, device_id);
  EXPECT_EQ(replaced.size(), 36u);
  EXPECT_EQ(replaced[14], '4');
  EXPECT_EQ(a.s().context.get()->device_id, replaced);
}

TEST(IdentityKey, ReferenceKeysAndFingerprints) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  Accounts a;
  std::ifstream in(lumerk::testing::vectors_file("messenger-crypto.json"));
  ASSERT_TRUE(in);
  const auto vectors = nlohmann::json::parse(in);
  int64_t id = 100;
  int fingerprints = 0;
  for (const auto& entry : vectors["identity_keys"]) {
    put_bytes(kIdentityKeyService, ++id, from_hex(entry["secret_hex"]));
    auto status = load_identity_key(a.s(), identity(id, entry["label"]));
    ASSERT_TRUE(status) << status.error();
    const auto context = *a.s().context.get();
    const crypto::Key& pub = context.identity_keypair->public_key;
    EXPECT_EQ(Bytes(pub.begin(), pub.end()), from_hex(entry["public_hex"])) << entry["label"];
    for (const auto& fp : vectors["fingerprints"]) {
      if (fp["public_hex"] != entry["public_hex"]) continue;
      EXPECT_EQ(status->fingerprint, fp["fingerprint"]);
      ++fingerprints;
    }
  }
  EXPECT_GT(id, 100);
  EXPECT_GT(fingerprints, 0);
}

TEST(LocalIdentities, NameRule) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  Accounts a;

  ASSERT_TRUE(sign_up_local_identity(a.s(), "  Alice  "));
  EXPECT_EQ(a.usernames(), std::vector<std::string>{"Alice"});
  const int64_t alice = a.s().context.get()->user_id;
  EXPECT_GE(alice, 1);
  EXPECT_LE(alice, 9007199254740991);
  EXPECT_TRUE(stored_bytes(kIdentityKeyService, alice).has_value());
  for (const char* entered : {"ALICE", " alice", "Alice\xe3\x80\x80"}) {
    auto signed_in = sign_in_local_identity(a.s(), entered);
    ASSERT_TRUE(signed_in) << entered << ": " << signed_in.error();
    EXPECT_EQ(a.s().context.get()->username, "Alice");
  }
  EXPECT_EQ(failure_of(sign_up_local_identity(a.s(), "alice")),
            "A local identity named 'alice' already exists. Use Sign In instead.");

  std::string cyrillic48;
  for (int i = 0; i < 48; ++i) cyrillic48 += "\xd0\x96";  // Ж
  ASSERT_TRUE(sign_up_local_identity(a.s(), cyrillic48));
  for (const std::string& bad :
       {cyrillic48 + "\xd0\x96", std::string("   "), std::string("\t\t"), std::string("\xe3\x80\x80"), std::string()}) {
    EXPECT_EQ(failure_of(sign_up_local_identity(a.s(), bad)), "Display name must be between 1 and 48 characters.");
    EXPECT_EQ(failure_of(sign_in_local_identity(a.s(), bad)), "Display name must be between 1 and 48 characters.");
  }

  ASSERT_TRUE(sign_up_local_identity(a.s(), "\xc3\x89mile"));  // Émile
  ASSERT_TRUE(sign_up_local_identity(a.s(), "\xc3\xa9mile"));  // émile
  EXPECT_EQ(a.usernames().size(), 4u);

  // Identities exist, so an unknown name runs no recovery even when a prior
  // self-sent history and its secret are there.
  put_bytes(kIdentityKeyService, 777, bytes_of_length(32, 3));
  a.add_self_sent(777, "Zed");
  EXPECT_EQ(failure_of(sign_in_local_identity(a.s(), "  Zed ")),
            "No local identity named 'Zed' exists on this computer's user account. Use Sign Up to create it.");
  EXPECT_EQ(a.usernames().size(), 4u);
}

TEST(LocalIdentities, StateAcrossSignUpSignInAndSignOut) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  Accounts a;
  EXPECT_EQ(a.meta("active_user_id"), std::nullopt);

  ASSERT_TRUE(sign_up_local_identity(a.s(), "Hana"));
  const int64_t hana = a.s().context.get()->user_id;
  EXPECT_EQ(a.meta("active_user_id"), std::to_string(hana));
  EXPECT_EQ(a.meta("signed_out"), "0");
  ASSERT_TRUE(sign_up_local_identity(a.s(), "Ivo"));
  const int64_t ivo = a.s().context.get()->user_id;
  EXPECT_NE(ivo, hana);
  EXPECT_EQ(a.meta("active_user_id"), std::to_string(ivo));

  ASSERT_TRUE(sign_in_local_identity(a.s(), "hana"));
  EXPECT_EQ(a.meta("active_user_id"), std::to_string(hana));
  EXPECT_EQ(a.meta("signed_out"), "0");
  EXPECT_EQ((*read_active_identity(a.s()))->username, "Hana");

  ASSERT_TRUE(sign_out_local_identity(a.s()));
  EXPECT_EQ(a.meta("active_user_id"), std::nullopt);
  EXPECT_EQ(a.meta("signed_out"), "1");
  EXPECT_TRUE(*read_sign_out_flag(a.s()));
  EXPECT_FALSE(a.s().context.get().has_value());
  EXPECT_EQ(failure_of(active_secure_context(a.s())), "Secure messaging is not initialized for this account.");
  EXPECT_TRUE(stored_bytes(kIdentityKeyService, hana).has_value());
  EXPECT_EQ(a.usernames().size(), 2u);

  ASSERT_TRUE(sign_in_local_identity(a.s(), "HANA"));
  EXPECT_EQ(a.meta("active_user_id"), std::to_string(hana));
  EXPECT_EQ(a.meta("signed_out"), "0");
  EXPECT_EQ(a.s().context.get()->user_id, hana);
}

TEST(LocalIdentities, RecoveryOfAPriorIdentity) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  {
    // Without the vault secret nothing is inserted.
    Accounts a;
    a.add_self_sent(555, "Quinn");
    EXPECT_EQ(failure_of(sign_in_local_identity(a.s(), "quinn")),
              "No local identity named 'quinn' exists on this computer's user account. Use Sign Up to create it.");
    EXPECT_TRUE(a.usernames().empty());
  }
  Accounts a;
  a.add_self_sent(556, "Rosa");
  put_bytes(kIdentityKeyService, 556, bytes_of_length(32, 4));
  auto status = sign_in_local_identity(a.s(), "ROSA");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(a.usernames(), std::vector<std::string>{"Rosa"});
  EXPECT_EQ(a.s().context.get()->user_id, 556);
  EXPECT_EQ(a.meta("active_user_id"), "556");
}

TEST(LocalIdentities, SignUpAndSignInCancelPairing) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  Accounts a;
  auto start_pairing = [&] {
    a.s().pending_pairing.set(PendingPairing{"p", "t", "code", "2026-01-01T00:00:00Z", crypto::SecretKey()});
    a.s().pairing_status.set(PairingStatus{true, true, "code", "waiting", "Someone", "ABCD"});
  };
  start_pairing();
  ASSERT_TRUE(sign_up_local_identity(a.s(), "Uma"));
  EXPECT_FALSE(a.s().pending_pairing.get().has_value());
  EXPECT_EQ(a.s().pairing_status.get(), PairingStatus{});
  start_pairing();
  ASSERT_TRUE(sign_in_local_identity(a.s(), "uma"));
  EXPECT_FALSE(a.s().pending_pairing.get().has_value());
  EXPECT_EQ(a.s().pairing_status.get(), PairingStatus{});
}

TEST(LocalIdentities, ConcurrentSignUpsOfOneName) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  Accounts a;
  auto bob = std::async(std::launch::async, [&] { return sign_up_local_identity(a.s(), "Bob"); });
  auto bob_upper = std::async(std::launch::async, [&] { return sign_up_local_identity(a.s(), "BOB"); });
  ASSERT_EQ(bob.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(bob_upper.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto first = bob.get();
  const auto second = bob_upper.get();
  EXPECT_NE(first.has_value(), second.has_value());
  const auto& failed = first ? second : first;
  const std::string entered = first ? "BOB" : "Bob";
  if (!failed) return;
  const std::string text = failed.error();
  EXPECT_TRUE(text == "A local identity named '" + entered + "' already exists. Use Sign In instead." ||
              text.starts_with(kCreateFailedPrefix))
      << text;
  EXPECT_EQ(a.usernames().size(), 1u);
}

TEST(LocalIdentities, NoVaultMeansNoIdentity) {
  PrivateSecretService service(PrivateSecretService::Setup::NoDaemon);
  if (!service.in_child()) return;
  Accounts a;
  constexpr std::string_view kUnavailable = "Credential vault is unavailable: ";
  EXPECT_TRUE(failure_of(sign_up_local_identity(a.s(), "Wren")).starts_with(kUnavailable));
  EXPECT_TRUE(a.usernames().empty());
  EXPECT_EQ(a.meta("active_user_id"), std::nullopt);
  a.add_identity_row(9, "Wren");
  EXPECT_TRUE(failure_of(sign_in_local_identity(a.s(), "wren")).starts_with(kUnavailable));
  EXPECT_TRUE(failure_of(local_storage_key(a.s(), 9)).starts_with(kUnavailable));
  EXPECT_FALSE(a.s().context.get().has_value());
}

TEST(LocalIdentities, TasksRunOnTheBlockingPool) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  Accounts a;
  lumerk::Runtime runtime(2, 2);
  auto up = runtime.block_on(sign_up_local_identity_task(a.state, "Vera"));
  ASSERT_TRUE(up) << up.error();
  ASSERT_TRUE(runtime.block_on(sign_out_local_identity_task(a.state)));
  EXPECT_EQ(a.meta("signed_out"), "1");
  auto in = runtime.block_on(sign_in_local_identity_task(a.state, "vera"));
  ASSERT_TRUE(in) << in.error();
  const LocalIdentity vera = **read_active_identity(a.s());
  auto loaded = runtime.block_on(load_identity_key_task(a.state, vera));
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->fingerprint, up->fingerprint);
  EXPECT_EQ(a.s().context.get()->username, "Vera");
}

}  // namespace
}  // namespace messenger::identities_tests
