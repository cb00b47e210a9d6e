// Pinning peers' keys on real history files: the three outcomes of the
// pinned-row decision with every column checked, canonical key texts, the
// refusals before the database (in their order), the security view's golden
// text and its safety code against the reference values, and two threads
// racing to pin one unknown peer.
#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <nlohmann/json.hpp>
#include <thread>

#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/trust/peer_security.h"
#include "src/secure_service/trust/safety_code.h"
#include "src/secure_service/trust/tests/trust_test_support.h"

namespace messenger::trust_testing {
namespace {

constexpr std::string_view kPinFailed = "Could not pin peer encryption identity: ";

using PeerPinning = TrustStore;

TEST_F(PeerPinning, FirstPinThenRepeatsThenAChangedKey) {
  const std::string key = key_text(filled_key(0x02));
  // First sight: a row with verified 0 and both times one value.
  auto first = pin_peer_key(s(), kPeer, "Bob", key);
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->verified);
  EXPECT_EQ(first->username, "Bob");
  EXPECT_EQ(first->peer_user_id, kPeer);
  EXPECT_EQ(column("verified", kPeer), "0");
  EXPECT_EQ(column("public_key", kPeer), key);
  EXPECT_EQ(column("first_seen_at", kPeer), column("updated_at", kPeer));
  EXPECT_EQ(column("first_seen_at", kPeer).size(), 20u);

  // The same key under a new name, once verified: the name and updated_at
  // change, first_seen_at and verified stay, the answer is verified.
  exec("UPDATE secure_peers SET verified=1,first_seen_at=?,updated_at=? WHERE peer_user_id=?",
       {std::string(kOld), std::string(kOld), kPeer});
  auto renamed = pin_peer_key(s(), kPeer, "Bobby", key);
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_TRUE(renamed->verified);
  EXPECT_EQ(renamed->username, "Bobby");
  EXPECT_EQ(column("username", kPeer), "Bobby");
  EXPECT_EQ(column("verified", kPeer), "1");
  EXPECT_EQ(column("first_seen_at", kPeer), kOld);
  EXPECT_GT(column("updated_at", kPeer), std::string(kOld));
  EXPECT_EQ(renamed->safety_code, first->safety_code);
  EXPECT_EQ(renamed->fingerprint, first->fingerprint);

  // White space around the text decodes to the canonical key, which matches.
  for (const std::string& padded : {"  " + key, key + "\n", "\t" + key + " \r\n"}) {
    auto again = pin_peer_key(s(), kPeer, "Bobby", padded);
    ASSERT_TRUE(again) << again.error() << " for " << padded;
    EXPECT_EQ(column("public_key", kPeer), key);
  }

  // Another key: the alert naming the given name, the verified row as it was.
  const std::string before = peer_row(kPeer);
  auto changed = pin_peer_key(s(), kPeer, "Mallory", key_text(filled_key(0x03)));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(),
            "SECURITY ALERT: Mallory's encryption identity changed. Sending is blocked. Compare safety codes in "
            "person or through another trusted channel before changing any trusted identity.");
  EXPECT_EQ(peer_row(kPeer), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM secure_peers"), 1);
}

TEST_F(PeerPinning, OnlyTheCanonicalStoredTextMatches) {
  const std::string key = key_text(filled_key(0x02));
  // A row restored with blanks around its key, and one unverified row with
  // another key: both refuse, unchanged.
  exec("INSERT INTO secure_peers VALUES(?,?,'Bob',?,0,?,?)",
       {kAccount, kPeer, " " + key + "\n", std::string(kOld), std::string(kOld)});
  exec("INSERT INTO secure_peers VALUES(?,43,'Carl',?,0,?,?)",
       {kAccount, key_text(filled_key(0x05)), std::string(kOld), std::string(kOld)});
  for (int64_t peer : {kPeer, int64_t{43}}) {
    const std::string before = peer_row(peer);
    auto pinned = pin_peer_key(s(), peer, "Bob", key);
    ASSERT_FALSE(pinned);
    EXPECT_TRUE(starts_with(pinned.error(), "SECURITY ALERT: Bob's encryption identity changed.")) << pinned.error();
    EXPECT_EQ(peer_row(peer), before);
  }
  // Another account's pin of the same peer is its own.
  exec("INSERT INTO secure_peers VALUES(8,44,'Dan',?,1,?,?)",
       {key_text(filled_key(0x06)), std::string(kOld), std::string(kOld)});
  auto own = pin_peer_key(s(), 44, "Dan", key);
  ASSERT_TRUE(own) << own.error();
  EXPECT_FALSE(own->verified);
  EXPECT_EQ(peer_row(44, 8),
            "Dan|'" + key_text(filled_key(0x06)) + "'|1|" + std::string(kOld) + "|" + std::string(kOld));
}

TEST(PeerPinningRefusals, InTheirOrderBeforeTheDatabase) {
  lumerk::testing::TempDir dir;
  // A path whose folder does not exist: any step that opens the file fails.
  MessengerServiceState unopenable((dir.path() / "missing" / "secure-history.sqlite3").string());
  const std::string good = key_text(filled_key(0x02));
  SecureContext no_keys = signed_in_context(kAccount, filled_key(1));
  no_keys.identity_keypair.reset();
  SecureContext with_reason = no_keys;
  with_reason.key_unavailable_reason = "Could not read the identity key: vault locked";
  const std::vector<uint8_t> b31(31, 9), b33(33, 9);
  const struct {
    const char* name;
    std::optional<SecureContext> context;
    std::string key;
    std::string text;
  } cases[] = {
      {"nobody signed in", std::nullopt, good, "Secure messaging is not initialized for this account."},
      {"no key pair, no reason", no_keys, good, "Secure identity is not available on this device."},
      {"no key pair, recorded reason", with_reason, good, "Could not read the identity key: vault locked"},
      {"31 bytes", signed_in_context(kAccount, filled_key(1)), encode_base64(b31),
       "Secure public key must be exactly 32 bytes."},
      {"33 bytes", signed_in_context(kAccount, filled_key(1)), encode_base64(b33),
       "Secure public key must be exactly 32 bytes."},
      {"not base64", signed_in_context(kAccount, filled_key(1)), "not a key!", "Secure public key is invalid."},
      {"unpadded", signed_in_context(kAccount, filled_key(1)), good.substr(0, 43), "Secure public key is invalid."},
      {"empty", signed_in_context(kAccount, filled_key(1)), "", "Secure public key must be exactly 32 bytes."},
  };
  for (const auto& c : cases) {
    unopenable.context.set(c.context);
    auto pinned = pin_peer_key(unopenable, kPeer, "Bob", c.key);
    ASSERT_FALSE(pinned) << c.name;
    EXPECT_EQ(pinned.error(), c.text) << c.name;
  }
  // A good key reaches the database, whose failure is the answer.
  unopenable.context.set(signed_in_context(kAccount, filled_key(1)));
  auto opened = pin_peer_key(unopenable, kPeer, "Bob", good);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(starts_with(opened.error(), "Could not open encrypted local message database: ")) << opened.error();
}

TEST_F(PeerPinning, DatabaseFailuresNameTheirStep) {
  const std::string key = key_text(filled_key(0x02));
  // Triggers that refuse the writes: the insert and the refresh fail with
  // their own prefixes and leave the table as it was.
  exec("CREATE TRIGGER no_insert BEFORE INSERT ON secure_peers BEGIN SELECT RAISE(ABORT,'insert refused'); END");
  auto inserted = pin_peer_key(s(), kPeer, "Bob", key);
  ASSERT_FALSE(inserted);
  EXPECT_TRUE(starts_with(inserted.error(), std::string(kPinFailed) + "insert refused")) << inserted.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM secure_peers"), 0);
  exec("DROP TRIGGER no_insert");
  ASSERT_TRUE(pin_peer_key(s(), kPeer, "Bob", key));
  exec("CREATE TRIGGER no_update BEFORE UPDATE ON secure_peers BEGIN SELECT RAISE(ABORT,'update refused'); END");
  const std::string before = peer_row(kPeer);
  auto refreshed = pin_peer_key(s(), kPeer, "Bobby", key);
  ASSERT_FALSE(refreshed);
  EXPECT_TRUE(starts_with(refreshed.error(), "Could not update peer security state: update refused"))
      << refreshed.error();
  EXPECT_EQ(peer_row(kPeer), before);
  // A table that cannot be read.
  exec("DROP TABLE secure_peers");
  auto unread = pin_peer_key(s(), kPeer, "Bob", key);
  ASSERT_FALSE(unread);
  EXPECT_TRUE(starts_with(unread.error(), "Could not read peer security state: ")) << unread.error();
}

TEST_F(PeerPinning, SecurityViewAgainstTheReferenceValues) {
  std::ifstream in(lumerk::testing::vectors_file("messenger-crypto.json"));
  ASSERT_TRUE(in);
  const auto v = nlohmann::json::parse(in);
  const auto& row = v["safety_codes"].at(1);
  const crypto::Key a = key_of_hex(row["a_hex"]), b = key_of_hex(row["b_hex"]);
  // Own key A pins B; an account whose own key is B pins A: one code.
  s().context.set(signed_in_context(kAccount, a));
  auto from_a = pin_peer_key(s(), kPeer, "Bob", key_text(b));
  ASSERT_TRUE(from_a) << from_a.error();
  s().context.set(signed_in_context(kAccount + 1, b));
  auto from_b = pin_peer_key(s(), kAccount, "Olga", key_text(a));
  ASSERT_TRUE(from_b) << from_b.error();
  EXPECT_EQ(from_a->safety_code, row["code"].get<std::string>());
  EXPECT_EQ(from_b->safety_code, from_a->safety_code);
  EXPECT_EQ(from_a->safety_code.size(), 49u);
  EXPECT_EQ(from_a->fingerprint, format_key_fingerprint(b));
  EXPECT_EQ(from_a->fingerprint.size(), 24u);
  EXPECT_EQ(from_b->fingerprint, format_key_fingerprint(a));
  const auto& fp = v["fingerprints"].at(0);
  EXPECT_EQ(format_key_fingerprint(key_of_hex(fp["public_hex"])), fp["fingerprint"].get<std::string>());

  // The page's object, in declared order; texts escaped.
  EXPECT_EQ(peer_security_json(*from_a), R"({"peerId":42,"username":"Bob","verified":false,"safetyCode":")" +
                                             from_a->safety_code + R"(","fingerprint":")" + from_a->fingerprint +
                                             R"("})");
  const PeerSecurity odd{"Zoë \"Z\"\n", "808E-EDE7-C711-D68D-36BC-82D7-D3F5-BCB9-2D4E-54B3", "6668-7AAD-F862-BD77-6C8F",
                         -9007199254740991, true};
  EXPECT_EQ(peer_security_json(odd),
            "{\"peerId\":-9007199254740991,\"username\":\"Zoë \\\"Z\\\"\\n\",\"verified\":true,"
            "\"safetyCode\":\"808E-EDE7-C711-D68D-36BC-82D7-D3F5-BCB9-2D4E-54B3\","
            "\"fingerprint\":\"6668-7AAD-F862-BD77-6C8F\"}");
}

// Two threads pin one unknown peer at once, many times over: one row with
// the canonical key; each answer is the view or the pin's own failure.
TEST_F(PeerPinning, TwoThreadsPinOneUnknownPeer) {
  const std::string key = key_text(filled_key(0x02));
  int successes = 0;
  for (int64_t peer = 100; peer < 130; ++peer) {
    std::latch start(2);
    lumerk::Result<PeerSecurity, std::string> answers[2] = {lumerk::err(std::string()), lumerk::err(std::string())};
    auto pin = [&](int k, std::string text) {
      start.arrive_and_wait();
      answers[k] = pin_peer_key(s(), peer, "Bob", text);
    };
    std::thread one(pin, 0, key);
    std::thread two(pin, 1, " " + key + "\n");
    one.join();
    two.join();
    for (const auto& answer : answers) {
      if (answer) {
        ++successes;
        EXPECT_FALSE(answer->verified);
      } else {
        EXPECT_TRUE(starts_with(answer.error(), kPinFailed)) << answer.error();
      }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM secure_peers WHERE peer_user_id=?", {peer}), 1);
    EXPECT_EQ(column("public_key", peer), key);
  }
  EXPECT_GE(successes, 30);
}

}  // namespace
}  // namespace messenger::trust_testing
