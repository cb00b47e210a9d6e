// The incoming dispatcher over a real history file with a signed-in
// identity: the refusals in their order (counter, quarantine row or none),
// each kind's action and outcome, the pairing probe, the release of held
// messages by a verification, the quarantine's bounds, and parallel
// dispatches under ThreadSanitizer. The group, contact, away-reply and
// proof services are doubles.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/chat_events/chat_events.h"
#include "src/secure_service/contacts/buddy_list.h"
#include "src/secure_service/contacts/tests/contacts_test_support.h"
#include "src/secure_service/delivery/delivery_state.h"
#include "src/secure_service/formats/pairing/pairing.h"
#include "src/secure_service/formats/text.h"
#include "src/secure_service/formats/wire_sealing.h"
#include "src/secure_service/history/local_history.h"
#include "src/secure_service/history/tests/page_json.h"
#include "src/secure_service/inbox/incoming_dispatcher.h"
#include "src/secure_service/testing/table_rows.h"
#include "src/secure_service/trust/peer_security.h"
#include "src/secure_service/trust/peer_trust.h"

namespace messenger::trust_testing::incoming_dispatch_tests {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int64_t kGroup = 900;
constexpr const char* kAuthFailed = "Incoming secure message authentication failed.";

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

IdentityKeyPair key_pair(uint8_t secret_fill) {
  IdentityKeyPair keys;
  keys.secret_key = crypto::SecretKey(filled_key(secret_fill));
  keys.public_key = crypto::x25519_public_key(filled_key(secret_fill));
  return keys;
}

SecureContext identity(int64_t user_id, std::string name, uint8_t secret_fill) {
  SecureContext context;
  context.username = std::move(name);
  context.user_id = user_id;
  context.device_id = "device-" + std::to_string(user_id);
  context.storage_key = crypto::SecretKey(filled_key(0x5c));
  context.identity_keypair = key_pair(secret_fill);
  return context;
}

std::string rows_text(Connection& db, int64_t account = kAccount) {
  return table_rows::text(
      db,
      "SELECT COALESCE(group_concat(sender_public_key || '|' || reason, ';'), '') FROM (SELECT * FROM "
      "secure_quarantine WHERE account_user_id=? ORDER BY id)",
      {account});
}

class IncomingDispatch : public BuddyTables {
 protected:
  void SetUp() override {
    BuddyTables::SetUp();
    state_->context.set(own_);
  }

  // The peer pinned and a buddy under its key.
  void trust_peer() {
    pin(kPeer, peer_key_);
    buddy(kPeer, "Bob", peer_key_);
  }

  Bytes seal(const SecureEvent& event, const crypto::Key& to) {
    auto text = encode_wire_envelope(peer_, to, event);
    EXPECT_TRUE(text) << text.error();
    return text ? bytes_of(*text) : Bytes{};
  }
  Bytes seal(const SecureEvent& event) { return seal(event, own_.identity_keypair->public_key); }

  SecureEvent dm(std::string_view kind = event_kind::kMessage, std::string body = "hello") {
    SecureEvent e = new_message_event(peer_, kConversationDm, kAccount, std::move(body), std::nullopt);
    e.kind = std::string(kind);
    return e;
  }
  SecureEvent in_group(std::string_view kind = event_kind::kMessage, std::string body = "hi all") {
    SecureEvent e = new_message_event(peer_, kConversationGroup, kGroup, std::move(body), std::nullopt);
    e.kind = std::string(kind);
    return e;
  }

  IncomingOutcome dispatch(Bytes payload) { return dispatch_incoming_app_message(s(), std::move(payload), services_); }

  std::string rows() { return rows_text(*db_); }
  int64_t messages(std::string_view where = "1") {
    return count("SELECT COUNT(*) FROM secure_messages WHERE " + std::string(where));
  }

  const SecureContext own_ = identity(kAccount, "Olga", 0x33);
  const SecureContext peer_ = identity(kPeer, "Bob", 0x44);
  const std::string peer_key_ = key_text(peer_.identity_keypair->public_key);
  IncomingServices services_;
};

// Each refusal of the checks, in their order: which counter moved, and the
// row filed (sender key text and reason) or none.
TEST_F(IncomingDispatch, RefusalsFileWhatTheyRefuse) {
  const std::string k = peer_key_;
  GroupManifestNotice notice;
  notice.record_key = "LMK0:group";
  notice.manifest.v = 1;
  notice.manifest.group_id = kGroup + 1;
  const std::string other_group_notice = serialize_group_manifest_notice(notice).value();
  MessageFormat bad_format;
  bad_format.v = 2;

  struct Case {
    const char* name;
    std::function<void()> setup;  // after the peer is trusted
    std::function<Bytes()> payload;
    bool decrypt_failure;  // else counted as opened
    std::string row;       // empty: no row
  };
  const std::vector<Case> cases = {
      {"not an envelope", [] {}, [] { return bytes_of("{\"v\":1}"); }, true,
       "unknown|Incoming Lumerk payload is not a Tarnwick secure message."},
      {"sealed for another identity", [] {}, [&] { return seal(dm(), filled_key(0x09)); }, true,
       std::string("unknown|") + kAuthFailed},
      {"no identity key pair",
       [&] {
         SecureContext keyless = own_;
         keyless.identity_keypair.reset();
         s().context.set(keyless);
       },
       [&] { return seal(dm()); }, true, "unknown|Secure identity is not available on this device."},
      {"own sender id", [] {},
       [&] {
         auto e = dm();
         e.sender_user_id = kAccount;
         return seal(e);
       },
       false, k + "|Invalid sender metadata."},
      {"blank sender name", [] {},
       [&] {
         auto e = dm();
         e.sender_username = " \t ";
         return seal(e);
       },
       false, k + "|Invalid sender metadata."},
      {"bad conversation type", [] {},
       [&] {
         auto e = dm();
         e.conversation_type = "channel";
         return seal(e);
       },
       false, k + "|Invalid conversation type."},
      {"bad group notice", [] {}, [&] { return seal(in_group(event_kind::kGroupManifest, "{nope")); }, false,
       k + "|Incoming group manifest is invalid."},
      {"notice for another group", [] {},
       [&] { return seal(in_group(event_kind::kGroupManifest, other_group_notice)); }, false,
       k + "|Incoming group manifest target does not match its group ID."},
      {"group sender not a member", [] {}, [&] { return seal(in_group()); }, false,
       k + "|Sender is not an active member of this local group."},
      {"group sender state fails",
       [&] {
         services_.read_group_sender_state = [](MessengerServiceState&, const SecureContext&, int64_t,
                                                int64_t) -> lumerk::Result<bool, std::string> {
           return lumerk::err(std::string("Could not read local group state: broken"));
         };
       },
       [&] { return seal(in_group()); }, false, k + "|Could not read local group state: broken"},
      {"another account's target", [] {},
       [&] {
         auto e = dm();
         e.target_id = 999;
         return seal(e);
       },
       false, k + "|Direct message was addressed to a different account."},
      {"blocked buddy", [&] { exec("UPDATE local_contacts SET blocked=1"); }, [&] { return seal(dm()); }, false, ""},
      {"blocked identity by key",
       [&] {
         exec("DELETE FROM local_contacts");
         blocked_identity(77, "Bob", k);
       },
       [&] { return seal(dm()); }, false, ""},
      {"changed key", [&] { exec("UPDATE secure_peers SET public_key=?", {other_key_}); }, [&] { return seal(dm()); },
       false, k + "|" + std::string(kSenderKeyChanged)},
      {"unpinned", [&] { exec("DELETE FROM secure_peers"); }, [&] { return seal(dm()); }, false,
       k + "|Sender identity is not pinned on this device yet."},
      {"not a buddy", [&] { exec("DELETE FROM local_contacts"); }, [&] { return seal(dm()); }, false,
       k + "|Sender is not an accepted buddy."},
      {"buddy saved with another key", [&] { exec("UPDATE local_contacts SET public_key=?", {other_key_}); },
       [&] { return seal(dm()); }, false, k + "|" + std::string(kBuddyKeyConflict)},
      {"bad format", [] {},
       [&] {
         auto e = dm();
         e.format = bad_format;
         return seal(e);
       },
       false, k + "|Unsupported message formatting version."},
      {"4001 characters", [] {}, [&] { return seal(dm(event_kind::kMessage, std::string(4000, 'x') + "\xc3\xa9")); },
       false, ""},
      {"away reply of 4001 characters", [] {}, [&] { return seal(dm(event_kind::kAwayReply, std::string(4001, 'x'))); },
       false, ""},
      {"away reply in a group",
       [&] {
         services_.read_group_sender_state = [](MessengerServiceState&, const SecureContext&, int64_t,
                                                int64_t) -> lumerk::Result<bool, std::string> { return true; };
       },
       [&] { return seal(in_group(event_kind::kAwayReply, "brb")); }, false, ""},
      {"ack without ackFor", [] {}, [&] { return seal(dm(event_kind::kAck, "")); }, false, ""},
      {"read without ackFor", [] {}, [&] { return seal(dm(event_kind::kRead, "")); }, false, ""},
      {"delete without deleteId", [] {}, [&] { return seal(dm(event_kind::kDelete, "")); }, false, ""},
      {"proof response without proofFor", [] {}, [&] { return seal(dm(event_kind::kProofResponse, "x")); }, false, ""},
      {"challenge without body", [] {},
       [&] {
         auto e = dm(event_kind::kProofChallenge, "");
         e.reply_route = "AQID";
         return seal(e);
       },
       false, ""},
      {"challenge with a route that is not base64", [] {},
       [&] {
         auto e = dm(event_kind::kProofChallenge, "c");
         e.reply_route = "***";
         return seal(e);
       },
       false, ""},
      {"challenge with an empty route", [] {}, [&] { return seal(dm(event_kind::kProofChallenge, "c")); }, false, ""},
      {"leave request in a dm", [] {}, [&] { return seal(dm(event_kind::kGroupLeaveRequest, "")); }, false, ""},
      {"unknown kind", [] {}, [&] { return seal(dm("wave")); }, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM secure_quarantine");
    exec("DELETE FROM local_contacts");
    exec("DELETE FROM local_blocked_identities");
    exec("DELETE FROM secure_peers");
    s().context.set(own_);
    services_ = IncomingServices{};
    trust_peer();
    c.setup();
    const Bytes payload = c.payload();
    s().decrypt_failures = 0;
    s().authenticated_decrypts = 0;
    EXPECT_EQ(dispatch(payload).index(), 0u);
    EXPECT_EQ(s().decrypt_failures.load(), c.decrypt_failure ? 1u : 0u);
    EXPECT_EQ(s().authenticated_decrypts.load(), c.decrypt_failure ? 0u : 1u);
    EXPECT_EQ(rows(), c.row);
    EXPECT_EQ(messages(), 0);
    if (!c.row.empty())
      EXPECT_EQ(
          count("SELECT COUNT(*) FROM secure_quarantine WHERE payload=? AND received_at LIKE '____-__-__T__:__:__Z'",
                {Blob(payload)}),
          1);
  }
}

TEST_F(IncomingDispatch, AMessageIsStoredOnceAndItsRepeatAcknowledgedAgain) {
  trust_peer();
  int away_asked = 0;
  services_.away_reply_text = [&](MessengerServiceState&, int64_t sender) -> std::optional<std::string> {
    ++away_asked;
    EXPECT_EQ(sender, kPeer);
    return std::string("Away: brb");
  };
  const SecureEvent event = dm(event_kind::kMessage, std::string(4000, 'x'));
  const Bytes payload = seal(event);
  IncomingDelivered first{"dm", event.wire_id, std::nullopt, std::string("Away: brb"), kPeer, kPeer, true};
  EXPECT_EQ(dispatch(payload), IncomingOutcome(first));
  IncomingDelivered repeat{"dm", event.wire_id, std::nullopt, std::nullopt, kPeer, kPeer, false};
  EXPECT_EQ(dispatch(payload), IncomingOutcome(repeat));
  EXPECT_EQ(away_asked, 1);
  EXPECT_EQ(messages("wire_id='" + event.wire_id +
                     "' AND target_id=42 AND sender_user_id=42 AND is_self=0 AND "
                     "read_at IS NULL AND conversation_type='dm'"),
            1);
  EXPECT_EQ(s().authenticated_decrypts.load(), 2u);
  EXPECT_EQ(rows(), "");

  // An away reply is stored with its format dropped; it asks for no reply.
  MessageFormat bold;
  bold.v = 1;
  bold.runs.push_back(MessageFormatRun{0, 3, true});
  SecureEvent reply = dm(event_kind::kAwayReply, "Away: out");
  reply.format = bold;
  IncomingDelivered stored{"dm", reply.wire_id, std::nullopt, std::nullopt, kPeer, kPeer, true};
  EXPECT_EQ(dispatch(seal(reply)), IncomingOutcome(stored));
  EXPECT_EQ(away_asked, 1);
  auto page = conversation_history_page(s(), "dm", kPeer, 0);
  ASSERT_TRUE(page) << page.error();
  nlohmann::json listed = messenger::testing::page_json(*page);
  ASSERT_EQ(listed["messages"].size(), 2u);
  EXPECT_EQ(listed["messages"][1]["body"], "Away: out");
  EXPECT_TRUE(listed["messages"][1]["format"].is_null());
}

TEST_F(IncomingDispatch, GroupEventsFromAMember) {
  std::vector<std::string> asked;
  services_.read_group_sender_state = [&](MessengerServiceState&, const SecureContext& context, int64_t group,
                                          int64_t sender) -> lumerk::Result<bool, std::string> {
    asked.push_back(std::to_string(context.user_id) + "/" + std::to_string(group) + "/" + std::to_string(sender));
    return true;
  };
  services_.away_reply_text = [](MessengerServiceState&, int64_t) -> std::optional<std::string> {
    ADD_FAILURE() << "no away reply in a group";
    return std::nullopt;
  };
  pin(kPeer, peer_key_);  // no buddy row: a member need not be a buddy
  const SecureEvent message = in_group();
  IncomingDelivered stored{"group", message.wire_id, std::nullopt, std::nullopt, kGroup, kPeer, true};
  EXPECT_EQ(dispatch(seal(message)), IncomingOutcome(stored));
  EXPECT_EQ(messages("conversation_type='group' AND target_id=900"), 1);
  EXPECT_EQ(dispatch(seal(in_group("group_leave_request", ""))), IncomingOutcome(GroupLeaveRequested{kGroup, kPeer}));
  EXPECT_EQ(asked, (std::vector<std::string>{"7/900/42", "7/900/42"}));

  // A member without a pin is held.
  exec("DELETE FROM secure_peers");
  EXPECT_EQ(dispatch(seal(in_group())).index(), 0u);
  EXPECT_EQ(rows(), peer_key_ + "|Sender identity is not pinned on this device yet.");
}

TEST_F(IncomingDispatch, GroupNoticesGoToTheManifestCheck) {
  trust_peer();
  GroupManifestNotice notice;
  notice.manifest.v = 1;
  notice.manifest.group_id = kGroup;
  notice.manifest.name = "Team";
  notice.manifest.owner_user_id = kPeer;
  notice.manifest.revision = 1;
  notice.manifest.members.push_back(GroupMemberManifest{kPeer, "Bob", peer_key_, "owner", "", {}});
  notice.manifest.members.push_back(
      GroupMemberManifest{kAccount, "Olga", key_text(own_.identity_keypair->public_key), "member", "", {}});
  const auto body_of = [](const GroupManifestNotice& n) { return serialize_group_manifest_notice(n).value(); };

  // The group service applies a manifest its owner sent (no membership
  // check comes first: the group is not stored yet) ...
  EXPECT_EQ(dispatch(seal(in_group("group_manifest", body_of(notice)))).index(), 0u);
  EXPECT_EQ(rows(), "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_groups WHERE account_user_id=7 AND group_id=900 AND owner_user_id=42 AND "
                  "name='Team' AND role='member'"),
            1);
  // ... and refuses one whose owner is not the sender.
  GroupManifestNotice foreign = notice;
  foreign.manifest.group_id = kGroup + 1;
  foreign.manifest.owner_user_id = 43;
  foreign.manifest.members[0].user_id = 43;
  SecureEvent event = in_group(event_kind::kGroupManifest, body_of(foreign));
  event.target_id = kGroup + 1;
  EXPECT_EQ(dispatch(seal(event)).index(), 0u);
  EXPECT_EQ(rows(), peer_key_ + "|Initial group manifest was not delivered by the declared group owner.");
  exec("DELETE FROM secure_quarantine");

  // What the dispatcher hands on, and what it does with each answer.
  notice.record_key = "LMK0:group-record";
  const std::string body = body_of(notice);
  std::vector<lumerk::Result<bool, std::string>> answers = {
      true, false, lumerk::err(std::string("Group manifest metadata is invalid."))};
  int calls = 0;
  services_.validate_group_manifest =
      [&](MessengerServiceState&, std::string_view record_key, const GroupManifest& manifest,
          const std::optional<DeclaredGroupOwner>& owner) -> lumerk::Result<bool, std::string> {
    EXPECT_EQ(record_key, "LMK0:group-record");
    EXPECT_EQ(manifest, notice.manifest);
    EXPECT_TRUE(owner && owner->user_id == kPeer && owner->public_key == peer_key_);
    return answers.at(calls++);
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dispatch(seal(in_group("group_manifest", body))).index(), 0u);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(rows(), peer_key_ + "|Group manifest metadata is invalid.");
}

TEST_F(IncomingDispatch, ContactControlsGoToTheContactsService) {
  std::vector<std::string> seen;
  lumerk::Result<bool, std::string> answer = true;
  services_.handle_contact_control = [&](MessengerServiceState&, const SecureContext& context, std::string_view key,
                                         const SecureEvent& event) -> lumerk::Result<bool, std::string> {
    seen.push_back(event.kind + "/" + std::to_string(event.target_id) + "/" + std::to_string(context.user_id));
    EXPECT_EQ(key, peer_key_);
    return answer;
  };
  // Neither pinned nor a buddy, and addressed elsewhere: consumed all the
  // same, the sender's conversation and the buddy list named.
  const IncomingOutcome taken(IncomingDone{"dm", kPeer, true});
  SecureEvent request = dm(event_kind::kContactRequest, "{}");
  request.target_id = 999;
  EXPECT_EQ(dispatch(seal(request)), taken);
  EXPECT_EQ(rows(), "");

  // Not consumed: it goes on as a direct event and ends with no action.
  answer = false;
  EXPECT_EQ(dispatch(seal(request)), IncomingOutcome(IncomingDone{}));
  EXPECT_EQ(rows(), peer_key_ + "|Direct message was addressed to a different account.");
  exec("DELETE FROM secure_quarantine");
  trust_peer();
  EXPECT_EQ(dispatch(seal(dm("contact_accept", "{}"))).index(), 0u);
  EXPECT_EQ(rows(), "");
  answer = true;
  EXPECT_EQ(dispatch(seal(dm("contact_accept", "{}"))), taken);

  answer = lumerk::err(std::string("Incoming contact decline metadata is invalid."));
  EXPECT_EQ(dispatch(seal(dm("contact_decline", "{}"))), IncomingOutcome(IncomingDone{}));
  EXPECT_EQ(rows(), peer_key_ + "|Incoming contact decline metadata is invalid.");
  EXPECT_EQ(seen, (std::vector<std::string>{"contact_request/999/7", "contact_request/999/7", "contact_accept/7/7",
                                            "contact_accept/7/7", "contact_decline/7/7"}));
  // In a group a contact kind is no control.
  services_.read_group_sender_state = [](MessengerServiceState&, const SecureContext&, int64_t,
                                         int64_t) -> lumerk::Result<bool, std::string> { return true; };
  EXPECT_EQ(dispatch(seal(in_group("contact_request", "{}"))).index(), 0u);
  EXPECT_EQ(seen.size(), 5u);
}

TEST_F(IncomingDispatch, AcknowledgementsAndReadReceiptsReachTheDeliveryRows) {
  trust_peer();
  const SecureEvent own = new_message_event(own_, "dm", kPeer, "mine", std::nullopt);
  ASSERT_TRUE(store_local_message(s(), own_, own, kPeer, true));
  ASSERT_TRUE(init_delivery_tracking(s(), own_, own.wire_id, kPeer));
  const std::string row = "SELECT COUNT(*) FROM secure_delivery_receipts WHERE wire_id='" + own.wire_id + "' AND ";

  SecureEvent ack = dm(event_kind::kAck, "");
  ack.ack_for = own.wire_id;
  // Nothing to follow up, but the conversation's window is told.
  EXPECT_EQ(dispatch(seal(ack)), IncomingOutcome(IncomingDone{"dm", kPeer}));
  EXPECT_EQ(count(row + "delivered_at IS NOT NULL AND read_at IS NULL"), 1);
  // A read receipt is acknowledged like a message: its own wire id, no
  // new row.
  SecureEvent read = dm(event_kind::kRead, "");
  read.ack_for = own.wire_id;
  IncomingOutcome outcome = dispatch(seal(read));
  ASSERT_EQ(outcome.index(), 1u);
  const IncomingDelivered& delivered = std::get<IncomingDelivered>(outcome);
  EXPECT_EQ(delivered.wire_id, read.wire_id);
  EXPECT_EQ(delivered.conversation_id, kPeer);
  EXPECT_FALSE(delivered.new_row);
  EXPECT_FALSE(delivered.away_reply);
  EXPECT_EQ(count(row + "delivered_at IS NOT NULL AND read_at IS NOT NULL"), 1);
  EXPECT_EQ(rows(), "");

  // The peer's acknowledgement of a receipt handed over from here lets go
  // of its pending row; another sender's row of the same receipt id stays.
  for (int64_t sender : {kPeer, kPeer + 1})
    exec("INSERT INTO secure_pending_read_receipts VALUES(?,?,'dm',?,?,'2020-01-01T00:00:00Z','r-1',"
         "'2020-01-01T00:00:00Z')",
         {kAccount, "w-" + std::to_string(sender), sender, sender});
  SecureEvent receipt_ack = dm(event_kind::kAck, "");
  receipt_ack.ack_for = "r-1";
  EXPECT_EQ(dispatch(seal(receipt_ack)).index(), 0u);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM secure_pending_read_receipts WHERE sender_user_id=" + std::to_string(kPeer + 1)), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM secure_pending_read_receipts"), 1);
}

TEST_F(IncomingDispatch, TypingOnOffAndLapsedAfterSevenSeconds) {
  trust_peer();
  EXPECT_EQ(dispatch(seal(new_typing_event(peer_, "dm", kAccount, true))), IncomingOutcome(IncomingDone{"dm", kPeer}));
  EXPECT_EQ(active_typing_users(s().typing, "dm", kPeer), std::vector<std::string>{"Bob"});
  EXPECT_EQ(dispatch(seal(new_typing_event(peer_, "dm", kAccount, false))), IncomingOutcome(IncomingDone{"dm", kPeer}));
  EXPECT_TRUE(active_typing_users(s().typing, "dm", kPeer).empty());
  EXPECT_TRUE(s().typing.get().empty());

  const auto before = MonotonicInstant::clock::now();
  EXPECT_EQ(dispatch(seal(new_typing_event(peer_, "dm", kAccount, true))).index(), 0u);
  const auto after = MonotonicInstant::clock::now();
  TypingTable table = s().typing.get();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.begin()->first, (TypingKey{"dm", kPeer, kPeer}));
  EXPECT_GE(table.begin()->second.expires_at, before + std::chrono::seconds(7));
  EXPECT_LE(table.begin()->second.expires_at, after + std::chrono::seconds(7));
  std::this_thread::sleep_until(after + std::chrono::milliseconds(7100));
  EXPECT_TRUE(active_typing_users(s().typing, "dm", kPeer).empty());
}

TEST_F(IncomingDispatch, ADeleteRemovesOnlyTheSendersReceivedMessage) {
  trust_peer();
  const SecureEvent received = dm();
  ASSERT_EQ(dispatch(seal(received)).index(), 1u);
  const SecureEvent own = new_message_event(own_, "dm", kPeer, "mine", std::nullopt);
  ASSERT_TRUE(store_local_message(s(), own_, own, kPeer, true));
  SecureEvent from_other = new_message_event(identity(43, "Cy", 0x45), "dm", kAccount, "x", std::nullopt);
  ASSERT_TRUE(store_local_message(s(), own_, from_other, 43, false));

  for (const std::string& id : {own.wire_id, from_other.wire_id}) {
    SecureEvent del = new_delete_event(peer_, "dm", kAccount, id);
    EXPECT_EQ(dispatch(seal(del)).index(), 0u);
  }
  EXPECT_EQ(messages(), 3);
  EXPECT_EQ(dispatch(seal(new_delete_event(peer_, "dm", kAccount, received.wire_id))).index(), 0u);
  EXPECT_EQ(messages(), 2);
  EXPECT_EQ(messages("wire_id='" + received.wire_id + "'"), 0);
}

TEST_F(IncomingDispatch, AChallengeCarriesItsDigestsAndRoute) {
  trust_peer();
  SecureEvent challenge = dm(event_kind::kProofChallenge, "nonce-text");
  challenge.reply_route = "AQID/w==";
  const Bytes payload = seal(challenge);
  const std::string plaintext = serialize_secure_event(challenge).value();
  ProofChallenge expected{challenge.wire_id,
                          "nonce-text",
                          peer_key_,
                          Bytes{1, 2, 3, 0xff},
                          crypto::sha256_hex(payload),
                          crypto::sha256_hex(bytes_of(plaintext)),
                          kPeer};
  IncomingDelivered delivered{"dm", "", expected, std::nullopt, kPeer, kPeer, false};
  EXPECT_EQ(dispatch(payload), IncomingOutcome(delivered));
  EXPECT_EQ(messages(), 0);

  // A proof response goes to the proof's own service, in a dm only.
  std::vector<std::string> responses;
  services_.record_proof_response = [&](MessengerServiceState&, int64_t sender, const SecureEvent& event) {
    responses.push_back(std::to_string(sender) + "/" + event.proof_for + "/" + event.body);
  };
  SecureEvent response = dm(event_kind::kProofResponse, "nonce-text");
  response.proof_for = "proof-1";
  EXPECT_EQ(dispatch(seal(response)).index(), 0u);
  services_.read_group_sender_state = [](MessengerServiceState&, const SecureContext&, int64_t,
                                         int64_t) -> lumerk::Result<bool, std::string> { return true; };
  SecureEvent in_a_group = in_group(event_kind::kProofResponse, "nonce-text");
  in_a_group.proof_for = "proof-2";
  EXPECT_EQ(dispatch(seal(in_a_group)).index(), 0u);
  EXPECT_EQ(responses, std::vector<std::string>{"42/proof-1/nonce-text"});
}

TEST_F(IncomingDispatch, PairingProbeAndNoIdentity) {
  // A transfer of the pairing kind goes to the pairing receiver, which
  // ignores it with no pairing pending: nothing is counted or filed.
  PendingPairing pending;
  pending.pairing_id = "pair-1";
  pending.token = "token-1";
  pending.expires_at = "2999-01-01T00:00:00Z";
  pending.secret_key = crypto::SecretKey(filled_key(0x61));
  s().pending_pairing.set(pending);
  PairingTransferPlaintext plaintext;
  plaintext.pairing_id = "pair-1";
  plaintext.token = "token-2";
  auto sealed = seal_pairing_transfer(plaintext, *peer_.identity_keypair, crypto::x25519_public_key(filled_key(0x61)));
  ASSERT_TRUE(sealed) << sealed.error();
  PairingTransferEnvelope transfer = *sealed;
  EXPECT_EQ(dispatch(bytes_of(serialize_pairing_transfer_envelope(transfer).value())).index(), 0u);
  EXPECT_EQ(s().pairing_status.get().message, "Identity-pairing transfer did not match this one-time pairing code.");
  EXPECT_EQ(s().decrypt_failures.load() + s().authenticated_decrypts.load(), 0u);
  EXPECT_EQ(rows(), "");

  // Another kind is opened as a wire envelope, which it is not sealed as.
  transfer.kind = "identity_pair_request";
  const std::string other_text = serialize_pairing_transfer_envelope(transfer).value();
  EXPECT_EQ(dispatch(bytes_of(other_text)).index(), 0u);
  EXPECT_EQ(s().decrypt_failures.load(), 1u);
  EXPECT_EQ(rows(), std::string("unknown|") + kAuthFailed);

  // Signed out: dropped, not counted, not filed.
  trust_peer();
  s().context.set(std::nullopt);
  EXPECT_EQ(dispatch(seal(dm())).index(), 0u);
  EXPECT_EQ(dispatch(bytes_of("junk")).index(), 0u);
  EXPECT_EQ(s().decrypt_failures.load(), 1u);
  EXPECT_EQ(s().authenticated_decrypts.load(), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM secure_quarantine"), 1);
  EXPECT_EQ(messages(), 0);
}

TEST_F(IncomingDispatch, HeldMessagesAreReleasedInArrivalOrderByAVerification) {
  buddy(kPeer, "Bob", peer_key_);
  int away_asked = 0;
  services_.away_reply_text = [&](MessengerServiceState&, int64_t) -> std::optional<std::string> {
    ++away_asked;
    return std::string("Away");
  };
  std::vector<std::string> sent;
  for (const char* body : {"one", "two", "three"}) {
    SecureEvent e = dm(event_kind::kMessage, body);
    sent.push_back(e.wire_id);
    EXPECT_EQ(dispatch(seal(e)).index(), 0u);
  }
  // Junk under "unknown" and another sender's row are not released.
  EXPECT_EQ(dispatch(bytes_of("junk")).index(), 0u);
  quarantine_incoming(s(), own_, other_key_, bytes_of("other"), "held");
  EXPECT_EQ(count("SELECT COUNT(*) FROM secure_quarantine WHERE sender_public_key=? AND reason=?",
                  {peer_key_, std::string("Sender identity is not pinned on this device yet.")}),
            3);

  auto pinned = pin_peer_key(s(), kPeer, "Bob", peer_key_);
  ASSERT_TRUE(pinned) << pinned.error();
  IncomingReplay replay(services_);
  auto verified = save_verified_safety_code(s(), kPeer, *pinned, &replay);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(rows(), "unknown|Incoming Lumerk payload is not a Tarnwick secure message.;" + other_key_ + "|held");
  EXPECT_EQ(table_rows::texts(*db_, "SELECT wire_id FROM secure_messages ORDER BY seq"), sent);
  // A release starts no follow-up, so no away reply is decided for it.
  EXPECT_EQ(away_asked, 0);
}

TEST_F(IncomingDispatch, TheQuarantineKeepsTheNewestRowsOfEachBound) {
  trust_peer();
  exec("DELETE FROM local_contacts");
  // Three held rows of the pinned sender, then 300 payloads that never open.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dispatch(seal(dm())).index(), 0u);
  for (int i = 0; i < 300; ++i) dispatch(bytes_of("junk-" + std::to_string(i)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM secure_quarantine WHERE sender_public_key='unknown'"), 256);
  EXPECT_EQ(count("SELECT COUNT(*) FROM secure_quarantine WHERE sender_public_key='unknown' AND "
                  "CAST(payload AS TEXT) IN ('junk-43','junk-44','junk-299')"),
            2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM secure_quarantine WHERE sender_public_key=?", {peer_key_}), 3);
  EXPECT_EQ(s().decrypt_failures.load(), 300u);

  // 2,048 rows in all: the next insert of any sender deletes the oldest row.
  exec("DELETE FROM secure_quarantine");
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2047) "
       "INSERT INTO secure_quarantine(account_user_id,sender_public_key,payload,reason,received_at) "
       "SELECT ?,'key-'||i,CAST('p' AS BLOB),'held','2020-01-01T00:00:00Z' FROM n",
       {kAccount});
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<10) "
       "INSERT INTO secure_quarantine(account_user_id,sender_public_key,payload,reason,received_at) "
       "SELECT 8,'unknown',CAST('p' AS BLOB),'x','2020-01-01T00:00:00Z' FROM n");
  quarantine_incoming(s(), own_, "key-new", bytes_of("a"), "held");
  EXPECT_EQ(count("SELECT COUNT(*) FROM secure_quarantine WHERE account_user_id=7"), 2048);
  quarantine_incoming(s(), own_, "unknown", bytes_of("b"), "x");
  EXPECT_EQ(count("SELECT COUNT(*) FROM secure_quarantine WHERE account_user_id=7"), 2048);
  EXPECT_EQ(count("SELECT COUNT(*) FROM secure_quarantine WHERE sender_public_key='key-1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM secure_quarantine WHERE sender_public_key IN ('key-2','key-new','unknown') "
                  "AND account_user_id=7"),
            3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM secure_quarantine WHERE account_user_id=8"), 10);
}

// A quarantine row that cannot be filed is one line naming the cause, and
// the filing leaves the rows as they were: the insert, either trim (at its
// bound) or the history file itself refused.
TEST_F(IncomingDispatch, AQuarantineFailureIsOneLine) {
  struct Case {
    const char* what;
    const char* trigger;
    std::string sender;
    int64_t held_before;  // rows of that sender's class, at most the bound
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"insert", "CREATE TRIGGER refuse BEFORE INSERT ON secure_quarantine BEGIN SELECT RAISE(ABORT,'no insert'); END",
       "key-a", 0, "no insert"},
      {"trim", "CREATE TRIGGER refuse BEFORE DELETE ON secure_quarantine BEGIN SELECT RAISE(ABORT,'no trim'); END",
       "key-b", 2048, "no trim"},
      {"unknown trim",
       "CREATE TRIGGER refuse BEFORE DELETE ON secure_quarantine BEGIN SELECT RAISE(ABORT,'no unknown trim'); END",
       "unknown", 256, "no unknown trim"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM secure_quarantine");
    if (c.held_before > 0)
      exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?) "
           "INSERT INTO secure_quarantine(account_user_id,sender_public_key,payload,reason,received_at) "
           "SELECT ?,?,CAST('p' AS BLOB),'held','2020-01-01T00:00:00Z' FROM n",
           {c.held_before, kAccount, c.sender});
    exec(c.trigger);
    ::testing::internal::CaptureStderr();
    quarantine_incoming(s(), own_, c.sender, bytes_of("new"), "held");
    const std::string lines = ::testing::internal::GetCapturedStderr();
    exec("DROP TRIGGER refuse");
    EXPECT_EQ(lines.rfind(std::string(kQuarantineFailed), 0), 0u) << lines;
    EXPECT_NE(lines.find(c.cause), std::string::npos) << lines;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    EXPECT_EQ(count("SELECT COUNT(*) FROM secure_quarantine"), c.held_before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM secure_quarantine WHERE CAST(payload AS TEXT)='new'"), 0);
  }

  MessengerServiceState nowhere((std::filesystem::path(s().database_path).parent_path() / "missing" / "x").string());
  ::testing::internal::CaptureStderr();
  quarantine_incoming(nowhere, own_, "key-c", bytes_of("new"), "held");
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines.rfind(std::string(kQuarantineFailed) + "Could not open encrypted local message database: ", 0), 0u)
      << lines;
}

// Under ThreadSanitizer: four threads dispatch messages, typing notices and
// junk at once while a verification releases messages held for the sender.
TEST_F(IncomingDispatch, ParallelDispatchesAndARelease) {
  buddy(kPeer, "Bob", peer_key_);
  IncomingReplay replay(services_);
  std::vector<Bytes> held;
  for (int i = 0; i < 10; ++i) {
    held.push_back(seal(dm(event_kind::kMessage, "held " + std::to_string(i))));
    dispatch(held.back());
  }
  ASSERT_EQ(count("SELECT COUNT(*) FROM secure_quarantine"), 10);
  auto pinned = pin_peer_key(s(), kPeer, "Bob", peer_key_);
  ASSERT_TRUE(pinned) << pinned.error();

  constexpr int kThreads = 4;
  constexpr int kEach = 15;
  std::vector<std::vector<Bytes>> work(kThreads);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) {
      work[t].push_back(seal(dm(event_kind::kMessage, "m" + std::to_string(t) + "-" + std::to_string(i))));
      work[t].push_back(seal(new_typing_event(peer_, "dm", kAccount, i % 2 == 0)));
      work[t].push_back(bytes_of("junk"));
    }
  std::atomic<int> delivered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (Bytes& payload : work[t])
        if (dispatch(std::move(payload)).index() == 1) delivered.fetch_add(1);
    });
  auto verified = save_verified_safety_code(s(), kPeer, *pinned, &replay);
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(verified) << verified.error();

  EXPECT_EQ(delivered.load(), kThreads * kEach);
  EXPECT_EQ(messages(), kThreads * kEach + 10);
  EXPECT_EQ(count("SELECT COUNT(*) FROM secure_quarantine WHERE sender_public_key='unknown'"), kThreads * kEach);
  EXPECT_EQ(count("SELECT COUNT(*) FROM secure_quarantine WHERE sender_public_key<>'unknown'"), 0);
  EXPECT_EQ(s().decrypt_failures.load(), static_cast<uint64_t>(kThreads * kEach));
  EXPECT_EQ(s().authenticated_decrypts.load(), static_cast<uint64_t>(10 + 10 + kThreads * kEach * 2));
}

}  // namespace
}  // namespace messenger::trust_testing::incoming_dispatch_tests
