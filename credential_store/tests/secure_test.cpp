#include "credential_store/secure.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "credential_store/keyring_manager.h"
#include "credential_store/testing/private_secret_service.h"

namespace lumerk::secure_test {
namespace {

using testing::PrivateSecretService;
using Kind = KeyringError::Kind;

// Output and exit status of a shell command.
std::pair<std::string, int> run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p.get()) != nullptr) out += buf;
  const int status = ::pclose(p.release());
  return {out, WEXITSTATUS(status)};
}

TEST(CredentialTargetName, JoinsEscapedTextsWithTabs) {
  EXPECT_EQ(credential_target_name("app", "lumerk_protected_store", "device_encryption_key"),
            "app\tdevice_encryption_key\tlumerk_protected_store");
  EXPECT_EQ(credential_target_name("My App", "s\tt", "k"), "'My App'\tk\t\"s\\tt\"");
}

TEST(SecretService, StoresReadsOverwritesAndDeletes) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;

  KeyringManager k = KeyringManager::new_secure("app");
  EXPECT_TRUE(k.is_secure());
  EXPECT_EQ(k.get_value("svc", "k").error().kind(), Kind::NoPasswordFound);
  EXPECT_EQ(k.delete_value("svc", "k").error().kind(), Kind::NoPasswordFound);

  EXPECT_EQ(k.set_value("svc", "k", "v1"), false);
  EXPECT_EQ(k.get_value("svc", "k"), "v1");
  EXPECT_EQ(k.set_value("svc", "k", "v2"), true);
  EXPECT_EQ(k.get_value("svc", "k"), "v2");

  // The item is a plain Secret Service item that other clients find, in the
  // login keyring on disk.
  auto [out, status] = run("secret-tool lookup application app service svc key k");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "v2");
  EXPECT_TRUE(std::filesystem::exists(service.home() / ".local/share/keyrings/login.keyring"));

  // Identities differ in every part, and texts keep every character.
  const std::string odd = std::string("a\0b", 3) + " \t\n'\"\\ \xC3\xA9";
  EXPECT_EQ(k.set_value("svc", odd, odd), false);
  EXPECT_EQ(k.set_value("svc", "", ""), false);
  EXPECT_EQ(k.get_value("svc", odd), odd);
  EXPECT_EQ(k.get_value("svc", ""), "");
  EXPECT_EQ(k.get_value("svc", std::string("a", 1)).error().kind(), Kind::NoPasswordFound);
  EXPECT_EQ(KeyringManager::new_secure("other").get_value("svc", "k").error().kind(), Kind::NoPasswordFound);
  EXPECT_EQ(k.get_value("other", "k").error().kind(), Kind::NoPasswordFound);

  ASSERT_TRUE(k.delete_value("svc", "k").has_value());
  EXPECT_EQ(k.get_value("svc", "k").error().kind(), Kind::NoPasswordFound);
  EXPECT_EQ(k.delete_value("svc", "k").error().kind(), Kind::NoPasswordFound);
  EXPECT_EQ(k.get_value("svc", odd), odd);
}

TEST(SecretService, ValueThatIsNoTextIsAnError) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  // Stored by another program under our attributes.
  auto [out, status] = run("printf 'ab\\377' | secret-tool store --label=x xdg:schema org.lumerk.CredentialStore "
                           "application app service svc key k");
  ASSERT_EQ(status, 0) << out;
  KeyringManager k = KeyringManager::new_secure("app");
  auto r = k.get_value("svc", "k");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::Parse);
  EXPECT_EQ(k.set_value("svc", "k", "v"), false);
  EXPECT_EQ(k.get_value("svc", "k"), "v");
}

TEST(SecretService, BytesRoundTripWithoutTextCheck) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  SecureKeyring k("app");
  EXPECT_EQ(k.get_bytes("svc", "b").error().kind(), Kind::NoPasswordFound);

  std::vector<uint8_t> all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(k.set_bytes("svc", "b", all).has_value());
  EXPECT_EQ(k.get_bytes("svc", "b"), all);
  // The text call still refuses what is no UTF-8.
  EXPECT_EQ(k.get_value("svc", "b").error().kind(), Kind::Parse);

  // A later write replaces the value, also with nothing at all.
  const std::vector<uint8_t> other = {0xFF, 0x00, 0x80};
  ASSERT_TRUE(k.set_bytes("svc", "b", other).has_value());
  EXPECT_EQ(k.get_bytes("svc", "b"), other);
  ASSERT_TRUE(k.set_bytes("svc", "b", std::vector<uint8_t>{}).has_value());
  EXPECT_EQ(k.get_bytes("svc", "b"), std::vector<uint8_t>{});
}

TEST(SecretService, TextItemsAreUnchangedByTheByteCalls) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  SecureKeyring k("app");
  const std::string text = " t\xC3\xA9xt ";
  ASSERT_EQ(k.set_value("svc", "t", text), false);

  // Reading a text item as bytes gives its UTF-8 bytes and leaves it as it was.
  EXPECT_EQ(k.get_bytes("svc", "t"), std::vector<uint8_t>(text.begin(), text.end()));
  // Bytes written beside it touch no other item.
  ASSERT_TRUE(k.set_bytes("svc", "t2", std::vector<uint8_t>{1, 2, 3}).has_value());
  ASSERT_TRUE(k.set_bytes("other", "t", std::vector<uint8_t>{4}).has_value());
  EXPECT_EQ(k.get_value("svc", "t"), text);
  auto [out, status] = run("secret-tool lookup application app service svc key t");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, text);
  // A text written over bytes reads as text again.
  EXPECT_EQ(k.set_value("svc", "t2", "v"), true);
  EXPECT_EQ(k.get_value("svc", "t2"), "v");
}

// One search for several services under one key finds what a look-up of
// each would find, and nothing of another key, service or application.
TEST(SecretService, EntriesOfOneKeyInOneSearch) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  SecureKeyring k("app");
  const std::vector<uint8_t> bytes = {0xFF, 0x00, 0x80};
  ASSERT_TRUE(k.set_bytes("s1", "k", bytes).has_value());
  ASSERT_TRUE(k.store_value("s 2", "k", "two").has_value());
  ASSERT_TRUE(k.store_value("s3", "other key", "x").has_value());
  ASSERT_TRUE(SecureKeyring("other app").store_value("s3", "k", "x").has_value());
  // The last: a service named as the escaped form of "s 2" is another one.
  const std::string_view services[] = {"s1", "s 2", "s3", "'s 2'"};
  auto all = k.get_entries(services, "k");
  ASSERT_TRUE(all.has_value()) << all.error().to_string();
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0], std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ((*all)[1], "two");
  EXPECT_EQ((*all)[2].error().kind(), Kind::NoPasswordFound);
  EXPECT_EQ((*all)[3].error().kind(), Kind::NoPasswordFound);
  auto none = k.get_entries(services, "nobody");
  ASSERT_TRUE(none.has_value());
  for (const auto& entry : *none) EXPECT_EQ(entry.error().kind(), Kind::NoPasswordFound);
}

TEST(SecretService, UnansweredCallsEndAtTheLimit) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  KeyringManager k = KeyringManager::new_secure("app", std::chrono::milliseconds(500));
  ASSERT_EQ(k.set_value("svc", "k", "v"), false);

  service.pause_daemon();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(k.get_value("svc", "k").error().kind(), Kind::NoBackendFound);
  EXPECT_EQ(k.set_value("svc", "k", "w").error().kind(), Kind::NoBackendFound);
  EXPECT_EQ(k.delete_value("svc", "k").error().kind(), Kind::NoBackendFound);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  service.resume_daemon();
  // Calls abandoned here may still be carried out by the service once it
  // runs again; a new call is answered as usual.
  auto r = k.set_value("svc", "k2", "x");
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(k.get_value("svc", "k2"), "x");
}

TEST(SecretService, LockedCollectionIsAnError) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  KeyringManager k = KeyringManager::new_secure("app", std::chrono::milliseconds(5000));
  ASSERT_EQ(k.set_value("svc", "k", "v"), false);
  service.lock_default_collection();
  auto got = k.get_value("svc", "k");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), Kind::SecretServiceError) << got.error().to_string();
  auto set = k.set_value("svc", "k2", "v");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().kind(), Kind::SecretServiceError) << set.error().to_string();
  // Searched with others, the locked item is the same error; an absent one
  // is still absent.
  const std::string_view services[] = {"svc", "none"};
  auto both = SecureKeyring("app", std::chrono::milliseconds(5000)).get_entries(services, "k");
  ASSERT_TRUE(both.has_value()) << both.error().to_string();
  EXPECT_EQ((*both)[0].error().kind(), Kind::SecretServiceError) << (*both)[0].error().to_string();
  EXPECT_EQ((*both)[1].error().kind(), Kind::NoPasswordFound);
}

void expect_no_backend() {
  KeyringManager k = KeyringManager::new_secure("app");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(k.get_value("svc", "k").error().kind(), Kind::NoBackendFound);
  EXPECT_EQ(k.set_value("svc", "k", "v").error().kind(), Kind::NoBackendFound);
  EXPECT_EQ(k.delete_value("svc", "k").error().kind(), Kind::NoBackendFound);
  SecureKeyring bytes("app");
  EXPECT_EQ(bytes.get_bytes("svc", "k").error().kind(), Kind::NoBackendFound);
  const std::string_view services[] = {"svc"};
  EXPECT_EQ(bytes.get_entries(services, "k").error().kind(), Kind::NoBackendFound);
  EXPECT_EQ(bytes.set_bytes("svc", "k", std::vector<uint8_t>{1}).error().kind(), Kind::NoBackendFound);
  EXPECT_EQ(k.get_value("svc", "k").error().to_string(), "Keyring error: No Backend Found");
  // Nothing waits for a service that is not there.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(SecretService, NoDaemonMeansNoBackend) {
  PrivateSecretService service(PrivateSecretService::Setup::NoDaemon);
  if (!service.in_child()) return;
  expect_no_backend();
}

TEST(SecretService, NoBusMeansNoBackend) {
  PrivateSecretService service(PrivateSecretService::Setup::NoBus);
  if (!service.in_child()) return;
  expect_no_backend();
}

// The probe: an unlocked keyring takes a probe item and keeps none; a locked
// one counts as usable (its first real use asks for the unlock) and is not
// asked anything now.
TEST(SecretServiceProbe, AKeyringIsUsableLockedOrNotAndKeepsNoProbeItem) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  const auto limit = std::chrono::milliseconds(1500);
  auto found = probe_secret_service("app", limit);
  EXPECT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(SecureKeyring("app").get_value("secret-service-probe", "probe").error().kind(), Kind::NoPasswordFound);
  service.lock_default_collection();
  const auto start = std::chrono::steady_clock::now();
  found = probe_secret_service("app", limit);
  EXPECT_TRUE(found.has_value()) << found.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, limit);
}

TEST(SecretServiceProbe, AServiceThatDoesNotAnswerIsReportedAtTheLimit) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  service.pause_daemon();
  const auto start = std::chrono::steady_clock::now();
  auto found = probe_secret_service("app", std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - start;
  service.resume_daemon();
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error(), "the Secret Service gave no answer within 300 ms");
  EXPECT_LT(took, std::chrono::seconds(2));
}

// Without a service, or without a bus, the probe says so at once in the
// bus's own words.
void expect_probe_refused(std::string_view lead) {
  const auto start = std::chrono::steady_clock::now();
  auto found = probe_secret_service("app", std::chrono::milliseconds(1500));
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().rfind(lead, 0), 0u) << found.error();
  EXPECT_GT(found.error().size(), lead.size() + 10) << found.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// A bus that has no Secret Service and cannot start one: said plainly.
TEST(SecretServiceProbe, NoDaemonIsRefusedAtOnce) {
  PrivateSecretService service(PrivateSecretService::Setup::NoDaemon);
  if (!service.in_child()) return;
  const auto start = std::chrono::steady_clock::now();
  auto found = probe_secret_service("app", std::chrono::milliseconds(1500));
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error(), "no program provides one. Start a keyring, and the program finds it without a restart");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(SecretServiceProbe, NoBusIsRefusedAtOnce) {
  PrivateSecretService service(PrivateSecretService::Setup::NoBus);
  if (!service.in_child()) return;
  expect_probe_refused("no session bus: ");
}

}  // namespace
}  // namespace lumerk::secure_test
