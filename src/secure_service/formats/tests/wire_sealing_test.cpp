// Sealing events into wire envelopes and the receiving checks, against the
// shared reference values, with one row per refusal text.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "lumerk_tools/testing/test_support.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/wire_sealing.h"
#include "src/secure_service/testing/crypto_vectors.h"

namespace messenger {
namespace wire_sealing_test {

using messenger::test_vectors::fixed_from_hex;
using messenger::test_vectors::from_hex;
using messenger::test_vectors::messenger_crypto_vectors;

using crypto::Bytes;
using crypto::Key;
using crypto::Nonce;

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

SecureContext context_of(const Key& secret, int64_t user_id) {
  SecureContext c;
  c.username = "user";
  c.user_id = user_id;
  c.identity_keypair = IdentityKeyPair{crypto::SecretKey(secret), crypto::x25519_public_key(secret)};
  return c;
}

Nonce fixed_nonce() {
  Nonce n{};
  for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<uint8_t>(i * 7 + 1);
  return n;
}

SecureEvent event_from(int64_t sender, int64_t target) {
  SecureEvent e;
  e.v = 1;
  e.kind = "message";
  e.wire_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  e.sender_user_id = sender;
  e.sender_username = "Alice";
  e.conversation_type = "dm";
  e.target_id = target;
  e.created_at = "2026-03-09T07:05:00Z";
  e.body = "hello";
  return e;
}

class WireSealing : public ::testing::Test {
 protected:
  void SetUp() override {
    v = messenger_crypto_vectors();
    for (const auto& id : v["identity_keys"]) ids[id["label"]] = fixed_from_hex<32>(id["secret_hex"]);
    alice = context_of(ids.at("alice"), 11);
    bob = context_of(ids.at("bob"), 22);
  }
  Key bob_public() const { return bob.identity_keypair->public_key; }
  // An envelope text from its four members as given.
  static std::string envelope_text(std::string_view key, std::string_view nonce, std::string_view ct, int ver = 1) {
    return "{\"v\":" + std::to_string(ver) + ",\"senderPublicKey\":\"" + std::string(key) + "\",\"nonce\":\"" +
           std::string(nonce) + "\",\"ciphertext\":\"" + std::string(ct) + "\"}";
  }
  // The Base64 of `plaintext` sealed from alice to bob under the fixed nonce.
  std::string sealed_b64(std::string_view plaintext) const {
    auto box = crypto::x25519_shared_secret(ids.at("alice"), bob_public());
    return encode_base64(crypto::aead_seal(box->bytes, fixed_nonce(), bytes_of(plaintext)));
  }
  std::string alice_key() const { return encode_base64(alice.identity_keypair->public_key); }
  std::string nonce_b64() const { return encode_base64(fixed_nonce()); }

  nlohmann::json v;
  std::map<std::string, Key> ids;
  SecureContext alice, bob;
};

TEST_F(WireSealing, CiphertextMatchesReferenceBoxAndRoundTrips) {
  ASSERT_FALSE(v["secretbox"].empty());
  for (const auto& s : v["secretbox"]) {
    const Bytes plain = from_hex(s["plaintext_hex"]);
    auto text = seal_wire_plaintext(*alice.identity_keypair, bob_public(), fixed_from_hex<24>(s["nonce_hex"]), plain);
    ASSERT_TRUE(text) << text.error();
    auto envelope = parse_wire_envelope(bytes_of(*text));
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->v, 1);
    EXPECT_EQ(envelope->sender_public_key, alice_key());
    EXPECT_EQ(envelope->nonce, encode_base64(fixed_from_hex<24>(s["nonce_hex"])));
    EXPECT_EQ(decode_base64(envelope->ciphertext).value(), from_hex(s["sealed_hex"]));
  }

  const SecureEvent event = event_from(11, 22);
  auto text = encode_wire_envelope(alice, bob_public(), event, fixed_nonce);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->rfind("{\"v\":1,\"senderPublicKey\":", 0), 0u);
  auto opened = open_wire_envelope(bob, bytes_of(*text));
  ASSERT_TRUE(opened) << opened.error().reason;
  EXPECT_EQ(opened->event, event);
  EXPECT_EQ(opened->sender_key, alice_key());
  const std::string event_text = serialize_secure_event(event).value();
  EXPECT_EQ(opened->plaintext_sha256, crypto::sha256_hex(bytes_of(event_text)));
  EXPECT_EQ(opened->payload_sha256, crypto::sha256_hex(bytes_of(*text)));

  // Fresh nonces by default: two seals of one event differ.
  EXPECT_NE(encode_wire_envelope(alice, bob_public(), event).value(),
            encode_wire_envelope(alice, bob_public(), event).value());
}

TEST_F(WireSealing, SealingRefusals) {
  SecureContext keyless = alice;
  keyless.identity_keypair.reset();
  EXPECT_EQ(encode_wire_envelope(keyless, bob_public(), event_from(11, 22)).error(),
            "Secure identity is not available on this device.");
  keyless.key_unavailable_reason = "The identity key could not be read.";
  EXPECT_EQ(encode_wire_envelope(keyless, bob_public(), event_from(11, 22)).error(),
            "The identity key could not be read.");
  SecureEvent bad_text = event_from(11, 22);
  bad_text.body = "\xFF";
  EXPECT_EQ(
      encode_wire_envelope(alice, bob_public(), bad_text).error().rfind("Could not encode encrypted message: ", 0), 0u);
  EXPECT_EQ(encode_wire_envelope(alice, Key{}, event_from(11, 22)).error(), "Could not encrypt message.");
}

TEST_F(WireSealing, SizeLimitAtTheLargestEventText) {
  SecureEvent event = event_from(11, 22);
  event.body.clear();
  const std::size_t bare = serialize_secure_event(event).value().size();
  for (const auto& [event_size, envelope_size, ok] : {std::tuple{kMaxEventTextBytes, std::size_t{32767}, true},
                                                      std::tuple{kMaxEventTextBytes + 1, std::size_t{32771}, false}}) {
    event.body.assign(event_size - bare, 'x');
    ASSERT_EQ(serialize_secure_event(event).value().size(), event_size);
    auto box = crypto::x25519_shared_secret(ids.at("alice"), bob_public());
    const std::string framed =
        envelope_text(alice_key(), nonce_b64(), sealed_b64(serialize_secure_event(event).value()));
    EXPECT_EQ(framed.size(), envelope_size);
    auto text = encode_wire_envelope(alice, bob_public(), event, fixed_nonce);
    if (ok) {
      ASSERT_TRUE(text) << text.error();
      EXPECT_EQ(*text, framed);
      EXPECT_TRUE(open_wire_envelope(bob, bytes_of(*text)));
    } else {
      EXPECT_EQ(text.error(), "Encrypted message is too large for a Lumerk AppMessage.");
    }
  }
}

TEST_F(WireSealing, ReceivingStepsInOrder) {
  const std::string good_event = serialize_secure_event(event_from(11, 22)).value();
  const std::string ct = sealed_b64(good_event);
  std::string flipped = ct;
  {
    Bytes raw = decode_base64(ct).value();
    raw[20] ^= 0x01;
    flipped = encode_base64(raw);
  }
  SecureEvent v2 = event_from(11, 22);
  v2.v = 2;
  SecureEvent own = event_from(22, 22);
  SecureEvent blank = event_from(11, 22);
  blank.sender_username = " \t\xC2\xA0";
  const std::string key31 = encode_base64(Bytes(31, 9));
  const std::string low_order = encode_base64(Key{});
  const std::string n = nonce_b64();

  struct Row {
    const char* name;
    std::string payload;
    const char* reason;  // nullptr: opens
    bool with_sender_key;
  };
  const std::vector<Row> rows = {
      {"not json", "hello", "Incoming Lumerk payload is not a Tarnwick secure message.", false},
      {"second document", envelope_text(alice_key(), n, ct) + "{}",
       "Incoming Lumerk payload is not a Tarnwick secure message.", false},
      {"trailing line feed", envelope_text(alice_key(), n, ct) + "\n", nullptr, true},
      {"version 2", envelope_text(alice_key(), n, ct, 2),
       "Incoming secure message uses an unsupported protocol version.", false},
      {"key not base64", envelope_text("not a key", n, ct), "Secure public key is invalid.", false},
      {"key of 31 bytes", envelope_text(key31, n, ct), "Secure public key must be exactly 32 bytes.", false},
      {"key with spaces", envelope_text("  " + alice_key() + " ", n, ct), nullptr, true},
      {"nonce not base64", envelope_text(alice_key(), "***", ct), "Incoming secure message nonce is invalid.", true},
      {"nonce trailing space", envelope_text(alice_key(), n + " ", ct), "Incoming secure message nonce is invalid.",
       true},
      {"nonce 23 bytes", envelope_text(alice_key(), encode_base64(Bytes(23, 1)), ct),
       "Incoming secure message nonce has the wrong size.", true},
      {"nonce 25 bytes", envelope_text(alice_key(), encode_base64(Bytes(25, 1)), ct),
       "Incoming secure message nonce has the wrong size.", true},
      {"ciphertext not base64", envelope_text(alice_key(), n, ct + " "),
       "Incoming secure message ciphertext is invalid.", true},
      {"ciphertext 15 bytes", envelope_text(alice_key(), n, encode_base64(Bytes(15, 3))),
       "Incoming secure message authentication failed.", true},
      {"one bit changed", envelope_text(alice_key(), n, flipped), "Incoming secure message authentication failed.",
       true},
      {"low-order sender key", envelope_text(low_order, n, ct), "Incoming secure message authentication failed.", true},
      {"plaintext not an event", envelope_text(alice_key(), n, sealed_b64("hello")),
       "Incoming encrypted message contained invalid data.", true},
      {"event version 2", envelope_text(alice_key(), n, sealed_b64(serialize_secure_event(v2).value())),
       "Incoming secure event version is unsupported.", true},
      {"own sender id", envelope_text(alice_key(), n, sealed_b64(serialize_secure_event(own).value())),
       "Invalid sender metadata.", true},
      {"blank sender name", envelope_text(alice_key(), n, sealed_b64(serialize_secure_event(blank).value())),
       "Invalid sender metadata.", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto opened = open_wire_envelope(bob, bytes_of(row.payload));
    if (!row.reason) {
      ASSERT_TRUE(opened) << opened.error().reason;
      EXPECT_EQ(opened->sender_key, alice_key());
      EXPECT_EQ(opened->payload_sha256, crypto::sha256_hex(bytes_of(row.payload)));
      EXPECT_EQ(opened->plaintext_sha256, crypto::sha256_hex(bytes_of(good_event)));
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().reason, row.reason);
    EXPECT_EQ(opened.error().sender_key.has_value(), row.with_sender_key);
  }

  SecureContext keyless = bob;
  keyless.identity_keypair.reset();
  auto opened = open_wire_envelope(keyless, bytes_of(envelope_text(alice_key(), n, ct)));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().reason, "Secure identity is not available on this device.");
  EXPECT_FALSE(opened.error().sender_key);
}

}  // namespace wire_sealing_test
}  // namespace messenger
