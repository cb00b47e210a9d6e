// The list, pairing and backup actions through the page's command between
// whole messenger devices on the simulated network (six public cores and
// three devices, each with its own folder, history file and vault scope).
// `groups` on a member's device: the refresh from the owner's manifest
// record, ten fresh groups read from nothing but the tables, a record that
// cannot be reached, a deletion seen in the same call. Pairing from a signed-out
// device B to Robin's device A; a backup exported on A and imported on B,
// whose published rendezvous record device C reads.
//
// Received app messages are handed to each device's incoming dispatcher by
// the tests, as the shell's callback does.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "credential_store/testing/private_secret_service.h"
#include "lumerk_tools/spawn.h"
#include "src/lumerk_service/testing/device_world.h"
#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/backup/collect_backup_rows.h"
#include "src/secure_service/desktop_api/desktop_api.h"
#include "src/secure_service/directory/identity_publication.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/pairing/pairing.h"
#include "src/secure_service/formats/rendezvous_record.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/groups/manifest_record.h"
#include "src/secure_service/groups/manifest_validation.h"
#include "src/secure_service/inbox/incoming_dispatcher.h"
#include "src/secure_service/inbox/pairing_receiver.h"
#include "src/secure_service/pairing/device_pairing.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/testing/devices_on_sim.h"

namespace messenger::list_transfer_devices_tests {
namespace {

using lumerk::testing::PrivateSecretService;
using nlohmann::json;
using testing::DeviceWorldOptions;
using Bytes = std::vector<uint8_t>;

constexpr std::size_t kA = 0, kB = 1, kC = 2;
constexpr int64_t kClub = 501;
constexpr std::string_view kOld = "2020-01-01T00:00:00Z";
constexpr std::string_view kRefreshPending = "[Secure] group manifest refresh pending for ";

class ActionsOnSim : public testing::DevicesOnSim {
 protected:
  ActionsOnSim() : DevicesOnSim(DeviceWorldOptions{57, 3, 6}) {}

  // The public cores and the devices `started`, each with its route.
  void start(std::vector<std::size_t> started = {kA, kB, kC}) {
    ASSERT_TRUE(w.start_public_cores());
    for (std::size_t i : started) ASSERT_TRUE(w.start_device(i)) << i;
    for (std::size_t i : started) ASSERT_TRUE(w.wait_for_route(i)) << "no route of device " << i << w.readiness_text();
  }

  // A failed sign-up is fatal: what follows would wait on the same vault
  // (each call up to its own deadline) and hold the test to its bound.
  SecureContext sign_up(std::size_t i, const std::string& name) {
    auto done = sign_up_local_identity(state(i), name);
    if (!done) {
      [&] { FAIL() << "the sign-up of " << name << " on device " << i << ": " << done.error(); }();
      return {};
    }
    return state(i).context.get().value_or(SecureContext{});
  }
  void sign_out(std::size_t i) {
    ASSERT_TRUE(sign_out_local_identity(state(i)));
    clear_session_state(state(i));
  }
  void publish(std::size_t i) {
    auto published = w.run(publish_identity_directory(service(i).current_route_blob(), w.device(i).state, service(i)));
    ASSERT_TRUE(published) << published.error();
  }

  // The page's call on device `i`: the answer's JSON, or {"error": text}.
  json call(std::size_t i, std::string action, json body = json::object()) {
    ApiAnswer answer =
        w.run(desktop_api(w.device(i).state, service(i), std::move(action), "POST", std::move(body), std::nullopt));
    return answer ? json::parse(*answer) : json{{"error", answer.error()}};
  }

  // On a connection of its own: the devices' identities come and go.
  void sql(std::size_t i, const std::string& statement, const SqlValues& values = {}) {
    auto c = open_local_database(state(i).database_path);
    ASSERT_TRUE(c) << c.error();
    auto done = execute_cached(**c, statement, values);
    ASSERT_TRUE(done) << statement << ": " << done.error().to_string();
  }
  uint64_t dht_reads(std::size_t i) { return service(i).network_metrics_snapshot().dht_reads; }
  uint64_t dht_writes(std::size_t i) { return service(i).network_metrics_snapshot().dht_writes; }
  uint64_t sent_messages(std::size_t i) { return service(i).network_metrics_snapshot().tx_app_messages; }

  // The app messages device `i` was handed since the last call, each given
  // to its dispatcher in turn; waits for at least one when `wait`, at most
  // `limit_ms`.
  std::size_t dispatch_incoming(std::size_t i, bool wait = true, uint32_t limit_ms = 20'000) {
    if (wait) w.cores().run_until([&] { return w.device(i).seen->incoming_copies().size() > taken_[i]; }, limit_ms);
    const auto all = w.device(i).seen->incoming_copies();
    auto shared = w.device(i).state;
    for (std::size_t k = taken_[i]; k < all.size(); ++k) {
      w.run(
          lumerk::run_blocking("dispatch", [shared, m = all[k]] { (void)dispatch_incoming_app_message(*shared, m); }));
    }
    const std::size_t handed = all.size() - taken_[i];
    taken_[i] = all.size();
    return handed;
  }
  // A's send of `code`, sent again (an app message may be lost) until B
  // was handed a message; B's dispatcher takes it.
  void send_code_to_b(const std::string& code) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const json sent = call(kA, "identity_pair_send", {{"pairingCode", code}});
      ASSERT_EQ(sent.value("message", sent.dump()), "Encrypted identity transfer sent over Lumerk.");
      if (dispatch_incoming(kB) > 0) return;
    }
    FAIL() << "the transfer never arrived";
  }

  std::size_t taken_[3] = {0, 0, 0};
};

// The member Mia (device B) of Owen's Club (device A).
class GroupsOnSim : public ActionsOnSim {
 protected:
  void start_club() {
    start({kA, kB});
    if (HasFatalFailure()) return;
    owen = sign_up(kA, "Owen");
    if (HasFatalFailure()) return;
    mia = sign_up(kB, "Mia");
    if (HasFatalFailure()) return;
    publish(kA);
    publish(kB);
    const std::string owen_key = encode_base64(owen.identity_keypair->public_key);
    sql(kA, "INSERT INTO local_groups VALUES(?,?,'Club',?,'owner','',1,0,0,0,?,?,NULL)",
        {owen.user_id, kClub, owen.user_id, std::string(kOld), std::string(kOld)});
    for (const SecureContext* m : {&owen, &mia}) {
      sql(kA, "INSERT INTO local_group_members VALUES(?,?,?,?,?,?,1,?)",
          {owen.user_id, kClub, m->user_id, m->username, encode_base64(m->identity_keypair->public_key),
           std::string(m == &owen ? "owner" : "member"), std::string(kOld)});
    }
    auto published = w.run(publish_group_manifest(w.device(kA).state, service(kA), kClub, false));
    ASSERT_TRUE(published) << published.error();
    record_key = published->record_key;
    // Mia takes the manifest from the owner's notice: Owen is her buddy.
    sql(kB,
        "INSERT INTO local_contacts(account_user_id,peer_user_id,username,public_key,added_at,updated_at) "
        "VALUES(?,?,'Owen',?,?,?)",
        {mia.user_id, owen.user_id, owen_key, std::string(kOld), std::string(kOld)});
    auto taken =
        validate_group_manifest(state(kB), record_key, published->manifest, DeclaredGroupOwner{owen.user_id, owen_key});
    ASSERT_TRUE(taken) << taken.error();
    ASSERT_TRUE(*taken);
  }
  void set_synced(std::optional<std::string> at) {
    if (at)
      sql(kB, "UPDATE local_groups SET last_synced_at=?", {*at});
    else
      sql(kB, "UPDATE local_groups SET last_synced_at=NULL");
  }
  // Mia's `groups`, with what it wrote to standard error.
  json groups(std::string& log) {
    ::testing::internal::CaptureStderr();
    json answer = call(kB, "groups");
    log = ::testing::internal::GetCapturedStderr();
    return answer;
  }
  static std::size_t occurrences(const std::string& log, std::string_view text) {
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  static std::vector<std::string> names(const json& answer) {
    std::vector<std::string> out;
    for (const json& g : answer.value("groups", json::array())) out.push_back(g["name"]);
    return out;
  }

  SecureContext owen, mia;
  std::string record_key;
};

TEST_F(GroupsOnSim, RefreshedFromTheManifestRecordThenListed) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start_club();
  if (HasFatalFailure()) return;
  std::string log;

  // Never synchronised: one read, then the group as the record left it.
  set_synced(std::nullopt);
  uint64_t reads = dht_reads(kB);
  json listed = groups(log);
  EXPECT_EQ(dht_reads(kB), reads + 1);
  EXPECT_EQ(occurrences(log, kRefreshPending), 0u) << log;
  ASSERT_EQ(listed["groups"].size(), 1u) << listed;
  const json club = listed["groups"][0];
  EXPECT_EQ(club["id"], std::to_string(kClub));
  EXPECT_TRUE(club["ownerUserId"].is_number_integer());
  EXPECT_EQ(club["ownerUserId"], owen.user_id);
  EXPECT_EQ(club["role"], "member");
  EXPECT_EQ(club["memberCount"], 2);
  EXPECT_EQ(club["unread"], 0);

  // Ten more groups, all eleven synchronised now: no DHT read at all.
  for (int n = 0; n < 10; ++n) {
    sql(kB, "INSERT INTO local_groups VALUES(?,?,?,?,'member',?,1,0,0,0,?,?,NULL)",
        {mia.user_id, int64_t{600 + n}, "g" + std::to_string(9 - n), owen.user_id, record_key, std::string(kOld),
         std::string(kOld)});
  }
  set_synced(format_rfc3339_utc(utc_now().seconds));
  reads = dht_reads(kB);
  listed = groups(log);
  EXPECT_EQ(dht_reads(kB), reads);
  EXPECT_EQ(names(listed),
            (std::vector<std::string>{"Club", "g0", "g1", "g2", "g3", "g4", "g5", "g6", "g7", "g8", "g9"}));
  sql(kB, "DELETE FROM local_groups WHERE group_id<>?", {kClub});

  // A group whose record cannot be reached (its key names no record): it
  // stays listed, one line says why; Club is read as before.
  sql(kB, "INSERT INTO local_groups VALUES(?,700,'Lost',?,'member','no such record',1,0,0,0,?,?,NULL)",
      {mia.user_id, owen.user_id, std::string(kOld), std::string(kOld)});
  set_synced(std::nullopt);
  reads = dht_reads(kB);
  listed = groups(log);
  EXPECT_EQ(names(listed), (std::vector<std::string>{"Club", "Lost"}));
  EXPECT_EQ(occurrences(log, kRefreshPending), 1u) << log;
  EXPECT_EQ(occurrences(log, std::string(kRefreshPending) + "700: "), 1u) << log;
  sql(kB, "DELETE FROM local_groups WHERE group_id=700");

  // Owen deletes the group: gone from the same call that reads it.
  auto deleted = w.run(publish_group_manifest(w.device(kA).state, service(kA), kClub, true));
  ASSERT_TRUE(deleted) << deleted.error();
  set_synced(std::nullopt);
  listed = groups(log);
  EXPECT_EQ(listed, (json{{"groups", json::array()}, {"ok", true}})) << log;
}

// Device A holds Robin; device B is new.
class TransferOnSim : public ActionsOnSim {};

TEST_F(TransferOnSim, PairingThroughTheActions) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  // B has no node yet, so no route.
  EXPECT_EQ(
      call(kB, "identity_pair_start"),
      (json{{"error", std::string("Lumerk is not ready yet. Wait for a private route, then start pairing again.")}}));
  EXPECT_FALSE(state(kB).pending_pairing.get());
  start({kA, kB});
  if (HasFatalFailure()) return;
  const SecureContext robin = sign_up(kA, "Robin");
  if (HasFatalFailure()) return;
  publish(kA);

  // Signed in on B: refused, nothing published.
  sign_up(kB, "Bea");
  if (HasFatalFailure()) return;
  uint64_t writes = dht_writes(kB);
  EXPECT_EQ(call(kB, "identity_pair_start"),
            (json{{"error", std::string("Sign out before pairing an identity onto this device.")}}));
  EXPECT_EQ(dht_writes(kB), writes);
  sign_out(kB);
  if (HasFatalFailure()) return;

  // Two starts: only the second code completes.
  const json first = call(kB, "identity_pair_start");
  const json second = call(kB, "identity_pair_start");
  ASSERT_TRUE(second.contains("pairingCode")) << second;
  EXPECT_EQ(second["expiresInSeconds"], 600);
  EXPECT_EQ(second["ok"], true);
  const std::string code1 = first.value("pairingCode", ""), code2 = second["pairingCode"];
  EXPECT_NE(code1, code2);
  json status = call(kB, "identity_pair_status");
  EXPECT_EQ(status["active"], true);
  EXPECT_EQ(status["completed"], false);
  EXPECT_EQ(status["pairingCode"], code2);
  EXPECT_EQ(status["message"], "Waiting for an existing device to send the identity over Lumerk\u2026");
  EXPECT_TRUE(status["session"].is_null());
  send_code_to_b(code1);
  if (HasFatalFailure()) return;
  status = call(kB, "identity_pair_status");
  EXPECT_EQ(status["completed"], false) << status;
  EXPECT_EQ(status["pairingCode"], code2);
  EXPECT_FALSE(active_secure_context(state(kB)));

  // The second code, typed with blanks around it.
  send_code_to_b("  " + code2 + " \t\n");
  if (HasFatalFailure()) return;
  for (int poll = 0; poll < 2; ++poll) {
    status = call(kB, "identity_pair_status");
    EXPECT_EQ(status["completed"], true) << status;
    EXPECT_EQ(status["username"], "Robin");
    EXPECT_EQ(status["fingerprint"], format_key_fingerprint(robin.identity_keypair->public_key));
    EXPECT_EQ(status["session"]["authenticated"], true);
    EXPECT_EQ(status["session"]["user"]["id"], robin.user_id);
  }
  auto on_b = active_secure_context(state(kB));
  ASSERT_TRUE(on_b) << on_b.error();
  EXPECT_EQ(on_b->user_id, robin.user_id);
  ASSERT_TRUE(on_b->identity_keypair);
  EXPECT_EQ(on_b->identity_keypair->public_key, robin.identity_keypair->public_key);
  auto on_a = active_secure_context(state(kA));
  ASSERT_TRUE(on_a) << on_a.error();
  EXPECT_EQ(on_a->user_id, robin.user_id);

  // 601 seconds after a start, on both sides.
  sign_out(kB);
  if (HasFatalFailure()) return;
  const json third = call(kB, "identity_pair_start");
  ASSERT_TRUE(third.contains("pairingCode")) << third;
  const std::string code3 = third["pairingCode"];
  w.advance_wall_clock(kA, 601);
  w.advance_wall_clock(kB, 601);
  const uint64_t sent = sent_messages(kA);
  EXPECT_EQ(call(kA, "identity_pair_send", {{"pairingCode", code3}}),
            (json{{"error", "Device-pairing code has expired. Generate a new code on the new device."}}));
  status = call(kB, "identity_pair_status");
  EXPECT_EQ(status["message"], "Pairing code expired. Start pairing again to generate a new one.");
  EXPECT_EQ(status["active"], false);
  EXPECT_EQ(status["completed"], false);
  w.advance_wall_clock(kA, -601);
  w.advance_wall_clock(kB, -601);

  // A transfer of 20,481 bytes is refused before anything is sent.
  const json fourth = call(kB, "identity_pair_start");
  ASSERT_TRUE(fourth.contains("pairingCode")) << fourth;
  const std::string code4 = fourth["pairingCode"];
  const PendingPairing pending = state(kB).pending_pairing.get().value();
  sql(kA,
      "INSERT INTO local_contacts(account_user_id,peer_user_id,username,public_key,blocked,added_at,updated_at) "
      "VALUES(?,900,'Padding','pk',0,?,?)",
      {robin.user_id, std::string(kOld), std::string(kOld)});
  auto plaintext_size = [&] {
    auto collected = collect_backup_rows(state(kA), false, false);
    EXPECT_TRUE(collected) << collected.error();
    return serialize_pairing_transfer_plaintext({pending.pairing_id, pending.token, *collected}).value().size();
  };
  const std::size_t base = plaintext_size();
  ASSERT_LT(base, kMaxPairingPlaintextBytes);
  sql(kA, "UPDATE local_contacts SET alias=? WHERE peer_user_id=900",
      {std::string(kMaxPairingPlaintextBytes + 1 - base, 'x')});
  ASSERT_EQ(plaintext_size(), kMaxPairingPlaintextBytes + 1);
  EXPECT_EQ(call(kA, "identity_pair_send", {{"pairingCode", code4}}),
            (json{{"error", "This identity has too much contact/group state for one live pairing transfer. Use the "
                            "encrypted identity backup instead."}}));
  EXPECT_EQ(sent_messages(kA), sent);
  // A message sent would reach B within a fraction of a second.
  EXPECT_EQ(dispatch_incoming(kB, true, 3'000), 0u);
}

TEST_F(TransferOnSim, BackupExportedOnOneDeviceImportedOnAnother) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start();
  if (HasFatalFailure()) return;
  const SecureContext robin = sign_up(kA, "Robin");
  if (HasFatalFailure()) return;
  publish(kA);

  // Characters are counted: eleven two-byte letters are too few, twelve pass.
  const std::string eleven = "ééééééééééé", twelve = eleven + "é";
  ASSERT_EQ(twelve.size(), 24u);
  for (const std::string& short_phrase : {std::string("elevenchars"), eleven}) {
    EXPECT_EQ(call(kA, "identity_export_backup", {{"passphrase", short_phrase}}),
              (json{{"error", "Identity-backup passphrase must be at least 12 characters."}}));
  }
  json exported = call(kA, "identity_export_backup", {{"passphrase", twelve}});
  ASSERT_TRUE(exported.contains("backup")) << exported;
  EXPECT_EQ(exported["username"], "Robin");
  EXPECT_EQ(exported["historyIncluded"], true);
  const std::string backup = exported["backup"];
  EXPECT_EQ(backup.rfind("tkmbak1:", 0), 0u);

  // Signed in on B: refused.
  sign_up(kB, "Bea");
  if (HasFatalFailure()) return;
  const json body = {{"backup", backup}, {"passphrase", twelve}};
  EXPECT_EQ(call(kB, "identity_import_backup", body), (json{{"error", "Sign out before importing another identity."}}));
  sign_out(kB);
  if (HasFatalFailure()) return;

  json imported = call(kB, "identity_import_backup", body);
  EXPECT_EQ(imported["ok"], true) << imported;
  EXPECT_EQ(imported["session"]["user"]["id"], robin.user_id);
  auto on_b = active_secure_context(state(kB));
  ASSERT_TRUE(on_b) << on_b.error();
  EXPECT_EQ(on_b->user_id, robin.user_id);
  EXPECT_NE(on_b->device_id, robin.device_id);

  // The background publication gives B's device a rendezvous record of its
  // own, which C reads.
  ASSERT_TRUE(w.cores().run_until(
      [&] {
        auto now = state(kB).context.get();
        return now && now->rendezvous_record_key.has_value();
      },
      60'000));
  const std::string b_record = state(kB).context.get()->rendezvous_record_key.value();
  EXPECT_NE(std::optional<std::string>(b_record), state(kA).context.get()->rendezvous_record_key);
  auto value = w.run(service(kC).read_dht_record_value(b_record));
  ASSERT_TRUE(value) << value.error();
  auto record = parse_rendezvous_record(value->data);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->user_id, robin.user_id);
  EXPECT_EQ(record->username, "Robin");
  EXPECT_EQ(record->device_id, on_b->device_id);
  EXPECT_EQ(record->encryption_public_key, encode_base64(robin.identity_keypair->public_key));
  EXPECT_EQ(record->route_blob, encode_base64(service(kB).current_route_blob().value()));
}

}  // namespace
}  // namespace messenger::list_transfer_devices_tests
