// The transport proof on one device with a real history file: each refusal
// before any network work (the metrics, the waiting table and the trust
// tables unchanged), the digest of a challenge event, and the table of
// answers the incoming side accepts into a waiting proof or ignores, also
// as they arrive through the incoming dispatcher.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lumerk_tools/runtime.h"
#include "src/lumerk_service/network_service.h"
#include "src/secure_service/contacts/tests/contacts_test_support.h"
#include "src/secure_service/formats/event_skeleton.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/formats/wire_sealing.h"
#include "src/secure_service/inbox/incoming_dispatcher.h"
#include "src/secure_service/trust/secure_proof.h"

namespace messenger::trust_testing::secure_proof_tests {
namespace {

using Bytes = std::vector<uint8_t>;

class SecureProof : public BuddyTables {
 protected:
  lumerk::Result<std::string, std::string> run_proof(int64_t peer) {
    return runtime_.block_on(desktop_run_secure_proof(state_, network_, peer));
  }
  void cache_pointer(int64_t peer) {
    exec("INSERT INTO secure_peer_rendezvous VALUES(?,?,'device-9','Laptop','LMK0:record','',NULL,?,?)",
         {kAccount, peer, std::string(kOld), std::string(kOld)});
  }

  NetworkService network_ = make_network_service(nullptr, nullptr, nullptr);
  lumerk::Runtime runtime_{2, 2};
};

TEST_F(SecureProof, RefusalsComeBeforeAnyNetworkWork) {
  const SecureContext signed_in = s().context.get().value();
  const std::string peer_key = key_text(filled_key(0x44));
  struct Case {
    const char* name;
    std::function<void()> setup;
    int64_t peer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no identity", [&] { s().context.set(std::nullopt); }, kPeer,
       "Secure messaging is not initialized for this account."},
      {"no key pair",
       [&] {
         SecureContext keyless = signed_in;
         keyless.identity_keypair.reset();
         s().context.set(keyless);
       },
       kPeer, "Secure identity is not available on this device."},
      {"the key pair's recorded reason",
       [&] {
         SecureContext keyless = signed_in;
         keyless.identity_keypair.reset();
         keyless.key_unavailable_reason = "The identity key is locked.";
         s().context.set(keyless);
       },
       kPeer, "The identity key is locked."},
      {"no pin", [] {}, kPeer, std::string(kProofPeerNotImported)},
      {"a pinned key that does not read", [&] { pin(kPeer + 1, "not a key"); }, kPeer + 1,
       "Secure public key is invalid."},
      {"no cached pointer", [&] { pin(kPeer, peer_key); }, kPeer, std::string(kProofNoCachedPointer)},
      {"no private route of this device", [&] { cache_pointer(kPeer); }, kPeer, std::string(kProofNoPrivateRoute)},
  };
  const NetworkMetrics metrics = network_.network_metrics_snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s().context.set(signed_in);
    c.setup();
    const std::string tables = this->tables();
    auto refused = run_proof(c.peer);
    ASSERT_FALSE(refused) << *refused;
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_EQ(network_.network_metrics_snapshot(), metrics);
    EXPECT_TRUE(s().pending_proofs.get().empty());
    EXPECT_EQ(this->tables(), tables);
  }
  EXPECT_EQ(s().proofs_passed.load(), 0u);
}

TEST_F(SecureProof, TheChallengeDigestIsOfTheSealedText) {
  SecureEvent e = new_event_skeleton(kAccount, "Olga", event_kind::kProofChallenge, kConversationDm, kPeer);
  e.body = "a:b";
  const std::string text = serialize_secure_event(e).value();
  auto digest = proof_event_sha256(e);
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(*digest, crypto::sha256_hex(Bytes(text.begin(), text.end())));
  EXPECT_EQ(digest->size(), 64u);
  e.body = "\xff";
  auto bad = proof_event_sha256(e);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(starts_with(bad.error(), "Could not encode secure proof event: ")) << bad.error();
}

PendingProof waiting(int64_t peer) {
  PendingProof p;
  p.challenge = "challenge-text";
  p.tx_ciphertext_sha256 = std::string(64, 'c');
  p.tx_plaintext_sha256 = std::string(64, 'p');
  p.peer_user_id = peer;
  return p;
}

SecureEvent answer(std::string proof_for, std::string body = "challenge-text") {
  SecureEvent e = new_event_skeleton(kPeer, "Bob", event_kind::kProofResponse, kConversationDm, kAccount);
  e.proof_for = std::move(proof_for);
  e.body = std::move(body);
  e.proof_payload_hash = std::string(64, '1');
  e.proof_plaintext_hash = std::string(64, '2');
  return e;
}

TEST_F(SecureProof, OnlyTheWaitingProofsOwnAnswerIsAccepted) {
  struct Case {
    const char* name;
    SecureEvent event;
    int64_t sender;
  };
  SecureEvent in_group = answer("proof-1");
  in_group.conversation_type = "group";
  SecureEvent challenge = answer("proof-1");
  challenge.kind = "proof_challenge";
  const std::vector<Case> ignored = {
      {"another body", answer("proof-1", "other text"), kPeer},
      {"another sender", answer("proof-1"), kPeer + 1},
      {"an unknown id", answer("proof-2"), kPeer},
      {"a group event", in_group, kPeer},
      {"an empty proofFor", answer(""), kPeer},
      {"another kind", challenge, kPeer},
  };
  s().pending_proofs.set({{"proof-1", waiting(kPeer)}});
  const auto before = s().pending_proofs.get();
  for (const Case& c : ignored) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(accept_proof_response(s(), c.sender, c.event));
    EXPECT_EQ(s().pending_proofs.get(), before);
  }

  EXPECT_TRUE(accept_proof_response(s(), kPeer, answer("proof-1")));
  PendingProof accepted = s().pending_proofs.get().at("proof-1");
  ASSERT_TRUE(accepted.response_at);
  EXPECT_TRUE(parse_rfc3339(*accepted.response_at)) << *accepted.response_at;
  EXPECT_EQ(accepted.peer_ciphertext_sha256, std::string(64, '1'));
  EXPECT_EQ(accepted.peer_plaintext_sha256, std::string(64, '2'));
  EXPECT_EQ(accepted.challenge, "challenge-text");
  EXPECT_EQ(accepted.tx_ciphertext_sha256, std::string(64, 'c'));

  // A later answer overwrites the three fields.
  SecureEvent later = answer("proof-1");
  later.proof_payload_hash = "x";
  later.proof_plaintext_hash = "";
  EXPECT_TRUE(accept_proof_response(s(), kPeer, later));
  accepted = s().pending_proofs.get().at("proof-1");
  EXPECT_EQ(accepted.peer_ciphertext_sha256, "x");
  EXPECT_EQ(accepted.peer_plaintext_sha256, "");
}

// The dispatcher's default service is the acceptance: a buddy's sealed
// answer fills the waiting entry; one in a group conversation does not.
TEST_F(SecureProof, TheDispatcherHandsAnswersToTheWaitingProof) {
  const auto keys = [](uint8_t fill) {
    IdentityKeyPair k;
    k.secret_key = crypto::SecretKey(filled_key(fill));
    k.public_key = crypto::x25519_public_key(filled_key(fill));
    return k;
  };
  SecureContext own = s().context.get().value();
  own.identity_keypair = keys(0x33);
  s().context.set(own);
  SecureContext peer;
  peer.user_id = kPeer;
  peer.username = "Bob";
  peer.identity_keypair = keys(0x44);
  const std::string peer_key = key_text(peer.identity_keypair->public_key);
  pin(kPeer, peer_key);
  buddy(kPeer, "Bob", peer_key);
  const auto seal = [&](const SecureEvent& e) {
    auto text = encode_wire_envelope(peer, own.identity_keypair->public_key, e);
    EXPECT_TRUE(text) << text.error();
    return text ? Bytes(text->begin(), text->end()) : Bytes{};
  };
  s().pending_proofs.set({{"proof-1", waiting(kPeer)}});
  SecureEvent in_group = answer("proof-1");
  in_group.conversation_type = "group";
  EXPECT_EQ(dispatch_incoming_app_message(s(), seal(in_group)).index(), 0u);
  EXPECT_FALSE(s().pending_proofs.get().at("proof-1").response_at);
  EXPECT_EQ(dispatch_incoming_app_message(s(), seal(answer("proof-1"))).index(), 0u);
  EXPECT_TRUE(s().pending_proofs.get().at("proof-1").response_at);
  EXPECT_EQ(count("SELECT COUNT(*) FROM secure_messages"), 0);
}

}  // namespace
}  // namespace messenger::trust_testing::secure_proof_tests
