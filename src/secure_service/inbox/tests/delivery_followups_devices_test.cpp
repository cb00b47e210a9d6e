// The delivery follow-ups between two buddies' devices on the simulated
// network (six public cores, Ann on device 0, Ben on device 1). Each
// device's received app messages go through its incoming dispatcher, whose
// follow-ups then run in the incoming callback's order: a proof challenge's
// response alone, else the away reply when one is due, then the
// acknowledgement. Ann's message, handed over by her retry queue, is
// acknowledged by Ben and becomes delivered on her side; an acknowledgement
// lost on the way is repaired by the queue's next hand-over, which Ben
// stores no second time. While Ben is away his device answers Ann once with
// a stored reply that has no delivery row. A proof challenge is answered
// over its reply route; one with a bad key text sends nothing.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "credential_store/testing/private_secret_service.h"
#include "src/lumerk_service/testing/device_world.h"
#include "src/secure_service/accounts/presence/presence.h"
#include "src/secure_service/accounts/session/own_records.h"
#include "src/secure_service/chat_events/chat_events.h"
#include "src/secure_service/contacts/tests/users_on_sim.h"
#include "src/secure_service/conversations/retry_queue.h"
#include "src/secure_service/delivery/delivery_state.h"
#include "src/secure_service/directory/identity_publication.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/rendezvous_record.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/formats/wire_sealing.h"
#include "src/secure_service/history/local_history.h"
#include "src/secure_service/history/tests/page_json.h"
#include "src/secure_service/inbox/delivery_followups.h"
#include "src/secure_service/inbox/incoming_dispatcher.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/testing/devices_on_sim.h"
#include "src/secure_service/testing/secure_log_lines.h"

namespace messenger::delivery_followups_devices_testing {
namespace {

using log_testing::secure_lines;
using messenger::testing::DeviceWorldOptions;
using Bytes = std::vector<uint8_t>;

class FollowUpsOnSim : public testing::DevicesOnSim {
 protected:
  FollowUpsOnSim() : DevicesOnSim(DeviceWorldOptions{37, 2, 6}) {}

  void start() {
    start_users({"Ann", "Ben"});
    if (HasFatalFailure()) return;
    befriend_both(0, 1);
    if (HasFatalFailure()) return;
    ann = contexts[0];
    ben = contexts[1];
  }

  // Ann's own message to Ben, stored with its delivery row.
  std::string send(std::string body) { return store_direct_message(0, 1, std::move(body)); }

  // One cycle of Ann's queue with every waiting row due.
  void hand_over() {
    sql(0, "UPDATE secure_delivery_receipts SET next_attempt_at=NULL");
    w.run(run_retry_cycle(w.device(0).state, service(0)));
  }

  // Waits until device `i` was handed more than it has dispatched.
  bool arrives(std::size_t i) {
    return w.cores().run_until([&] { return w.device(i).seen->incoming_copies().size() > handled[i]; }, 60'000);
  }

  // Device i's incoming callback for every message it was handed since the
  // last call: the dispatcher, then the follow-ups in the callback's order.
  // The outcomes, and the follow-ups' "[Secure] " lines in `log`.
  std::vector<IncomingOutcome> pump(std::size_t i) {
    const auto got = w.device(i).seen->incoming_copies();
    std::vector<IncomingOutcome> outcomes;
    ::testing::internal::CaptureStderr();
    for (; handled[i] < got.size(); ++handled[i]) {
      IncomingOutcome outcome = dispatch_incoming_app_message(state(i), got[handled[i]]);
      if (auto* d = std::get_if<IncomingDelivered>(&outcome)) {
        if (d->proof_challenge) {
          w.run(proof_response_task(w.device(i).state, service(i), *d->proof_challenge));
        } else {
          if (d->away_reply) w.run(away_reply_task(w.device(i).state, service(i), *d->away_reply, d->sender_user_id));
          w.run(delivery_ack_task(w.device(i).state, service(i), *d));
        }
      }
      outcomes.push_back(std::move(outcome));
    }
    log += secure_lines(::testing::internal::GetCapturedStderr());
    return outcomes;
  }

  // Drops what device i was handed so far, unread.
  void lose(std::size_t i) { handled[i] = w.device(i).seen->incoming_copies().size(); }

  std::optional<std::string> away_of(const IncomingOutcome& outcome) {
    const auto* d = std::get_if<IncomingDelivered>(&outcome);
    return d ? d->away_reply : std::nullopt;
  }

  nlohmann::json own_message(std::size_t i, int64_t peer, const std::string& wire_id) {
    auto page = conversation_history_page(state(i), "dm", peer, 0);
    EXPECT_TRUE(page) << page.error();
    nlohmann::json listed = page ? messenger::testing::page_json(*page) : nlohmann::json();
    if (page)
      for (const auto& m : listed["messages"])
        if (m["wireId"] == wire_id) return m;
    return nlohmann::json();
  }

  SecureContext ann, ben;
  std::size_t handled[2] = {0, 0};
  std::string log;
};

TEST_F(FollowUpsOnSim, AcknowledgementsEndRetriesAndAwayRepliesComeOncePerBuddy) {
  lumerk::testing::PrivateSecretService keyring(lumerk::testing::PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start();
  if (HasFatalFailure()) return;
  const std::string delivered_row =
      "SELECT COUNT(*) FROM secure_delivery_receipts WHERE wire_id=? AND delivered_at IS NOT NULL";
  const std::string stored_at_ben = "SELECT COUNT(*) FROM secure_messages WHERE wire_id=? AND is_self=0";

  // Ann's queue hands the message over; Ben stores it and acknowledges; the
  // acknowledgement marks Ann's row delivered and her page shows it.
  const std::string hello = send("hello Ben");
  hand_over();
  ASSERT_TRUE(arrives(1)) << w.readiness_text();
  auto at_ben = pump(1);
  ASSERT_EQ(at_ben.size(), 1u);
  EXPECT_EQ(away_of(at_ben[0]), std::nullopt);
  EXPECT_EQ(count(1, stored_at_ben, {hello}), 1);
  ASSERT_TRUE(arrives(0));
  pump(0);
  EXPECT_EQ(count(0, delivered_row, {hello}), 1);
  EXPECT_TRUE(own_message(0, ben.user_id, hello)["deliveredAt"].is_string()) << own_message(0, ben.user_id, hello);
  EXPECT_EQ(log, "");

  // The next message's acknowledgement is lost: the queue hands it over
  // again, Ben keeps one copy and acknowledges again.
  const std::string again = send("are you there?");
  hand_over();
  ASSERT_TRUE(arrives(1));
  pump(1);
  ASSERT_TRUE(arrives(0));
  lose(0);
  EXPECT_EQ(count(0, delivered_row, {again}), 0);
  hand_over();
  ASSERT_TRUE(arrives(1));
  at_ben = pump(1);
  ASSERT_EQ(at_ben.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<IncomingDelivered>(at_ben[0]));
  EXPECT_FALSE(std::get<IncomingDelivered>(at_ben[0]).new_row);
  EXPECT_EQ(count(1, stored_at_ben, {again}), 1);
  ASSERT_TRUE(arrives(0));
  pump(0);
  EXPECT_EQ(count(0, delivered_row, {again}), 1);

  // Ben is away: Ann's first message is answered, the second not; a new
  // away message answers again.
  ASSERT_TRUE(update_presence_status(state(1), "away", "  brb "));
  const auto ben_receives = [&](const std::string& body) {
    send(body);
    hand_over();
    EXPECT_TRUE(arrives(1));
    auto outcomes = pump(1);
    EXPECT_EQ(outcomes.size(), 1u);
    return outcomes.empty() ? std::nullopt : away_of(outcomes[0]);
  };
  EXPECT_EQ(ben_receives("first"), "Away: brb");
  // Ann gets the reply and the acknowledgement, in either order.
  ASSERT_TRUE(
      w.cores().run_until([&] { return w.device(0).seen->incoming_copies().size() >= handled[0] + 2; }, 60'000));
  pump(0);
  EXPECT_EQ(count(0, "SELECT COUNT(*) FROM secure_messages WHERE is_self=0", {}), 1);
  // Ann's device acknowledges the stored reply in turn.
  ASSERT_TRUE(arrives(1));
  pump(1);
  EXPECT_EQ(ben_receives("second"), std::nullopt);
  // Its acknowledgement reaches Ann, so the queue leaves it alone.
  ASSERT_TRUE(arrives(0));
  pump(0);
  ASSERT_TRUE(update_presence_status(state(1), "away", "gone fishing"));
  EXPECT_EQ(ben_receives("third"), "Away: gone fishing");
  EXPECT_EQ(log, "");

  // Ben's stored replies have no delivery row and are not shown retrying.
  auto page = conversation_history_page(state(1), "dm", ann.user_id, 0);
  ASSERT_TRUE(page) << page.error();
  std::vector<std::string> replies;
  nlohmann::json listed = messenger::testing::page_json(*page);
  for (const auto& m : listed["messages"]) {
    if (!m["isSelf"].get<bool>()) continue;
    replies.push_back(m["body"].get<std::string>());
    EXPECT_FALSE(m["retrying"].get<bool>()) << m;
    EXPECT_EQ(m["recipientCount"], 0) << m;
  }
  EXPECT_EQ(replies, (std::vector<std::string>{"Away: brb", "Away: gone fishing"}));
  EXPECT_EQ(count(1, "SELECT COUNT(*) FROM secure_delivery_receipts", {}), 0);
}

TEST_F(FollowUpsOnSim, ProofChallengesAreAnsweredOverTheirReplyRouteOnly) {
  lumerk::testing::PrivateSecretService keyring(lumerk::testing::PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start();
  if (HasFatalFailure()) return;

  ProofChallenge challenge{"proof-1",  "prove it",           encode_base64(ann.identity_keypair->public_key),
                           *blobs[0],  std::string(64, 'a'), std::string(64, 'b'),
                           ann.user_id};
  w.run(proof_response_task(w.device(1).state, service(1), challenge));
  ASSERT_TRUE(arrives(0));
  const Bytes answer = w.device(0).seen->incoming_copies().back();
  auto opened = open_wire_envelope(ann, answer);
  ASSERT_TRUE(opened) << opened.error().reason;
  const SecureEvent& e = opened->event;
  EXPECT_EQ(e.kind, "proof_response");
  EXPECT_EQ(e.conversation_type, "dm");
  EXPECT_EQ(e.target_id, ann.user_id);
  EXPECT_EQ(e.sender_user_id, ben.user_id);
  EXPECT_EQ(e.body, "prove it");
  EXPECT_EQ(e.proof_for, "proof-1");
  EXPECT_EQ(e.proof_payload_hash, std::string(64, 'a'));
  EXPECT_EQ(e.proof_plaintext_hash, std::string(64, 'b'));
  EXPECT_EQ(count(1, "SELECT COUNT(*) FROM secure_messages", {}), 0);

  // Bad key texts: logged, nothing sent.
  const uint64_t sent = service(1).network_metrics_snapshot().tx_app_messages;
  struct Case {
    std::string key, error;
  };
  const std::vector<Case> cases = {
      {"not base64!", "Secure public key is invalid."},
      {encode_base64(std::vector<uint8_t>(16, 7)), "Secure public key must be exactly 32 bytes."},
  };
  for (const Case& c : cases) {
    challenge.sender_key = c.key;
    ::testing::internal::CaptureStderr();
    w.run(proof_response_task(w.device(1).state, service(1), challenge));
    EXPECT_EQ(secure_lines(::testing::internal::GetCapturedStderr()),
              "[Secure] proof response failed: " + c.error + "\n");
  }
  EXPECT_EQ(service(1).network_metrics_snapshot().tx_app_messages, sent);
}

TEST_F(FollowUpsOnSim, AnAcknowledgementWhoseSenderDoesNotResolveIsLogged) {
  lumerk::testing::PrivateSecretService keyring(lumerk::testing::PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start();
  if (HasFatalFailure()) return;
  IncomingDelivered delivered;
  delivered.conversation_type = "dm";
  delivered.conversation_id = ann.user_id;
  delivered.sender_user_id = ann.user_id;

  // Nothing to acknowledge: no line.
  ::testing::internal::CaptureStderr();
  w.run(delivery_ack_task(w.device(1).state, service(1), delivered));
  EXPECT_EQ(secure_lines(::testing::internal::GetCapturedStderr()), "");

  // Ann's device goes away: her last rendezvous record has no route, and
  // the buddy's lookup fails.
  {
    const int64_t now = parse_rfc3339(now_rfc3339()).value().seconds;
    auto offline = own_offline_rendezvous_record(state(0), ann, device_name(), *ann.identity_record_key,
                                                 RendezvousClock{now, now});
    ASSERT_TRUE(offline) << offline.error();
    auto json = serialize_rendezvous_record(*offline);
    ASSERT_TRUE(json);
    auto published = w.run(service(0).publish_own_dht_record(Bytes(json->begin(), json->end()),
                                                             ann.rendezvous_record_key, ann.rendezvous_owner_keypair));
    ASSERT_TRUE(published) << published.error();
  }
  delivered.wire_id = "some-wire-id";
  ::testing::internal::CaptureStderr();
  w.run(delivery_ack_task(w.device(1).state, service(1), delivered));
  const std::string line = secure_lines(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(line.rfind("[Secure] delivery ACK pending/failed: Peer DHT rendezvous lookup failed: ", 0), 0u) << line;

  // Not a buddy any more: the buddy gate's refusal.
  ASSERT_TRUE(execute_cached(*dbs[1], "DELETE FROM local_contacts", {}));
  ::testing::internal::CaptureStderr();
  w.run(delivery_ack_task(w.device(1).state, service(1), delivered));
  const std::string refused = secure_lines(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(refused.rfind("[Secure] delivery ACK pending/failed: ", 0), 0u) << refused;
  EXPECT_EQ(refused.find("Peer DHT rendezvous lookup failed"), std::string::npos) << refused;
}

}  // namespace
}  // namespace messenger::delivery_followups_devices_testing
