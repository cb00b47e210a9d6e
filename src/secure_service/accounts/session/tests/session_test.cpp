// The session cells and helpers: the context copy-out, the key pair's
// absence, sign-out's reset (and its race with readers and writers), the
// fingerprint, the computer name and the status record's text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "lumerk_tools/testing/test_support.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"

namespace messenger {
namespace {

crypto::Key filled_key(uint8_t fill) {
  crypto::Key k{};
  k.fill(fill);
  return k;
}

SecureContext sample_context() {
  SecureContext c;
  c.username = "Olga";
  c.device_id = "6f1c0b2e-3d4a-4b5c-8d6e-7f8091a2b3c4";
  c.rendezvous_record_key = "LMK0:rendezvous";
  c.user_id = 4242;
  c.storage_key = crypto::SecretKey(filled_key(9));
  c.identity_keypair = IdentityKeyPair{crypto::SecretKey(filled_key(1)), crypto::x25519_public_key(filled_key(1))};
  return c;
}

// Fills every cell with something other than its reset value.
void fill_cells(MessengerServiceState& s) {
  s.context.set(sample_context());
  s.typing.with([](auto& t) { t[TypingKey{"dm", 1, 2}] = TypingEntry{"Zoe", MonotonicInstant::clock::now()}; });
  s.away_replied.set({5, 6});
  s.idle_since.set("2026-01-01T00:00:00Z");
  s.last_retention_run.set(MonotonicInstant::clock::now());
  s.retry_cycle_busy = true;
  s.decrypt_failures = 1;
  s.authenticated_decrypts = 2;
  s.proofs_passed = 3;
  s.retries = 4;
  s.failed_deliveries = 5;
  s.last_route_registered_at.set("a");
  s.last_rendezvous_published_at.set("b");
  s.last_route_discovery_source.set("c");
  s.last_peer_route_error.set("d");
  s.publication_marker.set(MonotonicInstant::clock::now());
  s.pending_proofs.with([](auto& p) { p["proof-1"] = PendingProof{}; });
  s.pending_pairing.set(
      PendingPairing{"id", "token", "code", "2026-01-01T00:00:00Z", crypto::SecretKey(filled_key(3))});
  s.pairing_status.set(PairingStatus{true, false, "code", "waiting", "", ""});
}

TEST(Session, ContextCopyAndKeyPair) {
  MessengerServiceState state("unused");
  auto none = active_secure_context(state);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Secure messaging is not initialized for this account.");

  state.context.set(sample_context());
  auto copy = active_secure_context(state);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->username, "Olga");
  EXPECT_EQ(copy->user_id, 4242);
  EXPECT_EQ(copy->storage_key.bytes, filled_key(9));
  auto pair = identity_unavailable_error(*copy);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->secret_key.bytes, filled_key(1));
  EXPECT_EQ(pair->public_key, crypto::x25519_public_key(filled_key(1)));

  copy->identity_keypair.reset();
  EXPECT_EQ(identity_unavailable_error(*copy).error(), "Secure identity is not available on this device.");
  copy->key_unavailable_reason = "The identity key is locked.";
  EXPECT_EQ(identity_unavailable_error(*copy).error(), "The identity key is locked.");
}

TEST(Session, ClearSessionStateResetsTheSessionCellsOnly) {
  MessengerServiceState state("kept/path");
  fill_cells(state);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    clear_session_state(state);
    EXPECT_FALSE(state.context.get());
    EXPECT_TRUE(state.typing.get().empty());
    EXPECT_TRUE(state.away_replied.get().empty());
    EXPECT_FALSE(state.idle_since.get());
    EXPECT_FALSE(state.last_retention_run.get());
    EXPECT_TRUE(state.pending_proofs.get().empty());
    EXPECT_FALSE(state.last_route_registered_at.get());
    EXPECT_FALSE(state.last_rendezvous_published_at.get());
    EXPECT_FALSE(state.last_route_discovery_source.get());
    EXPECT_FALSE(state.last_peer_route_error.get());
    EXPECT_FALSE(state.publication_marker.get());
    // Kept.
    EXPECT_EQ(state.database_path, "kept/path");
    EXPECT_TRUE(state.retry_cycle_busy);
    EXPECT_EQ(state.decrypt_failures + state.authenticated_decrypts + state.proofs_passed + state.retries +
                  state.failed_deliveries,
              15u);
    EXPECT_TRUE(state.pending_pairing.get());
    EXPECT_EQ(state.pairing_status.get().message, "waiting");
  }
}

TEST(Session, ClearSessionStateRacesWithReadersAndWriters) {
  MessengerServiceState state("unused");
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!stop) {
      state.context.set(sample_context());
      state.away_replied.with([](auto& s) { s.insert(1); });
      state.typing.with([](auto& t) {
        t[TypingKey{"group", 1, 1}] = TypingEntry{"Zoe", MonotonicInstant::clock::now()};
      });
      state.idle_since.set("x");
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      auto c = active_secure_context(state);
      if (c) EXPECT_EQ(c->username, "Olga");
      (void)secure_status(state);
    }
  });
  for (int i = 0; i < 2000; ++i) clear_session_state(state);
  stop = true;
  for (auto& t : threads) t.join();
  clear_session_state(state);
  EXPECT_FALSE(state.context.get());
}

TEST(Session, Fingerprints) {
  std::ifstream in(lumerk::testing::vectors_file("messenger-crypto.json"));
  ASSERT_TRUE(in);
  const auto v = nlohmann::json::parse(in);
  ASSERT_FALSE(v["fingerprints"].empty());
  for (const auto& f : v["fingerprints"]) {
    const std::string hex = f["public_hex"];
    crypto::Key k{};
    for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    EXPECT_EQ(format_key_fingerprint(k), f["fingerprint"].get<std::string>());
  }
}

TEST(Session, DeviceName) {
  const char* saved_computer = std::getenv("COMPUTERNAME");
  const char* saved_host = std::getenv("HOSTNAME");
  const std::string keep_computer = saved_computer ? saved_computer : "";
  const std::string keep_host = saved_host ? saved_host : "";
  std::string long_name;
  for (int i = 0; i < 100; ++i) long_name += (i % 2) ? "é" : "x";
  struct Case {
    const char* what;
    std::optional<std::string> computer, host;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"computer name first", "Study PC", "host", "Study PC"},
      {"host name next", std::nullopt, "laptop ", "laptop "},
      {"neither", std::nullopt, std::nullopt, "Desktop"},
      {"set but empty", "", "host", ""},
      {"not UTF-8 falls through", std::string("\xff\xfe"), "host", "host"},
      {"cut to 80 characters", long_name, std::nullopt, long_name.substr(0, 40 * 3)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    if (k.computer)
      setenv("COMPUTERNAME", k.computer->c_str(), 1);
    else
      unsetenv("COMPUTERNAME");
    if (k.host)
      setenv("HOSTNAME", k.host->c_str(), 1);
    else
      unsetenv("HOSTNAME");
    EXPECT_EQ(device_name(), k.expected);
  }
  if (saved_computer)
    setenv("COMPUTERNAME", keep_computer.c_str(), 1);
  else
    unsetenv("COMPUTERNAME");
  if (saved_host)
    setenv("HOSTNAME", keep_host.c_str(), 1);
  else
    unsetenv("HOSTNAME");
}

TEST(Session, StatusText) {
  MessengerServiceState state("unused");
  EXPECT_EQ(serialize_secure_status(secure_status(state)),
            R"({"ready":false,"fingerprint":null,"deviceId":null,"reason":"Create or open the local identity to )"
            R"(initialize secure messaging.","transport":"Lumerk private routes","encryption":"X25519 + )"
            R"(ChaCha20-Poly1305"})");
  auto context = sample_context();
  context.identity_keypair->public_key = crypto::Key{};
  state.context.set(context);
  EXPECT_EQ(serialize_secure_status(secure_status(state)),
            R"({"ready":true,"fingerprint":"6668-7AAD-F862-BD77-6C8F","deviceId":"6f1c0b2e-3d4a-4b5c-8d6e-)"
            R"(7f8091a2b3c4","reason":null,"transport":"Lumerk private routes","encryption":"X25519 + )"
            R"(ChaCha20-Poly1305"})");
  context.identity_keypair.reset();
  context.key_unavailable_reason = "Key \"locked\"";
  state.context.set(context);
  EXPECT_EQ(serialize_secure_status(secure_status(state)),
            R"({"ready":false,"fingerprint":null,"deviceId":"6f1c0b2e-3d4a-4b5c-8d6e-7f8091a2b3c4","reason":)"
            R"("Key \"locked\"","transport":"Lumerk private routes","encryption":"X25519 + ChaCha20-Poly1305"})");
}

}  // namespace
}  // namespace messenger

namespace messenger {
namespace {

// The publication's setters replace the credentials only while the same
// identity (and, for the rendezvous record, the same device) is signed in;
// a snapshot keeps the texts of its moment.
TEST(Session, CredentialSetters) {
  MessengerServiceState state("unused");
  const SecureContext base = sample_context();
  struct Case {
    const char* name;
    bool signed_in;
    int64_t user_id;
    std::string device_id;
    bool rendezvous_changes;
    bool directory_changes;
  };
  const std::vector<Case> cases = {
      {"same user and device", true, base.user_id, base.device_id, true, true},
      {"another device id", true, base.user_id, base.device_id + "x", false, true},
      {"a device id of the same length", true, base.user_id, "7" + base.device_id.substr(1), false, true},
      {"another user", true, base.user_id + 1, base.device_id, false, false},
      {"nobody signed in", false, base.user_id, base.device_id, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.signed_in)
      state.context.set(base);
    else
      state.context.set(std::nullopt);
    const auto before = active_secure_context(state);
    cache_rendezvous_credentials(state, c.user_id, c.device_id, "LMK0:new-rendezvous", "LMK0:new-owner");
    cache_identity_directory_credentials(state, c.user_id, "LMK0:new-directory", "");
    const auto after = state.context.get();
    ASSERT_EQ(after.has_value(), c.signed_in);
    if (!after) continue;
    EXPECT_EQ(after->rendezvous_record_key,
              c.rendezvous_changes ? std::optional<std::string>("LMK0:new-rendezvous") : base.rendezvous_record_key);
    EXPECT_EQ(after->rendezvous_owner_keypair,
              c.rendezvous_changes ? std::optional<std::string>("LMK0:new-owner") : base.rendezvous_owner_keypair);
    // An empty text is stored as a present, empty text.
    EXPECT_EQ(after->identity_record_key,
              c.directory_changes ? std::optional<std::string>("LMK0:new-directory") : base.identity_record_key);
    EXPECT_EQ(after->identity_owner_keypair,
              c.directory_changes ? std::optional<std::string>("") : base.identity_owner_keypair);
    EXPECT_EQ(after->username, base.username);
    EXPECT_EQ(after->identity_keypair.has_value(), true);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->rendezvous_record_key, base.rendezvous_record_key);
  }
}

}  // namespace
}  // namespace messenger
