// The trust store's readers and the verification on real history files:
// the sender-key check (text for text, whatever `verified` holds), the
// trusted-peer lookup, saving a verified safety code with what changes and
// the release of held messages (none without a replay; in arrival
// order, each row removed after its hand-off), and the group-member table.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "lumerk_tools/testing/manual_clock.h"
#include "src/secure_service/inbox/incoming_dispatcher.h"
#include "src/secure_service/testing/table_rows.h"
#include "src/secure_service/trust/peer_trust.h"
#include "src/secure_service/trust/tests/trust_test_support.h"

namespace messenger::trust_testing {
namespace {

constexpr int64_t kGroup = 9;
// 2026-03-09T09:05:07Z
constexpr int64_t kNowUs = 1'773'047'107'000'000;

// A replay that answers what `answer` says.
struct ReplayDouble final : HeldMessageReplay {
  std::function<HeldMessageVerdict(MessengerServiceState&, std::vector<uint8_t>, int64_t)> answer;
  HeldMessageVerdict replay(MessengerServiceState& state, std::vector<uint8_t> payload, int64_t peer) override {
    return answer(state, std::move(payload), peer);
  }
};

class PeerTrust : public TrustStore {
 protected:
  void pin_row(int64_t peer, const std::string& key, int64_t verified = 0, int64_t account = kAccount) {
    exec("INSERT INTO secure_peers VALUES(?,?,'Bob',?,?,?,?)",
         {account, peer, key, verified, std::string(kOld), std::string(kOld)});
  }
  void hold(const std::string& key, uint8_t marker, int64_t account = kAccount) {
    exec("INSERT INTO secure_quarantine(account_user_id,sender_public_key,payload,reason,received_at) "
         "VALUES(?,?,?,'Sender identity is not pinned on this device yet.',?)",
         {account, key, Blob{marker}, std::string(kOld)});
  }
  // The markers of the held payloads, in id order.
  std::vector<uint8_t> held() {
    std::vector<uint8_t> out;
    for (int64_t id = 1; id <= 20; ++id) {
      auto row = table_rows::optional_integer(
          *db_, "SELECT unicode(CAST(payload AS TEXT)) FROM secure_quarantine WHERE id=?", {id});
      if (row) out.push_back(static_cast<uint8_t>(*row));
    }
    return out;
  }

  const std::string key_ = key_text(filled_key(0xfb));  // "+/v7...=": padding and both special letters
};

TEST_F(PeerTrust, SenderKeyCheck) {
  auto unpinned = check_sender_key(s(), s().context.get().value(), kPeer, key_);
  ASSERT_TRUE(unpinned) << unpinned.error();
  EXPECT_FALSE(*unpinned);

  pin_row(kPeer, key_);
  // Only the key text decides: verified or not, even a flag that is no
  // number.
  for (const char* verified : {"0", "1", "'yes'"}) {
    exec(std::string("UPDATE secure_peers SET verified=") + verified);
    auto same = check_sender_key(s(), s().context.get().value(), kPeer, key_);
    ASSERT_TRUE(same) << same.error();
    EXPECT_TRUE(*same) << verified;
  }
  ASSERT_NE(key_.find('+'), std::string::npos);
  std::string url = key_;
  for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
  std::string unpadded = key_;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  for (const std::string& other : {unpadded, url, " " + key_, key_text(filled_key(0x02))}) {
    auto changed = check_sender_key(s(), s().context.get().value(), kPeer, other);
    ASSERT_FALSE(changed) << other;
    EXPECT_EQ(changed.error(), "Incoming message used a different public key than the pinned sender identity.");
  }
  // Another account's pin is not this one's.
  SecureContext other_account = s().context.get().value();
  other_account.user_id = kAccount + 1;
  EXPECT_FALSE(check_sender_key(s(), other_account, kPeer, key_).value());

  exec("DROP TABLE secure_peers");
  auto unread = check_sender_key(s(), s().context.get().value(), kPeer, key_);
  ASSERT_FALSE(unread);
  EXPECT_TRUE(starts_with(unread.error(), "Could not read sender trust state: ")) << unread.error();
}

TEST_F(PeerTrust, TrustedPeerLookup) {
  // An accepted buddy without a pin: refused, and no row is added.
  exec("INSERT INTO local_contacts(account_user_id,peer_user_id,username,public_key,added_at,updated_at) "
       "VALUES(?,?,'Bob',?,?,?)",
       {kAccount, kPeer, key_, std::string(kOld), std::string(kOld)});
  EXPECT_EQ(lookup_pinned_peer(s(), kPeer).value(), std::nullopt);
  auto missing = require_trusted_peer(s(), kPeer);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "That contact is not present in the local trust store.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM secure_peers"), 0);

  // A pinned peer: its security view, as pinning builds it from the row.
  pin_row(kPeer, key_, 1);
  EXPECT_EQ(lookup_pinned_peer(s(), kPeer).value(), (PinnedPeer{"Bob", key_}));
  auto trusted = require_trusted_peer(s(), kPeer);
  ASSERT_TRUE(trusted) << trusted.error();
  const PeerSecurity expected = pin_peer_key(s(), kPeer, "Bob", key_).value();
  EXPECT_EQ(*trusted, expected);
  EXPECT_TRUE(trusted->verified);
  EXPECT_EQ(trusted->username, "Bob");

  // A stored key that pinning no longer accepts gives pinning's answer.
  pin_row(43, " " + key_);
  auto odd = require_trusted_peer(s(), 43);
  ASSERT_FALSE(odd);
  EXPECT_TRUE(starts_with(odd.error(), "SECURITY ALERT: Bob's")) << odd.error();

  s().context.set(std::nullopt);
  EXPECT_EQ(require_trusted_peer(s(), kPeer).error(), "Secure messaging is not initialized for this account.");
  EXPECT_EQ(lookup_pinned_peer(s(), kPeer).error(), "Secure messaging is not initialized for this account.");
}

TEST_F(PeerTrust, VerificationChangesOnlyTheFlagAndTime) {
  lumerk::testing::ScopedManualClock clock(kNowUs);
  pin_row(kPeer, key_);
  hold(key_, 'a');
  const PeerSecurity view = require_trusted_peer(s(), kPeer).value();
  auto verified = save_verified_safety_code(s(), kPeer, view, nullptr);
  ASSERT_TRUE(verified) << verified.error();
  PeerSecurity expected = view;
  expected.verified = true;
  EXPECT_EQ(*verified, expected);
  const std::string pinned = "Bob|'" + key_ + "'|";
  EXPECT_EQ(peer_row(kPeer), pinned + "1|" + std::string(kOld) + "|2026-03-09T09:05:07Z");
  // Again, later: only updated_at moves.
  clock->advance_us(5'000'000);
  ASSERT_TRUE(save_verified_safety_code(s(), kPeer, *verified, nullptr));
  EXPECT_EQ(peer_row(kPeer), pinned + "1|" + std::string(kOld) + "|2026-03-09T09:05:12Z");
  // No replay is handed down: the held message stays.
  EXPECT_EQ(held(), std::vector<uint8_t>{'a'});

  // A refused update: its text, nothing changed, nothing released.
  exec("CREATE TRIGGER no_update BEFORE UPDATE ON secure_peers BEGIN SELECT RAISE(ABORT,'refused'); END");
  int dispatched = 0;
  ReplayDouble replay;
  replay.answer = [&](MessengerServiceState&, std::vector<uint8_t>, int64_t) {
    ++dispatched;
    return HeldMessageVerdict::taken;
  };
  const std::string before = peer_row(kPeer);
  auto refused = save_verified_safety_code(s(), kPeer, view, &replay);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(starts_with(refused.error(), "Could not save verified safety code: refused")) << refused.error();
  EXPECT_EQ(peer_row(kPeer), before);
  EXPECT_EQ(dispatched, 0);
}

// Every held message of the account that once opened is offered, in
// arrival order, whatever key it was filed under; the replay decides: a
// row it takes is removed after the hand-off, one it holds again keeps its
// place, another sender's is left alone, and a payload that never opened
// ("unknown") is not offered.
TEST_F(PeerTrust, ReleaseOffersThePeersHeldMessagesInOrderAndRemovesWhatIsTaken) {
  using Verdict = HeldMessageVerdict;
  pin_row(kPeer, key_);
  hold(key_, 'a');
  hold(key_text(filled_key(0x02)), 'x');  // another sender
  hold(key_, 'b');
  hold(key_, 'y', kAccount + 1);          // the same key held for another account
  hold(key_text(filled_key(0x03)), 'c');  // the peer, after a key change
  hold(std::string(kUnknownSenderKey), 'u');
  hold(key_, 'd');
  std::vector<uint8_t> offered;
  std::vector<std::vector<uint8_t>> held_while_offered;
  ReplayDouble replay;
  replay.answer = [&](MessengerServiceState&, std::vector<uint8_t> payload, int64_t peer) {
    EXPECT_EQ(peer, kPeer);
    offered.push_back(payload.at(0));
    held_while_offered.push_back(held());
    switch (payload.at(0)) {
      case 'x': return Verdict::other_sender;
      case 'b': return Verdict::held;
      default: return Verdict::taken;
    }
  };
  ASSERT_TRUE(save_verified_safety_code(s(), kPeer, require_trusted_peer(s(), kPeer).value(), &replay));
  EXPECT_EQ(offered, (std::vector<uint8_t>{'a', 'x', 'b', 'c', 'd'}));
  ASSERT_EQ(held_while_offered.size(), 5u);
  EXPECT_EQ(held_while_offered[0], (std::vector<uint8_t>{'a', 'x', 'b', 'y', 'c', 'u', 'd'}));
  EXPECT_EQ(held_while_offered[3], (std::vector<uint8_t>{'x', 'b', 'y', 'c', 'u', 'd'}));
  EXPECT_EQ(held(), (std::vector<uint8_t>{'x', 'b', 'y', 'u'}));

  // A removal that fails ends the release: the message handed on stays held
  // (handed again next time), the later ones are not handed on.
  hold(key_, 'e');
  exec("CREATE TRIGGER no_delete BEFORE DELETE ON secure_quarantine BEGIN SELECT RAISE(ABORT,'kept'); END");
  offered.clear();
  auto verified = save_verified_safety_code(s(), kPeer, require_trusted_peer(s(), kPeer).value(), &replay);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_TRUE(verified->verified);
  EXPECT_EQ(offered, (std::vector<uint8_t>{'x', 'b', 'e'}));
  EXPECT_EQ(held(), (std::vector<uint8_t>{'x', 'b', 'y', 'u', 'e'}));
}

TEST_F(PeerTrust, GroupMemberVerification) {
  auto member = [&](int64_t peer, const std::string& key, int64_t active) {
    exec("INSERT INTO local_group_members VALUES(?,?,?,'Member',?,'member',?,?)",
         {kAccount, kGroup, peer, key, active, std::string(kOld)});
  };
  member(kPeer, key_, 1);
  member(43, key_text(filled_key(0x05)), 0);
  member(44, key_text(filled_key(0x06)), 1);
  pin_row(44, key_text(filled_key(0x07)));  // pinned with another key

  // One's own id is refused before the database: even an unopenable one.
  lumerk::testing::TempDir elsewhere;
  MessengerServiceState unopenable((elsewhere.path() / "missing" / "secure-history.sqlite3").string());
  unopenable.context.set(s().context.get());
  EXPECT_EQ(verify_group_member(unopenable, kGroup, kAccount, nullptr).error(),
            "Your own identity does not need peer verification.");
  EXPECT_TRUE(starts_with(verify_group_member(unopenable, kGroup, kPeer, nullptr).error(),
                          "Could not open encrypted local message database: "));

  const struct {
    const char* name;
    int64_t group, peer;
    std::string text;
  } refusals[] = {
      {"no such member", kGroup, 45, "That user is not a member of this local group."},
      {"another group", kGroup + 1, kPeer, "That user is not a member of this local group."},
      {"inactive", kGroup, 43, "That user is no longer an active member of this group."},
      {"pinned with another key", kGroup, 44,
       "SECURITY ALERT: Member's encryption identity changed. Sending is blocked. Compare safety codes in person or "
       "through another trusted channel before changing any trusted identity."},
  };
  const std::string before = peer_row(44);
  for (const auto& r : refusals) {
    auto refused = verify_group_member(s(), r.group, r.peer, nullptr);
    ASSERT_FALSE(refused) << r.name;
    EXPECT_EQ(refused.error(), r.text) << r.name;
  }
  EXPECT_EQ(peer_row(44), before);
  EXPECT_EQ(peer_row(43), "<none>");

  // An active member not pinned yet: pinned under the listed name, verified.
  auto verified = verify_group_member(s(), kGroup, kPeer, nullptr);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_TRUE(verified->verified);
  EXPECT_EQ(verified->username, "Member");
  EXPECT_EQ(column("verified", kPeer), "1");
  EXPECT_EQ(column("public_key", kPeer), key_);

  exec("DROP TABLE local_group_members");
  EXPECT_TRUE(starts_with(verify_group_member(s(), kGroup, kPeer, nullptr).error(),
                          "Could not read local group member security state: "));
  s().context.set(std::nullopt);
  EXPECT_EQ(verify_group_member(s(), kGroup, kPeer, nullptr).error(),
            "Secure messaging is not initialized for this account.");
}

}  // namespace
}  // namespace messenger::trust_testing
