// The transport proof between buddies' devices on the simulated network
// (six public cores; Ann on device 0, Ben on device 1, Cleo on device 2).
// Every device's received app messages go to a callback of its own, as the
// shell's incoming callback hands them on: the incoming dispatcher, then a
// proof challenge's response alone, or the acknowledgement. Ben's device
// may be told to answer with other digests or to hold its answers back.
//
// Ann's proof to Ben passes with the report's 26 keys; two proofs at once
// pass both; no answer (Ben blocked Ann), an answer with other digests and
// an answer after the deadline fail the proof; a sign-out while it waits,
// a route that cannot be sent to and a lookup that finds no live route end
// it with their texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "credential_store/testing/private_secret_service.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/spawn.h"
#include "src/lumerk_service/testing/device_world.h"
#include "src/lumerk_service/testing/incoming_forwarder.h"
#include "src/secure_service/accounts/session/own_records.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/contacts/tests/users_on_sim.h"
#include "src/secure_service/formats/rendezvous_record.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/formats/wire_sealing.h"
#include "src/secure_service/inbox/delivery_followups.h"
#include "src/secure_service/inbox/incoming_dispatcher.h"
#include "src/secure_service/testing/devices_on_sim.h"
#include "src/secure_service/trust/secure_proof.h"

namespace messenger::secure_proof_devices_testing {
namespace {

using messenger::testing::DeviceWorldOptions;
using messenger::testing::IncomingForwarder;
using Bytes = std::vector<uint8_t>;
using ProofAnswer = lumerk::Result<std::string, std::string>;

// How a device answers the challenges it receives.
struct Answering {
  enum class Mode { answer, other_digests, hold };
  std::mutex mutex;
  Mode mode = Mode::answer;
  std::vector<ProofChallenge> received;  // every challenge, in order
  std::vector<ProofChallenge> held;
};

// A device's incoming callback: the dispatcher, then the follow-ups it
// asks for, each started detached on the runtime.
IncomingForwarder::Callback follow_ups(std::shared_ptr<MessengerServiceState> state, NetworkService service,
                                       lumerk::Executor runtime, std::shared_ptr<Answering> answering) {
  return [state, service, runtime, answering](Bytes message) {
    IncomingOutcome outcome = dispatch_incoming_app_message(*state, std::move(message));
    auto* delivered = std::get_if<IncomingDelivered>(&outcome);
    if (!delivered) return;
    if (!delivered->proof_challenge) {
      lumerk::spawn_unjoined_on(runtime, "delivery_ack", delivery_ack_task(state, service, *delivered));
      return;
    }
    ProofChallenge challenge = *delivered->proof_challenge;
    bool answer = true;
    {
      std::lock_guard lock(answering->mutex);
      answering->received.push_back(challenge);
      if (answering->mode == Answering::Mode::hold) {
        answering->held.push_back(challenge);
        answer = false;
      } else if (answering->mode == Answering::Mode::other_digests) {
        challenge.payload_sha256 = std::string(64, '0');
        challenge.plaintext_sha256 = std::string(64, '1');
      }
    }
    if (answer) lumerk::spawn_unjoined_on(runtime, "proof_response", proof_response_task(state, service, challenge));
  };
}

struct Running {
  std::mutex mutex;
  std::optional<ProofAnswer> answer;
  std::optional<ProofAnswer> get() {
    std::lock_guard lock(mutex);
    return answer;
  }
};

lumerk::Awaitable<void> run_into(std::shared_ptr<Running> out, std::shared_ptr<MessengerServiceState> state,
                                 NetworkService network, int64_t peer) {
  auto running = desktop_run_secure_proof(std::move(state), std::move(network), peer);
  ProofAnswer answer = co_await std::move(running);
  std::lock_guard lock(out->mutex);
  out->answer = std::move(answer);
}

// The report's keys in ascending byte order.
const std::vector<std::string> kReportKeys = {
    "authenticatedRoundTrip",
    "centralServerDependency",
    "ciphertextMatch",
    "dhtLookupObserved",
    "dhtReadsDuringProof",
    "dhtRendezvousRecordsUsed",
    "lumerkRxAppMessagesDuringProof",
    "lumerkRxObserved",
    "lumerkTxAppMessagesDuringProof",
    "lumerkTxObserved",
    "ok",
    "peerDecryptedPlaintextSha256",
    "peerId",
    "peerReceivedCiphertextSha256",
    "peerUsername",
    "plaintextMatch",
    "proofId",
    "responseReceived",
    "responseReceivedAt",
    "result",
    "routeCount",
    "routeDiscoverySource",
    "serverCallsBlockedDuringTransport",
    "serverNetworkCallsDuringTransport",
    "txCiphertextSha256",
    "txPlaintextSha256",
};

class ProofOnSim : public testing::DevicesOnSim {
 protected:
  ProofOnSim() : DevicesOnSim(DeviceWorldOptions{53, 3, 6}) {}

  void start(std::size_t users) {
    std::vector<std::string_view> names = {"Ann", "Ben", "Cleo"};
    names.resize(users);
    start_users(names);
    if (HasFatalFailure()) return;
    for (std::size_t peer = 1; peer < users; ++peer) {
      befriend_both(0, peer);
      if (HasFatalFailure()) return;
    }
    for (std::size_t i = 0; i < users; ++i) {
      answering.push_back(std::make_shared<Answering>());
      forwarders.push_back(std::make_unique<IncomingForwarder>(
          w, i, follow_ups(w.device(i).state, service(i), w.cores().runtime().executor(), answering[i])));
    }
  }

  ProofAnswer prove(std::size_t peer) {
    return w.run(desktop_run_secure_proof(w.device(0).state, service(0), id(peer)));
  }
  std::shared_ptr<Running> prove_in_background(std::size_t peer) {
    auto out = std::make_shared<Running>();
    lumerk::spawn_unjoined_on(w.cores().runtime().executor(), "proof",
                              run_into(out, w.device(0).state, service(0), id(peer)));
    return out;
  }
  // The report of a proof that ran to its wait.
  nlohmann::ordered_json report_of(const ProofAnswer& answer) {
    EXPECT_TRUE(answer) << answer.error();
    return answer ? nlohmann::ordered_json::parse(*answer) : nlohmann::ordered_json::object();
  }
  void set_mode(std::size_t i, Answering::Mode mode) {
    std::lock_guard lock(answering[i]->mutex);
    answering[i]->mode = mode;
  }
  std::vector<ProofChallenge> received(std::size_t i) {
    std::lock_guard lock(answering[i]->mutex);
    return answering[i]->received;
  }
  // The proofFor of every proof response Ann's device was handed.
  std::vector<std::string> answers_at_ann() {
    std::vector<std::string> ids;
    for (const Bytes& m : w.device(0).seen->incoming_copies()) {
      auto opened = open_wire_envelope(contexts[0], m);
      if (opened && opened->event.kind == event_kind::kProofResponse) ids.push_back(opened->event.proof_for);
    }
    return ids;
  }
  // Ben's rendezvous record republished with `route` (none: offline).
  void republish_ben(std::optional<Bytes> route) {
    const SecureContext& ben = contexts[1];
    const int64_t now = parse_rfc3339(now_rfc3339()).value().seconds;
    const RendezvousClock clock{now, now};
    auto record = route ? own_rendezvous_record(state(1), ben, device_name(), *ben.identity_record_key, *route,
                                                StoredPresence{"online", ""}, std::nullopt, clock)
                        : own_offline_rendezvous_record(state(1), ben, device_name(), *ben.identity_record_key, clock);
    ASSERT_TRUE(record) << record.error();
    auto json = serialize_rendezvous_record(*record);
    ASSERT_TRUE(json);
    auto published = w.run(service(1).publish_own_dht_record(Bytes(json->begin(), json->end()),
                                                             state(1).context.get()->rendezvous_record_key,
                                                             state(1).context.get()->rendezvous_owner_keypair));
    ASSERT_TRUE(published) << published.error();
  }

  std::vector<std::shared_ptr<Answering>> answering;
  // Last: gone before the world.
  std::vector<std::unique_ptr<IncomingForwarder>> forwarders;
};

TEST_F(ProofOnSim, ABuddysAnswerVerifiesTheRoundTripAlsoTwoAtOnce) {
  lumerk::testing::PrivateSecretService keyring(lumerk::testing::PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start(3);
  if (HasFatalFailure()) return;

  // A refusal does no network work.
  const NetworkMetrics idle = service(0).network_metrics_snapshot();
  auto refused = w.run(desktop_run_secure_proof(w.device(0).state, service(0), 999));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "This contact has not been imported with a decentralized rendezvous pointer yet.");
  const NetworkMetrics after_refusal = service(0).network_metrics_snapshot();
  EXPECT_EQ(after_refusal.tx_app_messages, idle.tx_app_messages);
  EXPECT_EQ(after_refusal.dht_reads, idle.dht_reads);
  EXPECT_EQ(after_refusal.dht_writes, idle.dht_writes);

  const uint64_t passed = state(0).proofs_passed.load();
  nlohmann::ordered_json report = report_of(prove(1));
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  EXPECT_TRUE(std::is_sorted(kReportKeys.begin(), kReportKeys.end()));
  EXPECT_EQ(keys, kReportKeys) << report.dump(1);
  EXPECT_EQ(report["ok"], true) << report.dump(1);
  EXPECT_EQ(report["result"], "LUMERK DHT DISCOVERY + E2EE ROUND TRIP VERIFIED");
  EXPECT_EQ(report["peerId"], id(1));
  EXPECT_EQ(report["peerUsername"], "Ben");
  EXPECT_EQ(report["routeCount"], 1);
  EXPECT_EQ(report["dhtRendezvousRecordsUsed"], 1);
  EXPECT_EQ(report["routeDiscoverySource"], "LUMERK DHT");
  EXPECT_EQ(report["centralServerDependency"], false);
  EXPECT_EQ(report["serverNetworkCallsDuringTransport"], 0);
  EXPECT_EQ(report["serverCallsBlockedDuringTransport"], 0);
  for (const char* grown : {"dhtReadsDuringProof", "lumerkTxAppMessagesDuringProof", "lumerkRxAppMessagesDuringProof"})
    EXPECT_GE(report[grown].get<uint64_t>(), 1u) << grown;
  for (const char* held : {"dhtLookupObserved", "lumerkTxObserved", "lumerkRxObserved", "responseReceived",
                           "authenticatedRoundTrip", "ciphertextMatch", "plaintextMatch"})
    EXPECT_EQ(report[held], true) << held;
  EXPECT_TRUE(parse_rfc3339(report["responseReceivedAt"].get<std::string>()));

  // The proof id is the challenge's wire id and the answer's proofFor; the
  // digests are those Ben's device computed of what it received.
  const std::vector<ProofChallenge> at_ben = received(1);
  ASSERT_EQ(at_ben.size(), 1u);
  const ProofChallenge& challenge = at_ben[0];
  EXPECT_EQ(report["proofId"], challenge.wire_id);
  EXPECT_EQ(answers_at_ann(), std::vector<std::string>{challenge.wire_id});
  EXPECT_EQ(challenge.body.size(), 73u);
  EXPECT_EQ(challenge.body[36], ':');
  EXPECT_EQ(challenge.reply_route, *blobs[0]);
  EXPECT_EQ(report["txCiphertextSha256"], challenge.payload_sha256);
  EXPECT_EQ(report["peerReceivedCiphertextSha256"], challenge.payload_sha256);
  EXPECT_EQ(report["txPlaintextSha256"], challenge.plaintext_sha256);
  EXPECT_EQ(report["peerDecryptedPlaintextSha256"], challenge.plaintext_sha256);
  EXPECT_EQ(state(0).proofs_passed.load(), passed + 1);
  EXPECT_TRUE(state(0).pending_proofs.get().empty());

  // Two proofs at once, to Ben and to Cleo: both pass.
  auto to_ben = prove_in_background(1);
  auto to_cleo = prove_in_background(2);
  ASSERT_TRUE(w.cores().run_until([&] { return to_ben->get() && to_cleo->get(); }, 120'000));
  nlohmann::ordered_json ben_report = report_of(*to_ben->get());
  nlohmann::ordered_json cleo_report = report_of(*to_cleo->get());
  EXPECT_EQ(ben_report["ok"], true) << ben_report.dump(1);
  EXPECT_EQ(cleo_report["ok"], true) << cleo_report.dump(1);
  EXPECT_EQ(cleo_report["peerUsername"], "Cleo");
  EXPECT_NE(ben_report["proofId"], cleo_report["proofId"]);
  EXPECT_EQ(state(0).proofs_passed.load(), passed + 3);
  EXPECT_TRUE(state(0).pending_proofs.get().empty());
}

TEST_F(ProofOnSim, NoAnswerOtherDigestsAndALateAnswerFailTheProof) {
  lumerk::testing::PrivateSecretService keyring(lumerk::testing::PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start(2);
  if (HasFatalFailure()) return;
  const uint64_t passed = state(0).proofs_passed.load();
  const auto expect_failed = [](nlohmann::ordered_json report) {
    EXPECT_EQ(report["ok"], false) << report.dump(1);
    EXPECT_EQ(report["result"], "SECURE TRANSPORT PROOF FAILED");
    EXPECT_EQ(report.size(), kReportKeys.size());
  };

  // Ben blocked Ann: his device drops her challenge; after 12 s of
  // simulated time the proof reports no answer.
  auto ben_db = open_local_database(state(1).database_path);
  ASSERT_TRUE(ben_db) << ben_db.error();
  const auto set_blocked = [&](int64_t blocked) {
    ASSERT_TRUE(execute_cached(**ben_db, "UPDATE local_contacts SET blocked=? WHERE peer_user_id=?", {blocked, id(0)}));
  };
  set_blocked(1);
  const lumerk::Timestamp started = lumerk::steady_timestamp();
  nlohmann::ordered_json report = report_of(prove(1));
  EXPECT_GE(lumerk::steady_timestamp() - started, uint64_t{kProofDeadlineMs} * 1000);
  expect_failed(report);
  for (const char* no : {"responseReceived", "authenticatedRoundTrip", "ciphertextMatch", "plaintextMatch"})
    EXPECT_EQ(report[no], false) << no;
  for (const char* none : {"responseReceivedAt", "peerReceivedCiphertextSha256", "peerDecryptedPlaintextSha256"})
    EXPECT_TRUE(report[none].is_null()) << none;
  EXPECT_EQ(report["lumerkTxObserved"], true);
  EXPECT_TRUE(received(1).empty());
  set_blocked(0);

  // Ben's device answers with other digests: a round trip, but no proof.
  set_mode(1, Answering::Mode::other_digests);
  report = report_of(prove(1));
  expect_failed(report);
  EXPECT_EQ(report["responseReceived"], true);
  EXPECT_EQ(report["authenticatedRoundTrip"], true);
  EXPECT_EQ(report["ciphertextMatch"], false);
  EXPECT_EQ(report["plaintextMatch"], false);
  EXPECT_EQ(report["peerReceivedCiphertextSha256"], std::string(64, '0'));

  // Ben's device holds its answer until the proof has given up: the late
  // answer finds no entry and changes nothing.
  set_mode(1, Answering::Mode::hold);
  report = report_of(prove(1));
  expect_failed(report);
  EXPECT_EQ(report["responseReceived"], false);
  std::vector<ProofChallenge> held;
  {
    std::lock_guard lock(answering[1]->mutex);
    held = answering[1]->held;
  }
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(report["proofId"], held[0].wire_id);
  const std::size_t at_ann = forwarders[0]->forwarded();
  w.run(proof_response_task(w.device(1).state, service(1), held[0]));
  ASSERT_TRUE(w.cores().run_until([&] { return forwarders[0]->forwarded() > at_ann; }, 60'000));
  EXPECT_EQ(answers_at_ann().back(), held[0].wire_id);
  EXPECT_TRUE(state(0).pending_proofs.get().empty());
  EXPECT_EQ(state(0).proofs_passed.load(), passed);
}

TEST_F(ProofOnSim, ASignOutAFailedSendAndAFailedLookupEndTheProofWithTheirTexts) {
  lumerk::testing::PrivateSecretService keyring(lumerk::testing::PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start(2);
  if (HasFatalFailure()) return;

  // Ann signs out while the proof waits (Ben holds his answer): the proof
  // polls on to its deadline and then finds its entry gone.
  set_mode(1, Answering::Mode::hold);
  auto waiting = prove_in_background(1);
  ASSERT_TRUE(w.cores().run_until([&] { return !state(0).pending_proofs.get().empty(); }, 60'000));
  const lumerk::Timestamp entered = lumerk::steady_timestamp();
  clear_session_state(state(0));
  ASSERT_TRUE(w.cores().run_until([&] { return bool(waiting->get()); }, 60'000));
  EXPECT_GE(lumerk::steady_timestamp() - entered, uint64_t{kProofDeadlineMs} * 1000 - 200'000);
  const ProofAnswer gone = *waiting->get();
  ASSERT_FALSE(gone) << *gone;
  EXPECT_EQ(gone.error(), "Secure proof state disappeared unexpectedly.");
  state(0).context.set(contexts[0]);
  set_mode(1, Answering::Mode::answer);

  // Ben's record names a route the core cannot import: the send fails.
  republish_ben(Bytes{1, 2, 3});
  if (HasFatalFailure()) return;
  const ProofAnswer unsent = prove(1);
  ASSERT_FALSE(unsent) << *unsent;
  EXPECT_EQ(unsent.error().rfind("Secure proof Lumerk send failed: Could not import recipient Lumerk route: ", 0), 0u)
      << unsent.error();
  EXPECT_TRUE(state(0).pending_proofs.get().empty());

  // Ben's device went offline: the lookup finds no live route.
  republish_ben(std::nullopt);
  if (HasFatalFailure()) return;
  // The report says it in one sentence; the log keeps the lookup's notes.
  ::testing::internal::CaptureStderr();
  const ProofAnswer unfound = prove(1);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(unfound) << *unfound;
  EXPECT_EQ(unfound.error(),
            "Secure proof DHT route discovery failed: Peer DHT rendezvous lookup failed: none of this person's "
            "devices can be reached on the network now. Try again in a minute.");
  EXPECT_NE(logged.find("[Secure] secure proof failed: Secure proof DHT route discovery failed: Peer DHT rendezvous "
                        "lookup failed: "),
            std::string::npos)
      << logged;
  EXPECT_TRUE(state(0).pending_proofs.get().empty());
  EXPECT_EQ(state(0).proofs_passed.load(), 0u);
}

}  // namespace
}  // namespace messenger::secure_proof_devices_testing
