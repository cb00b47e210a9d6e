// Device pairing between whole messenger devices on the simulated network
// (six public cores and three devices, each with its own folder, history
// file and vault scope): Robin is signed in on device A, device B is new
// and signed out, Carol is on device C. The start's refusals and a second
// start; the sending device's refusals, one a text; transfers crafted with
// the sealing of the records and sent over the network; and the whole road,
// after which B holds Robin's identity and Carol reaches both of Robin's
// devices.
//
// Received app messages go to each device's incoming dispatcher, which
// hands a pairing envelope to the pairing receiver first.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "credential_store/testing/private_secret_service.h"
#include "lumerk_core/core_types/values/set_dht_value_options.h"
#include "lumerk_core/lumerk_api/routing_context.h"
#include "lumerk_tools/spawn.h"
#include "src/lumerk_service/testing/device_world.h"
#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/accounts/vault/vault_entries.h"
#include "src/secure_service/backup/collect_backup_rows.h"
#include "src/secure_service/backup/tests/backup_test_support.h"
#include "src/secure_service/chat_events/chat_events.h"
#include "src/secure_service/contacts/buddy_list.h"
#include "src/secure_service/delivery/peer_delivery.h"
#include "src/secure_service/directory/identity_publication.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/pairing/pairing.h"
#include "src/secure_service/formats/wire_sealing.h"
#include "src/secure_service/inbox/incoming_dispatcher.h"
#include "src/secure_service/inbox/pairing_receiver.h"
#include "src/secure_service/pairing/device_pairing.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"

namespace messenger::device_pairing_tests {
namespace {

using messenger::testing::DeviceWorld;
using messenger::testing::DeviceWorldOptions;

using Bytes = std::vector<uint8_t>;
using lumerk::testing::PrivateSecretService;

constexpr std::size_t kA = 0, kB = 1, kC = 2;
constexpr std::string_view kOld = "2026-01-01T00:00:00Z";
constexpr std::string_view kAuthFailed = "Identity-pairing transfer failed authenticated decryption.";
constexpr std::string_view kTokenMismatch = "Identity-pairing transfer did not match this one-time pairing code.";
constexpr std::string_view kAlreadyHere = "That cryptographic identity already exists on this device.";
constexpr std::string_view kTooLarge =
    "This identity has too much contact/group state for one live pairing transfer. Use the encrypted identity backup "
    "instead.";

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

class DevicePairingOnSim : public ::testing::Test {
 protected:
  // The public cores and `started` devices with their routes.
  void start(std::vector<std::size_t> started = {kA, kB, kC}) {
    ASSERT_TRUE(w.start_public_cores());
    for (std::size_t i : started) ASSERT_TRUE(w.start_device(i)) << i;
    for (std::size_t i : started) ASSERT_TRUE(w.wait_for_route(i)) << "no route of device " << i << w.readiness_text();
  }

  // Every device started, Robin signed up on A and Carol on C.
  void start_with_robin_and_carol() {
    start();
    if (HasFatalFailure()) return;
    robin = sign_up(kA, "Robin");
    carol = sign_up(kC, "Carol");
  }

  MessengerServiceState& state(std::size_t i) { return *w.device(i).state; }
  NetworkService& service(std::size_t i) { return w.device(i).service; }

  SecureContext sign_up(std::size_t i, const std::string& name) {
    auto done = sign_up_local_identity(state(i), name);
    EXPECT_TRUE(done) << done.error();
    return state(i).context.get().value_or(SecureContext{});
  }
  void publish(std::size_t i) {
    auto published = w.run(publish_identity_directory(service(i).current_route_blob(), w.device(i).state, service(i)));
    ASSERT_TRUE(published) << published.error();
  }

  PairingAnswer start_pairing(std::size_t i) { return w.run(pair_start(w.device(i).state, service(i))); }
  PairingAnswer poll(std::size_t i) { return w.run(pair_status(w.device(i).state)); }
  PairingAnswer send(std::size_t i, const std::string& code) {
    return w.run(pair_send(w.device(i).state, service(i), code));
  }
  uint64_t sent_messages(std::size_t i) { return service(i).network_metrics_snapshot().tx_app_messages; }

  // The messages device `i` was handed since the last call.
  std::vector<Bytes> take_incoming(std::size_t i) {
    const auto all = w.device(i).seen->incoming_copies();
    std::vector<Bytes> out(all.begin() + static_cast<std::ptrdiff_t>(taken_[i]), all.end());
    taken_[i] = all.size();
    return out;
  }
  bool wait_for_incoming(std::size_t i, std::size_t more, uint32_t limit_ms = 20'000) {
    return w.cores().run_until([&] { return w.device(i).seen->incoming_copies().size() >= taken_[i] + more; },
                               limit_ms);
  }
  // Hands each message to the device's dispatcher on the blocking pool, in
  // turn; or all at once, each on a thread of its own.
  void dispatch(std::size_t i, const std::vector<Bytes>& messages, bool at_once = false) {
    auto shared = w.device(i).state;
    if (!at_once) {
      for (const Bytes& m : messages)
        w.run(lumerk::run_blocking("dispatch", [shared, m] { (void)dispatch_incoming_app_message(*shared, m); }));
      return;
    }
    std::atomic<std::size_t> ready{0};
    std::vector<std::thread> threads;
    for (const Bytes& m : messages) {
      threads.emplace_back([&, m] {
        ready.fetch_add(1);
        while (ready.load() < messages.size()) std::this_thread::yield();
        (void)dispatch_incoming_app_message(*shared, m);
      });
    }
    for (std::thread& t : threads) t.join();
  }

  // `copies` of `message` from device `from` to device `to`'s route, sent
  // again (an app message may be lost) until that many arrived; then handed
  // to `to`'s dispatcher. Whether they all arrived.
  bool transfer(std::size_t from, std::size_t to, const std::string& message, std::size_t copies = 1) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const std::size_t have = w.device(to).seen->incoming_copies().size() - taken_[to];
      for (std::size_t k = have; k < copies; ++k) {
        auto sent = w.run(service(from).send_app_message(service(to).current_route_blob().value(), bytes_of(message)));
        EXPECT_TRUE(sent) << sent.error();
      }
      if (wait_for_incoming(to, copies)) break;
    }
    std::vector<Bytes> got = take_incoming(to);
    if (got.size() < copies) return false;
    dispatch(to, got, copies > 1);
    return true;
  }

  // The sending device's whole send with `code`, sent again until the new
  // device was handed a message, which goes to its dispatcher.
  void send_and_receive(std::size_t from, std::size_t to, const std::string& code) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto sent = send(from, code);
      ASSERT_TRUE(sent) << sent.error();
      EXPECT_EQ((*sent)["message"], "Encrypted identity transfer sent over Lumerk.");
      if (wait_for_incoming(to, 1)) break;
    }
    const std::vector<Bytes> got = take_incoming(to);
    ASSERT_FALSE(got.empty()) << "the transfer never arrived";
    dispatch(to, got);
  }

  // A transfer of `sender`'s identity (collected on `from` without history
  // or storage key) sealed by its key for `pending`, with `token`.
  std::string crafted(std::size_t from, const PendingPairing& pending, std::optional<std::string> token = {}) {
    auto collected = collect_backup_rows(state(from), false, false);
    EXPECT_TRUE(collected) << collected.error();
    const SecureContext sender = state(from).context.get().value();
    PairingTransferPlaintext plaintext{pending.pairing_id, token.value_or(pending.token), *collected};
    auto sealed =
        seal_pairing_transfer(plaintext, *sender.identity_keypair, crypto::x25519_public_key(pending.secret_key.bytes));
    EXPECT_TRUE(sealed) << sealed.error();
    return sealed ? serialize_pairing_transfer_envelope(*sealed).value() : std::string();
  }

  void sql(std::size_t i, const std::string& statement, const SqlValues& values) {
    auto c = open_local_database(state(i).database_path);
    ASSERT_TRUE(c) << c.error();
    auto done = execute_cached(**c, statement, values);
    ASSERT_TRUE(done) << statement << ": " << done.error().to_string();
  }
  int64_t count(std::size_t i, const std::string& statement) { return table_rows::count(state(i), statement); }
  // `peer` as a pinned buddy of the identity signed in on device `i`.
  void befriend(std::size_t i, const SecureContext& peer) {
    const int64_t account = state(i).context.get()->user_id;
    const std::string key = encode_base64(peer.identity_keypair->public_key);
    sql(i,
        "INSERT INTO local_contacts(account_user_id,peer_user_id,username,public_key,blocked,added_at,updated_at) "
        "VALUES(?,?,?,?,0,?,?)",
        {account, peer.user_id, peer.username, key, std::string(kOld), std::string(kOld)});
    sql(i, "INSERT INTO secure_peers VALUES(?,?,?,?,0,?,?)",
        {account, peer.user_id, peer.username, key, std::string(kOld), std::string(kOld)});
  }

  DeviceWorld w{DeviceWorldOptions{23, 3, 6}};
  std::size_t taken_[3] = {0, 0, 0};
  SecureContext robin, carol;
};

// The start refuses a device without a route and a signed-in device (and
// publishes nothing then); of two starts only the second's code completes,
// a transfer for the first failing the authentication.
TEST_F(DevicePairingOnSim, StartRefusalsAndTwoStarts) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  // No node yet, so no route.
  auto unready = start_pairing(kB);
  ASSERT_FALSE(unready);
  EXPECT_EQ(unready.error(), "Lumerk is not ready yet. Wait for a private route, then start pairing again.");
  EXPECT_EQ(state(kB).pairing_status.get(), PairingStatus{});
  EXPECT_FALSE(state(kB).pending_pairing.get());

  start({kA, kB});
  if (HasFatalFailure()) return;
  sign_up(kA, "Robin");
  sign_up(kB, "Bea");
  const uint64_t writes = service(kB).network_metrics_snapshot().dht_writes;
  auto signed_in = start_pairing(kB);
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(signed_in.error(), "Sign out before pairing an identity onto this device.");
  EXPECT_EQ(service(kB).network_metrics_snapshot().dht_writes, writes);
  EXPECT_EQ(state(kB).pairing_status.get(), PairingStatus{});
  EXPECT_FALSE(state(kB).pending_pairing.get());
  ASSERT_TRUE(sign_out_local_identity(state(kB)));

  auto first = start_pairing(kB);
  ASSERT_TRUE(first) << first.error();
  auto second = start_pairing(kB);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["ok"], true);
  EXPECT_EQ((*second)["expiresInSeconds"], 600);
  const std::string code1 = (*first)["pairingCode"], code2 = (*second)["pairingCode"];
  EXPECT_NE(code1, code2);
  EXPECT_EQ(code2.rfind("tkmpair1:", 0), 0u);
  EXPECT_EQ(service(kB).network_metrics_snapshot().dht_writes, writes + 2);
  auto waiting = poll(kB);
  ASSERT_TRUE(waiting) << waiting.error();
  EXPECT_EQ((*waiting)["active"], true);
  EXPECT_EQ((*waiting)["completed"], false);
  EXPECT_EQ((*waiting)["pairingCode"], code2);
  EXPECT_EQ((*waiting)["message"], "Waiting for an existing device to send the identity over Lumerk\u2026");
  EXPECT_TRUE((*waiting)["session"].is_null());

  // The first code still names a readable request, but B holds the second
  // start's key.
  send_and_receive(kA, kB, code1);
  if (HasFatalFailure()) return;
  PairingStatus status = state(kB).pairing_status.get();
  EXPECT_EQ(status.message, kAuthFailed);
  EXPECT_TRUE(status.active);
  EXPECT_FALSE(status.completed);
  EXPECT_EQ(status.pairing_code, code2);
  ASSERT_TRUE(state(kB).pending_pairing.get());
  EXPECT_EQ(state(kB).pending_pairing.get()->pairing_code, code2);

  send_and_receive(kA, kB, code2);
  if (HasFatalFailure()) return;
  status = state(kB).pairing_status.get();
  EXPECT_TRUE(status.completed);
  EXPECT_EQ(status.username, "Robin");
  EXPECT_EQ(status.message, "Identity paired successfully over Lumerk.");
}

// Every refusal of the sending device is its own text, and none sends
// anything; a transfer of 20,480 bytes is sent and one byte more is not.
TEST_F(DevicePairingOnSim, SendRefusals) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start({kA, kB});
  if (HasFatalFailure()) return;
  robin = sign_up(kA, "Robin");
  // The directory's credentials are in the vault before the sizes below
  // are measured (each send republishes to the same record).
  publish(kA);
  auto started = start_pairing(kB);
  ASSERT_TRUE(started) << started.error();
  const std::string code = (*started)["pairingCode"];
  auto payload = decode_pairing_code(code);
  ASSERT_TRUE(payload) << payload.error();
  const PendingPairing pending = state(kB).pending_pairing.get().value();

  // A request of version 2, in a record of B's own.
  PairingRequest v2 = build_pairing_request(crypto::x25519_public_key(pending.secret_key.bytes),
                                            service(kB).current_route_blob().value(), state(kB).wall_clock().seconds);
  v2.v = 2;
  auto v2_record = w.run(
      service(kB).publish_own_dht_record(bytes_of(serialize_pairing_request(v2).value()), std::nullopt, std::nullopt));
  ASSERT_TRUE(v2_record) << v2_record.error();
  // A record whose subkey 0 a member wrote, not its owner.
  const lumerk::RoutingContext rc = service(kB).network_ready_check().value().routing_context().value();
  auto blank = w.run(rc.create_dht_record(lumerk::DHTSchema(lumerk::DHTSchemaDFLT::create(1).value()), std::nullopt,
                                          lumerk::kCryptoKindLMK0));
  ASSERT_TRUE(blank) << blank.error().to_string();
  const lumerk::KeyPair member = blank->owner_keypair().value();
  const lumerk::DHTSchema smpl(lumerk::DHTSchemaSMPL{
      0, {lumerk::DHTSchemaSMPLMember{lumerk::BareMemberId(lumerk::key_pair_public(member).bytes()), 1}}});
  auto shared = w.run(rc.create_dht_record(smpl, std::nullopt, lumerk::kCryptoKindLMK0));
  ASSERT_TRUE(shared) << shared.error().to_string();
  auto member_set = w.run(rc.set_dht_value(shared->key(), 0, bytes_of(serialize_pairing_request(v2).value()),
                                           lumerk::SetDHTValueOptions{member, std::nullopt}));
  ASSERT_TRUE(member_set && !member_set->has_value());
  ASSERT_TRUE(w.run(rc.flush_dht_record(shared->key(), std::chrono::seconds(30))).value_or(false));

  auto code_for = [&](const std::string& r, const std::string& t) { return encode_pairing_code({r, t}).value(); };
  const struct {
    const char* name;
    std::size_t device;
    std::string code;
    int64_t clock_ahead;
    std::string text;
  } refusals[] = {
      {"not signed in", kC, code, 0, std::string(kNotInitialized)},
      {"prefix in capitals", kA, "TKMPAIR1:" + code.substr(9), 0, "That is not a Tarnwick device-pairing code."},
      {"the prefix alone", kA, "tkmpair1:", 0, "Device-pairing code data is invalid."},
      {"padded base64", kA, code + "=", 0, "Device-pairing code is invalid."},
      {"a 31-byte token", kA, code_for(payload->r, payload->t.substr(0, 31)), 0, "Device-pairing code is incomplete."},
      {"version 2", kA, code_for(v2_record->record_key, payload->t), 0,
       "Device-pairing request version is unsupported."},
      {"not written by its owner", kA, code_for(shared->key().secret_text(), payload->t), 0,
       "Peer Lumerk DHT rendezvous value was not authenticated as owner-written."},
      {"expired", kA, code, 600, "Device-pairing code has expired. Generate a new code on the new device."},
  };
  const uint64_t sent_before = sent_messages(kA);
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    w.advance_wall_clock(r.device, r.clock_ahead);
    auto refused = send(r.device, r.code);
    w.advance_wall_clock(r.device, -r.clock_ahead);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), r.text);
  }
  EXPECT_EQ(sent_messages(kA), sent_before);

  // One contact whose alias sizes Robin's transfer: 20,481 bytes, then
  // 20,480.
  auto plaintext_size = [&] {
    auto collected = collect_backup_rows(state(kA), false, false);
    EXPECT_TRUE(collected) << collected.error();
    return serialize_pairing_transfer_plaintext({pending.pairing_id, payload->t, *collected}).value().size();
  };
  sql(kA,
      "INSERT INTO local_contacts(account_user_id,peer_user_id,username,public_key,blocked,added_at,updated_at) "
      "VALUES(?,900,'Padding','pk',0,?,?)",
      {robin.user_id, std::string(kOld), std::string(kOld)});
  const std::size_t base = plaintext_size();
  ASSERT_LT(base, kMaxPairingPlaintextBytes);
  auto set_alias = [&](std::size_t n) {
    sql(kA, "UPDATE local_contacts SET alias=? WHERE peer_user_id=900", {std::string(n, 'x')});
  };
  set_alias(kMaxPairingPlaintextBytes + 1 - base);
  ASSERT_EQ(plaintext_size(), kMaxPairingPlaintextBytes + 1);
  auto too_large = send(kA, code);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), kTooLarge);
  EXPECT_EQ(sent_messages(kA), sent_before);
  // A message sent would reach B within a fraction of a second.
  EXPECT_FALSE(wait_for_incoming(kB, 1, 3'000));

  set_alias(kMaxPairingPlaintextBytes - base);
  ASSERT_EQ(plaintext_size(), kMaxPairingPlaintextBytes);
  send_and_receive(kA, kB, code);
  if (HasFatalFailure()) return;
  EXPECT_GT(sent_messages(kA), sent_before);
  const PairingStatus status = state(kB).pairing_status.get();
  EXPECT_TRUE(status.completed) << status.message;
  EXPECT_EQ(status.fingerprint, format_key_fingerprint(robin.identity_keypair->public_key));
}

// Transfers crafted with the sealing of the records, sent from A over B's
// route: each refusal keeps the pairing pending with its text; the right
// transfer completes; an expired pairing drops a later transfer; the same
// transfer delivered twice at once restores once.
TEST_F(DevicePairingOnSim, CraftedTransfers) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start_with_robin_and_carol();
  if (HasFatalFailure()) return;
  auto expect_waiting_with = [&](std::string_view message, const std::string& pairing_id) {
    const PairingStatus status = state(kB).pairing_status.get();
    EXPECT_EQ(status.message, message);
    EXPECT_TRUE(status.active);
    EXPECT_FALSE(status.completed);
    const auto pending = state(kB).pending_pairing.get();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->pairing_id, pairing_id);
  };

  // Sealed for an earlier start.
  ASSERT_TRUE(start_pairing(kB));
  const PendingPairing earlier = state(kB).pending_pairing.get().value();
  ASSERT_TRUE(start_pairing(kB));
  const PendingPairing pending = state(kB).pending_pairing.get().value();
  ASSERT_TRUE(transfer(kA, kB, crafted(kA, earlier)));
  expect_waiting_with(kAuthFailed, pending.pairing_id);

  // A token one character off.
  std::string token = pending.token;
  token[5] = token[5] == 'A' ? 'B' : 'A';
  ASSERT_TRUE(transfer(kA, kB, crafted(kA, pending, token)));
  expect_waiting_with(kTokenMismatch, pending.pairing_id);
  EXPECT_EQ(count(kB, "SELECT COUNT(*) FROM local_identities"), 0);

  // The right one.
  ASSERT_TRUE(transfer(kA, kB, crafted(kA, pending)));
  PairingStatus status = state(kB).pairing_status.get();
  EXPECT_TRUE(status.completed);
  EXPECT_EQ(status.username, "Robin");
  EXPECT_FALSE(state(kB).pending_pairing.get());

  // An identity B already holds: the restore's text.
  ASSERT_TRUE(sign_out_local_identity(state(kB)));
  ASSERT_TRUE(start_pairing(kB));
  const PendingPairing again = state(kB).pending_pairing.get().value();
  ASSERT_TRUE(transfer(kA, kB, crafted(kA, again)));
  expect_waiting_with(kAlreadyHere, again.pairing_id);

  // A poll at the expiry, then a transfer after it: dropped.
  w.advance_wall_clock(kB, 600);
  auto expired = poll(kB);
  ASSERT_TRUE(expired) << expired.error();
  EXPECT_EQ((*expired)["message"], "Pairing code expired. Start pairing again to generate a new one.");
  EXPECT_EQ((*expired)["active"], false);
  EXPECT_EQ((*expired)["completed"], false);
  EXPECT_EQ((*expired)["pairingCode"], "");
  EXPECT_FALSE(state(kB).pending_pairing.get());
  status = state(kB).pairing_status.get();
  ASSERT_TRUE(transfer(kC, kB, crafted(kC, again)));
  EXPECT_EQ(state(kB).pairing_status.get(), status);
  EXPECT_EQ(count(kB, "SELECT COUNT(*) FROM local_identities WHERE user_id=" + std::to_string(carol.user_id)), 0);
  w.advance_wall_clock(kB, -600);

  // Carol's transfer, delivered twice and received at once.
  ASSERT_TRUE(start_pairing(kB));
  const PendingPairing last = state(kB).pending_pairing.get().value();
  ASSERT_TRUE(transfer(kC, kB, crafted(kC, last), 2));
  status = state(kB).pairing_status.get();
  EXPECT_TRUE(status.completed);
  EXPECT_FALSE(status.active);
  EXPECT_EQ(status.message, "Identity paired successfully over Lumerk.");
  EXPECT_EQ(status.username, "Carol");
  EXPECT_EQ(status.fingerprint, format_key_fingerprint(carol.identity_keypair->public_key));
  EXPECT_EQ(count(kB, "SELECT COUNT(*) FROM local_identities WHERE user_id=" + std::to_string(carol.user_id)), 1);
  EXPECT_EQ(count(kB, "SELECT COUNT(*) FROM local_identities"), 2);
  EXPECT_EQ(state(kB).context.get()->user_id, carol.user_id);
}

// The whole road: Robin (A) with buddy Carol (C), an owned group and one
// message; B starts, A sends the code typed with spaces around it, B's
// polls reach completed with Robin's session; B holds Robin's buddies,
// pins, group and group credentials, no message and a storage key of its
// own; A stays signed in; Carol's next message reaches both devices.
TEST_F(DevicePairingOnSim, IdentityMovesToTheNewDevice) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start_with_robin_and_carol();
  if (HasFatalFailure()) return;
  befriend(kA, carol);
  befriend(kC, robin);
  publish(kA);
  publish(kC);
  const SecureContext robin_published = state(kA).context.get().value();
  ASSERT_TRUE(robin_published.identity_record_key);
  sql(kC,
      "INSERT INTO secure_peer_identity_records(account_user_id,peer_user_id,record_key,updated_at) VALUES(?,?,?,?)",
      {carol.user_id, robin.user_id, *robin_published.identity_record_key, std::string(kOld)});

  // Robin's group, its manifest record's credentials in A's vault.
  auto manifest = w.run(service(kA).publish_own_dht_record(bytes_of("manifest"), std::nullopt, std::nullopt));
  ASSERT_TRUE(manifest) << manifest.error();
  const int64_t group = 500;
  ASSERT_TRUE(write_group_record_key(state(kA), robin.user_id, group, manifest->record_key));
  ASSERT_TRUE(write_group_owner_key(state(kA), robin.user_id, group, manifest->owner_keypair));
  sql(kA, "INSERT INTO local_groups VALUES(?,?,'Club',?,'owner',?,1,0,0,0,?,?,NULL)",
      {robin.user_id, group, robin.user_id, manifest->record_key, std::string(kOld), std::string(kOld)});
  sql(kA, "INSERT INTO local_group_members VALUES(?,?,?,'Carol',?,'member',0,?)",
      {robin.user_id, group, carol.user_id, encode_base64(carol.identity_keypair->public_key), std::string(kOld)});
  sql(kA,
      "INSERT INTO secure_messages(wire_id,account_user_id,conversation_type,target_id,sender_user_id,"
      "sender_username,body_nonce,body_cipher,created_at,is_self,read_at) VALUES('w-1',?,'dm',?,?,'Carol',"
      "zeroblob(24),x'00',?,0,NULL)",
      {robin.user_id, carol.user_id, carol.user_id, std::string(kOld)});
  auto on_a = collect_backup_rows(state(kA), false, false);
  ASSERT_TRUE(on_a) << on_a.error();
  ASSERT_EQ(on_a->contacts.size(), 1u);
  ASSERT_EQ(on_a->group_credentials.size(), 1u);

  auto started = start_pairing(kB);
  ASSERT_TRUE(started) << started.error();
  const std::string code = (*started)["pairingCode"];
  send_and_receive(kA, kB, "  " + code + " \t\n");
  if (HasFatalFailure()) return;

  const std::string fingerprint = format_key_fingerprint(robin.identity_keypair->public_key);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto polled = poll(kB);
    ASSERT_TRUE(polled) << polled.error();
    EXPECT_EQ((*polled)["completed"], true);
    EXPECT_EQ((*polled)["active"], false);
    EXPECT_EQ((*polled)["username"], "Robin");
    EXPECT_EQ((*polled)["fingerprint"], fingerprint);
    EXPECT_EQ((*polled)["message"], "Identity paired successfully over Lumerk.");
    EXPECT_EQ((*polled)["session"]["authenticated"], true);
    EXPECT_EQ((*polled)["session"]["user"]["username"], "Robin");
    EXPECT_EQ((*polled)["session"]["user"]["id"], robin.user_id);
  }

  // B holds what A holds but the history, and a storage key of its own.
  auto on_b = collect_backup_rows(state(kB), false, false);
  ASSERT_TRUE(on_b) << on_b.error();
  EXPECT_EQ(*on_b, *on_a);
  EXPECT_EQ(count(kB, "SELECT COUNT(*) FROM secure_messages"), 0);
  EXPECT_EQ(count(kA, "SELECT COUNT(*) FROM secure_messages"), 1);
  const SecureContext robin_on_b = state(kB).context.get().value();
  EXPECT_EQ(robin_on_b.user_id, robin.user_id);
  EXPECT_NE(robin_on_b.storage_key.bytes, robin.storage_key.bytes);
  EXPECT_NE(robin_on_b.device_id, robin.device_id);
  auto stored_key = local_storage_key(state(kB), robin.user_id);
  ASSERT_TRUE(stored_key) << stored_key.error();
  EXPECT_EQ(stored_key->bytes, robin_on_b.storage_key.bytes);
  // A is still signed in as Robin.
  auto still = active_secure_context(state(kA));
  ASSERT_TRUE(still) << still.error();
  EXPECT_EQ(still->user_id, robin.user_id);
  ASSERT_TRUE(still->identity_keypair);
  EXPECT_EQ(still->identity_keypair->public_key, robin.identity_keypair->public_key);

  // B enters Robin's directory, as its sign-in's publication does; Carol
  // then finds both of Robin's devices and her message reaches both.
  publish(kB);
  auto buddy = w.run(check_buddy(w.device(kC).state, service(kC), robin.user_id));
  ASSERT_TRUE(buddy) << buddy.error();
  EXPECT_EQ(buddy->routes.size(), 2u);
  const SecureContext carol_now = state(kC).context.get().value();
  auto envelope = encode_wire_envelope(carol_now, robin.identity_keypair->public_key,
                                       new_message_event(carol_now, "dm", robin.user_id, "hello both", std::nullopt));
  ASSERT_TRUE(envelope) << envelope.error();
  const Bytes message = bytes_of(*envelope);
  auto arrived = [&](std::size_t i) {
    for (const Bytes& m : w.device(i).seen->incoming_copies())
      if (m == message) return true;
    return false;
  };
  for (int attempt = 0; attempt < 3 && !(arrived(kA) && arrived(kB)); ++attempt) {
    auto delivered = w.run(deliver_to_peer(buddy->routes, message, service(kC)));
    ASSERT_TRUE(delivered) << delivered.error();
    EXPECT_EQ(*delivered, 2u);
    w.cores().run_until([&] { return arrived(kA) && arrived(kB); }, 20'000);
  }
  ASSERT_TRUE(arrived(kA) && arrived(kB));
  for (std::size_t i : {kA, kB}) {
    SCOPED_TRACE(i);
    auto opened = open_wire_envelope(state(i).context.get().value(), message);
    ASSERT_TRUE(opened) << opened.error().reason;
    EXPECT_EQ(opened->event.body, "hello both");
    EXPECT_EQ(opened->event.sender_user_id, carol.user_id);
    EXPECT_EQ(opened->sender_key, encode_base64(carol.identity_keypair->public_key));
  }
  // Each device's dispatcher stores it in that device's own history.
  const std::string from_carol = "SELECT COUNT(*) FROM secure_messages WHERE is_self = 0 AND target_id = " +
                                 std::to_string(carol.user_id);
  const int64_t before[] = {count(kA, from_carol), count(kB, from_carol)};
  for (std::size_t i : {kA, kB}) dispatch(i, {message});
  for (std::size_t i : {kA, kB}) EXPECT_EQ(count(i, from_carol), before[i] + 1) << i;
}

}  // namespace
}  // namespace messenger::device_pairing_tests
