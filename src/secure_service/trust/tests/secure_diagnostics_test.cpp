// The secure diagnostics on real history files and a private Secret
// Service: the signed-out form without a database, the counts of the
// signed-in account only, a failing count query, a vault that cannot be
// read, and the golden text of both forms.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "credential_store/testing/private_secret_service.h"
#include "src/secure_service/accounts/vault/vault_entries.h"
#include "src/secure_service/backup/tests/backup_test_support.h"
#include "src/secure_service/trust/secure_diagnostics.h"

namespace messenger::secure_diagnostics_tests {
namespace {

using lumerk::testing::PrivateSecretService;
using namespace messenger::backup_testing;
using nlohmann::json;

json golden(const std::string& name) {
  std::ifstream in(lumerk::testing::source_dir() / "src/secure_service/trust/tests/data" / name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

json diagnostics_of(MessengerServiceState& state) {
  auto built = build_secure_diagnostics(state);
  EXPECT_TRUE(built) << built.error();
  return built ? json::parse(*built) : json();
}

void fill_slots(MessengerServiceState& s) {
  s.decrypt_failures = 3;
  s.authenticated_decrypts = 11;
  s.proofs_passed = 2;
  s.retries = 5;
  s.failed_deliveries = 1;
  s.last_route_registered_at.set("2026-03-01T10:00:00Z");
  s.last_rendezvous_published_at.set("2026-03-01T10:00:01Z");
  s.last_route_discovery_source.set("LUMERK DHT");
  s.last_peer_route_error.set("no route to Carol");
}

void sign_in_on_device(History& h, int64_t user, const std::string& name) {
  h.sign_in(user, name);
  h.s().context.with([](std::optional<SecureContext>& c) { c->device_id = "dev-1"; });
}

TEST(SecureDiagnostics, SignedOutFormNeedsNoDatabase) {
  MessengerServiceState state("/nonexistent-dir/never/secure-history.sqlite3");
  fill_slots(state);
  const json d = diagnostics_of(state);
  EXPECT_EQ(d, golden("diagnostics_signed_out.json"));
  EXPECT_EQ(d.size(), 9u);
  // The members in their order, as the page's raw text shows them.
  EXPECT_EQ(*build_secure_diagnostics(state),
            "{\"ready\":false,\"decryptFailures\":3,\"authenticatedDecrypts\":11,\"proofsPassed\":2,"
            "\"lastRouteRegisteredAt\":null,\"lastRendezvousPublishedAt\":null,\"ownRendezvousRecordKey\":null,"
            "\"lastRouteDiscoverySource\":null,\"cachedRendezvousRecords\":0}");
}

TEST(SecureDiagnostics, CountsOfTheSignedInAccountOnly) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  History h("diagnostics");
  h.add_identity(7, "Alice");
  h.add_identity(8, "Bob");
  sign_in_on_device(h, 7, "Alice");

  // A new account: every count 0, the counters as they stand.
  json fresh = diagnostics_of(h.s());
  EXPECT_EQ(fresh.size(), 24u);
  for (auto key : {"messages", "txMessages", "rxMessages", "deliveryRows", "deliveredRecipients", "pendingDeliveries",
                   "failedDeliveries", "retries", "quarantine", "cachedRendezvousRecords"})
    EXPECT_EQ(fresh[key], 0) << key;
  EXPECT_TRUE(fresh["ownRendezvousRecordKey"].is_null());

  h.add_rows(7);
  h.add_rows(8);
  // Two more delivery rows of 7: one pending, one failed, neither delivered.
  h.exec("INSERT INTO secure_delivery_receipts(account_user_id,wire_id,recipient_user_id,delivered_at,failed) "
         "VALUES(7,'w-z-7',42,NULL,0),(7,'w-z-7',43,NULL,1),(8,'w-z-8',42,NULL,0);"
         "INSERT INTO secure_quarantine(account_user_id,sender_public_key,payload,reason,received_at) "
         "VALUES(7,'pk',x'00','bad','2026-01-01T00:00:00Z'),(8,'pk',x'00','bad','2026-01-01T00:00:00Z'),"
         "(8,'pk',x'01','bad','2026-01-01T00:00:00Z');");
  fill_slots(h.s());
  ASSERT_TRUE(vault_write_entry(h.s().vault_application, kRendezvousRecordService, device_account(7, "dev-1"),
                                "rendezvous-key-7"));
  EXPECT_EQ(diagnostics_of(h.s()), golden("diagnostics_signed_in.json"));
}

TEST(SecureDiagnostics, AFailingCountQueryFailsTheCall) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  const struct {
    const char* table;
    const char* text;
  } cases[] = {
      {"secure_messages", "Could not read secure diagnostics message counts: "},
      {"secure_delivery_receipts", "Could not read secure diagnostics delivery counts: "},
      {"secure_quarantine", "Could not read secure diagnostics quarantine count: "},
      {"secure_peer_rendezvous", "Could not read secure diagnostics DHT rendezvous cache count: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    History h("diagnostics-fail");
    h.add_identity(7, "Alice");
    sign_in_on_device(h, 7, "Alice");
    h.exec(std::string("ALTER TABLE ") + c.table + " RENAME TO moved_away");
    auto built = build_secure_diagnostics(h.s());
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().rfind(c.text, 0), 0u) << built.error();
    EXPECT_NE(built.error().find(c.table), std::string::npos) << built.error();
  }
}

TEST(SecureDiagnostics, NoSecretServiceLeavesOnlyTheRecordKeyUnknown) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  History h("diagnostics-vault");
  h.add_identity(7, "Alice");
  h.add_rows(7);
  sign_in_on_device(h, 7, "Alice");
  fill_slots(h.s());
  ASSERT_TRUE(vault_write_entry(h.s().vault_application, kRendezvousRecordService, device_account(7, "dev-1"),
                                "rendezvous-key-7"));
  json with_vault = diagnostics_of(h.s());
  EXPECT_EQ(with_vault["ownRendezvousRecordKey"], "rendezvous-key-7");

  service.stop_service();
  json without = diagnostics_of(h.s());
  EXPECT_TRUE(without["ownRendezvousRecordKey"].is_null());
  with_vault["ownRendezvousRecordKey"] = nullptr;
  EXPECT_EQ(without, with_vault);
  EXPECT_EQ(without, golden("diagnostics_signed_in_no_vault.json"));
}

}  // namespace
}  // namespace messenger::secure_diagnostics_tests
