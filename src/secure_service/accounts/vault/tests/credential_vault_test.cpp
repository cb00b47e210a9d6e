#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "credential_store/secure.h"
#include "credential_store/testing/private_secret_service.h"
#include "src/secure_service/accounts/vault/credential_vault.h"
#include "src/secure_service/accounts/vault/vault_entries.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {
namespace {

using lumerk::testing::PrivateSecretService;
using Bytes = std::vector<uint8_t>;

constexpr std::string_view kBlankRefused = "Protected Lumerk rendezvous metadata cannot be empty.";

// Key material of exactly 32 bytes, by type: a shorter array or a span of
// unknown length does not even compile.
static_assert(std::is_invocable_v<decltype(&write_identity_key), const MessengerServiceState&, int64_t,
                                  const std::array<uint8_t, 32>&>);
static_assert(!std::is_invocable_v<decltype(&write_identity_key), const MessengerServiceState&, int64_t,
                                   const std::array<uint8_t, 31>&>);
static_assert(!std::is_invocable_v<decltype(&write_storage_key), const MessengerServiceState&, int64_t,
                                   std::span<const uint8_t>>);

std::array<uint8_t, 32> key_of(uint8_t seed) {
  std::array<uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + 37 * i);
  return key;
}

Bytes bytes_of(const std::array<uint8_t, 32>& key) { return Bytes(key.begin(), key.end()); }

// The credential store as the vault addresses it, to place items directly
// and to see where the vault put them.
lumerk::SecureKeyring store() { return lumerk::SecureKeyring(std::string(kVaultApplication)); }

// A service state of the product's vault application.
const MessengerServiceState& vault_state() {
  static const MessengerServiceState state("unused.sqlite3");
  return state;
}

// The value of a read that must not fail; absent as none.
template <class T>
std::optional<T> read_value(const lumerk::Result<std::optional<T>, std::string>& read) {
  if (!read) {
    ADD_FAILURE() << read.error();
    return std::nullopt;
  }
  return *read;
}

// The failure text of a call that must fail.
template <class R>
std::string failure_of(const R& result) {
  return result ? std::string("(no failure)") : result.error();
}

TEST(VaultAccounts, NamesFromIds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {identity_account(7), "user-7"},
      {identity_account(0), "user-0"},
      {identity_account(-5), "user--5"},
      {identity_account(9007199254740991), "user-9007199254740991"},
      {identity_account(INT64_MIN), "user--9223372036854775808"},
      {group_account(-5, 12), "user--5-group-12"},
      {group_account(7, -1), "user-7-group--1"},
      {device_account(7, "0f8e2c1a-5b3d-4e6f-8a9b-0c1d2e3f4a5b"), "user-7-device-0f8e2c1a-5b3d-4e6f-8a9b-0c1d2e3f4a5b"},
      {device_account(-2, " A "), "user--2-device- A "},
      {std::string(kDeviceIdAccount), "device-id"},
  };
  for (const auto& [built, expected] : cases) EXPECT_EQ(built, expected);
}

struct KeyEntry {
  std::string_view service;
  std::string account;
  std::function<VaultKeyRead()> read;
  std::function<VaultWrite(const std::array<uint8_t, 32>&)> write;
};

struct TextEntry {
  std::string_view service;
  std::string account;
  std::function<VaultTextRead()> read;
  std::function<VaultWrite(std::string_view)> write;
};

constexpr int64_t kUser = -5;
constexpr int64_t kGroup = 12;
constexpr std::string_view kDevice = "0f8e2c1a-5b3d-4e6f-8a9b-0c1d2e3f4a5b";

// The nine entries, through their wrappers where they have one and through
// the generic operations where their callers use those. Each entry's service
// name is written out: these are the names the keys are stored under in the
// session's keyring, so a renamed one would leave every stored key behind.
std::vector<KeyEntry> key_entries() {
  const std::string user = identity_account(kUser);
  return {
      {"tarnwick.messenger.e2ee.identity", user, [] { return read_identity_key(vault_state(), kUser); },
       [](const auto& key) { return write_identity_key(vault_state(), kUser, key); }},
      {"tarnwick.messenger.e2ee.storage", user,
       [user] { return vault_read_key_material(kVaultApplication, kStorageKeyService, user); },
       [](const auto& key) { return write_storage_key(vault_state(), kUser, key); }},
  };
}

std::vector<TextEntry> text_entries() {
  const std::string user = identity_account(kUser);
  const std::string device = device_account(kUser, kDevice);
  const std::string group = group_account(kUser, kGroup);
  return {
      {"tarnwick.messenger.device", std::string(kDeviceIdAccount),
       [] { return vault_read_entry(kVaultApplication, kDeviceIdService, kDeviceIdAccount); },
       [](std::string_view v) { return vault_write_entry(kVaultApplication, kDeviceIdService, kDeviceIdAccount, v); }},
      {"tarnwick.messenger.lumerk.identity-record", user, [] { return read_identity_record_key(vault_state(), kUser); },
       [](std::string_view v) { return write_identity_record_key(vault_state(), kUser, v); }},
      {"tarnwick.messenger.lumerk.identity-owner", user, [] { return read_identity_owner_key(vault_state(), kUser); },
       [](std::string_view v) { return write_identity_owner_key(vault_state(), kUser, v); }},
      {"tarnwick.messenger.lumerk.rendezvous-record", device,
       [] { return read_rendezvous_record_key(vault_state(), kUser, kDevice); },
       [device](std::string_view v) {
         return vault_write_entry(kVaultApplication, kRendezvousRecordService, device, v);
       }},
      {"tarnwick.messenger.lumerk.rendezvous-owner", device,
       [] { return rendezvous_owner_entry(vault_state(), kUser, kDevice); },
       [device](std::string_view v) {
         return vault_write_entry(kVaultApplication, kRendezvousOwnerService, device, v);
       }},
      {"tarnwick.messenger.lumerk.group-record", group,
       [] { return read_group_record_key(vault_state(), kUser, kGroup); },
       [](std::string_view v) { return write_group_record_key(vault_state(), kUser, kGroup, v); }},
      {"tarnwick.messenger.lumerk.group-owner", group,
       [] { return read_group_owner_key(vault_state(), kUser, kGroup); },
       [](std::string_view v) { return write_group_owner_key(vault_state(), kUser, kGroup, v); }},
  };
}

TEST(CredentialVault, EveryEntryIsAbsentThenWrittenThenReplaced) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  const auto keys = key_entries();
  const auto texts = text_entries();

  for (const auto& e : keys) EXPECT_EQ(read_value(e.read()), std::optional<Bytes>()) << e.service;
  for (const auto& e : texts) EXPECT_EQ(read_value(e.read()), std::optional<std::string>()) << e.service;

  // Distinct values everywhere, so that an entry reading another's shows.
  for (std::size_t i = 0; i < keys.size(); ++i) ASSERT_TRUE(keys[i].write(key_of(uint8_t(i))).has_value());
  for (std::size_t i = 0; i < texts.size(); ++i)
    ASSERT_TRUE(texts[i].write("first " + std::to_string(i)).has_value()) << texts[i].service;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(read_value(keys[i].read()), bytes_of(key_of(uint8_t(i)))) << keys[i].service;
    // Stored under the vault's application, the entry's service and account.
    EXPECT_EQ(store().get_bytes(keys[i].service, keys[i].account), bytes_of(key_of(uint8_t(i))))
        << "not stored under " << keys[i].service;
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(read_value(texts[i].read()), "first " + std::to_string(i)) << texts[i].service;
    EXPECT_EQ(store().get_value(texts[i].service, texts[i].account), "first " + std::to_string(i))
        << "not stored under " << texts[i].service;
  }

  for (std::size_t i = 0; i < keys.size(); ++i) ASSERT_TRUE(keys[i].write(key_of(uint8_t(100 + i))).has_value());
  for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_TRUE(texts[i].write("later " + std::to_string(i)).has_value());
  for (std::size_t i = 0; i < keys.size(); ++i)
    EXPECT_EQ(read_value(keys[i].read()), bytes_of(key_of(uint8_t(100 + i))));
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(read_value(texts[i].read()), "later " + std::to_string(i));

  // Other ids are other entries.
  EXPECT_EQ(read_value(read_identity_key(vault_state(), kUser + 1)), std::optional<Bytes>());
  EXPECT_EQ(read_value(read_group_record_key(vault_state(), kUser, kGroup + 1)), std::optional<std::string>());
  EXPECT_EQ(read_value(read_rendezvous_record_key(vault_state(), kUser, "other-device")), std::optional<std::string>());
  // The network core's protected store has an application of its own.
  EXPECT_EQ(lumerk::SecureKeyring("lumerk")
                .get_bytes("tarnwick.messenger.e2ee.identity", identity_account(kUser))
                .error()
                .kind(),
            lumerk::KeyringError::Kind::NoPasswordFound);

  // Key material of another length, found in the store, is returned as found.
  for (const auto& e : keys) {
    for (std::size_t length : {31u, 33u, 0u}) {
      const Bytes odd(length, 0xA5);
      ASSERT_TRUE(store().set_bytes(e.service, e.account, odd).has_value());
      EXPECT_EQ(read_value(e.read()), odd) << e.service << " " << length;
    }
  }
}

TEST(CredentialVault, TextsComeBackUntrimmedAndBlanksAreAbsentOrRefused) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  const std::string account = identity_account(kUser);

  // Placed by another writer: nothing but white space reads as absent.
  for (std::string blank : {"", " ", "\t", "\n", " \t\r\n ", "\xE3\x80\x80\xC2\xA0"}) {
    ASSERT_TRUE(store().set_value(kIdentityRecordService, account, blank).has_value());
    EXPECT_EQ(read_value(read_identity_record_key(vault_state(), kUser)), std::optional<std::string>())
        << '"' << blank << '"';
  }

  ASSERT_TRUE(write_identity_record_key(vault_state(), kUser, " record key\t").has_value());
  EXPECT_EQ(read_value(read_identity_record_key(vault_state(), kUser)), " record key\t");

  // A blank write fails before the store and leaves the stored value; on an
  // entry never written, none appears.
  ASSERT_TRUE(write_group_owner_key(vault_state(), kUser, kGroup, "owner").has_value());
  for (std::string blank : {"", " ", "\t\n", "\r\n \xE2\x80\xA8"}) {
    EXPECT_EQ(failure_of(write_identity_record_key(vault_state(), kUser, blank)), kBlankRefused);
    EXPECT_EQ(failure_of(write_group_owner_key(vault_state(), kUser, kGroup, blank)), kBlankRefused);
    EXPECT_EQ(failure_of(write_group_record_key(vault_state(), kUser, kGroup, blank)), kBlankRefused);
    EXPECT_EQ(failure_of(vault_write_entry("tarnwick.messenger", "tarnwick.messenger.device", kDeviceIdAccount, blank)),
              kBlankRefused);
  }
  EXPECT_EQ(read_value(read_identity_record_key(vault_state(), kUser)), " record key\t");
  EXPECT_EQ(read_value(read_group_owner_key(vault_state(), kUser, kGroup)), "owner");
  EXPECT_EQ(store().get_value("tarnwick.messenger.lumerk.group-record", group_account(kUser, kGroup)).error().kind(),
            lumerk::KeyringError::Kind::NoPasswordFound);
  EXPECT_EQ(store().get_value("tarnwick.messenger.device", kDeviceIdAccount).error().kind(),
            lumerk::KeyringError::Kind::NoPasswordFound);
}

TEST(CredentialVault, BytesThatAreNoTextFailAsText) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  const std::string account = group_account(kUser, kGroup);
  const Bytes not_text = {'k', 'e', 'y', 0xFF, 0xC3};
  ASSERT_TRUE(store().set_bytes(kGroupRecordService, account, not_text).has_value());

  // The failure names the fault and carries none of the stored bytes.
  EXPECT_EQ(failure_of(read_group_record_key(vault_state(), kUser, kGroup)),
            "Could not read protected Lumerk rendezvous metadata: Data is not UTF-8 encoded");
  EXPECT_EQ(
      read_value(vault_read_key_material("tarnwick.messenger", "tarnwick.messenger.lumerk.group-record", account)),
      not_text);
  // Nor does the vault write such a text: the old value stays.
  ASSERT_TRUE(write_identity_record_key(vault_state(), kUser, "record").has_value());
  for (std::string bad : {"a\xFF", "\xC3", "x\xED\xA0\x80"}) {
    EXPECT_EQ(failure_of(write_identity_record_key(vault_state(), kUser, bad)),
              "Could not store protected Lumerk rendezvous metadata: Data is not UTF-8 encoded");
  }
  EXPECT_EQ(read_value(read_identity_record_key(vault_state(), kUser)), "record");
  // A text written over them reads again.
  ASSERT_TRUE(write_group_record_key(vault_state(), kUser, kGroup, "record").has_value());
  EXPECT_EQ(read_value(read_group_record_key(vault_state(), kUser, kGroup)), "record");
}

TEST(CredentialVault, StoreFailuresNameTheOperation) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  ASSERT_TRUE(write_identity_key(vault_state(), kUser, key_of(1)).has_value());
  ASSERT_TRUE(write_identity_record_key(vault_state(), kUser, "record").has_value());
  service.lock_default_collection();

  const std::string cause = "Platform secure storage failure: Secret Service error";
  EXPECT_EQ(failure_of(read_identity_key(vault_state(), kUser)), "Could not read protected key material: " + cause);
  EXPECT_EQ(failure_of(write_storage_key(vault_state(), kUser, key_of(2))),
            "Could not store protected key material: " + cause);
  EXPECT_EQ(failure_of(read_identity_record_key(vault_state(), kUser)),
            "Could not read protected Lumerk rendezvous metadata: " + cause);
  EXPECT_EQ(failure_of(write_identity_owner_key(vault_state(), kUser, "owner")),
            "Could not store protected Lumerk rendezvous metadata: " + cause);
}

// Every operation, with values that would be stored if it could be.
std::vector<std::pair<std::string, std::function<std::string()>>> every_operation() {
  auto key_read = [](VaultKeyRead r) { return r ? std::string("(read)") : r.error(); };
  auto text_read = [](VaultTextRead r) { return r ? std::string("(read)") : r.error(); };
  auto write = [](VaultWrite r) { return r ? std::string("(written)") : r.error(); };
  const auto key = key_of(9);
  return {
      {"vault_read_key_material",
       [=] { return key_read(vault_read_key_material(kVaultApplication, kStorageKeyService, "user-1")); }},
      {"vault_write_key_material",
       [=] { return write(vault_write_key_material(kVaultApplication, kStorageKeyService, "user-1", key)); }},
      {"vault_read_entry",
       [=] { return text_read(vault_read_entry(kVaultApplication, kDeviceIdService, kDeviceIdAccount)); }},
      {"vault_write_entry",
       [=] { return write(vault_write_entry(kVaultApplication, kDeviceIdService, kDeviceIdAccount, "id")); }},
      {"read_identity_key", [=] { return key_read(read_identity_key(vault_state(), 1)); }},
      {"write_identity_key", [=] { return write(write_identity_key(vault_state(), 1, key)); }},
      {"write_storage_key", [=] { return write(write_storage_key(vault_state(), 1, key)); }},
      {"read_identity_record_key", [=] { return text_read(read_identity_record_key(vault_state(), 1)); }},
      {"write_identity_record_key", [=] { return write(write_identity_record_key(vault_state(), 1, "k")); }},
      {"read_identity_owner_key", [=] { return text_read(read_identity_owner_key(vault_state(), 1)); }},
      {"write_identity_owner_key", [=] { return write(write_identity_owner_key(vault_state(), 1, "k")); }},
      {"read_rendezvous_record_key", [=] { return text_read(read_rendezvous_record_key(vault_state(), 1, "d")); }},
      {"rendezvous_owner_entry", [=] { return text_read(rendezvous_owner_entry(vault_state(), 1, "d")); }},
      {"read_group_record_key", [=] { return text_read(read_group_record_key(vault_state(), 1, 2)); }},
      {"write_group_record_key", [=] { return write(write_group_record_key(vault_state(), 1, 2, "k")); }},
      {"read_group_owner_key", [=] { return text_read(read_group_owner_key(vault_state(), 1, 2)); }},
      {"write_group_owner_key", [=] { return write(write_group_owner_key(vault_state(), 1, 2, "k")); }},
  };
}

void expect_every_operation_unavailable() {
  const auto start = std::chrono::steady_clock::now();
  for (const auto& [name, call] : every_operation())
    EXPECT_EQ(call(), "Credential vault is unavailable: Couldn't access platform secure storage: "
                      "Keyring error: No Backend Found")
        << name;
  // Nothing waits for a service that is not there.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(CredentialVault, NoServiceMeansUnavailable) {
  PrivateSecretService service(PrivateSecretService::Setup::NoDaemon);
  if (!service.in_child()) return;
  expect_every_operation_unavailable();
}

TEST(CredentialVault, NoBusMeansUnavailable) {
  PrivateSecretService service(PrivateSecretService::Setup::NoBus);
  if (!service.in_child()) return;
  expect_every_operation_unavailable();
}

}  // namespace
}  // namespace messenger
