// Device pairing: the four records' forms, the code, the request checks,
// sealing and one row per sentence on the receiving side.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/pairing/pairing.h"

namespace messenger {
namespace pairing_test {

using crypto::Key;

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

Key key_with(uint8_t fill) {
  Key k{};
  k.fill(fill);
  return k;
}
IdentityKeyPair key_pair(uint8_t fill) {
  return IdentityKeyPair{crypto::SecretKey(key_with(fill)), crypto::x25519_public_key(key_with(fill))};
}
crypto::Nonce fixed_nonce() {
  crypto::Nonce n{};
  n.fill(3);
  return n;
}

constexpr int64_t kNow = 1773039900;  // 2026-03-09T07:05:00Z
UtcInstant at(int64_t s) { return UtcInstant{s, 0}; }

// A state as a pairing sends it: no storage key, no history, one row in
// each other list.
PortableIdentityState state_with_secret(std::string identity_secret, std::string username = "Alice") {
  PortableIdentityState s;
  s.v = 1;
  s.user_id = 41;
  s.username = std::move(username);
  s.status = "online";
  s.settings_json = R"({"theme":"dark"})";
  s.fingerprint = "0A1B-2C3D-4E5F-6071-8293";
  s.identity_secret = std::move(identity_secret);
  s.identity_directory_record_key = "LMK0:u6m2CrrsdjaI5eq_Mk3Y4xJzEUL8wJp3bOgbHn5xfPs";
  s.identity_directory_owner_keypair = "LMK0:u6m2CrrsdjaI5eq_Mk3Y4xJzEUL8wJp3bOgbHn5xfPs:c2VjcmV0";
  s.contacts = {{7, "Bo", "MzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzM=", 0, 0, "", "Buddies", "2026-03-01T10:00:00Z",
                 "2026-03-01T10:00:00Z"}};
  s.contact_requests = {{8, "incoming", "0f8fad5b-d9cb-469f-a165-70867728950e", "Cy", "k", "", "pending",
                         "2026-03-02T10:00:00Z", "2026-03-02T10:00:00Z", std::nullopt, std::nullopt, std::nullopt}};
  s.blocked_identities = {{9, "Dee", "k", "2026-03-03T10:00:00Z", "2026-03-03T10:00:00Z"}};
  s.peers = {{7, "Bo", "k", 1, "2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z"}};
  s.peer_rendezvous = {{7, "dev", "Desk", "LMK0:A0b1C2d3E4f5G6h7I8j9K0l1M2n3O4p5Q6r7S8t9U0v", "1.0.9", std::nullopt,
                        "2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z"}};
  s.peer_identity_records = {{7, "LMK0:b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8S9t0U1v2W", "2026-03-01T10:00:00Z"}};
  s.groups = {{5, "Club", 41, "owner", "LMK0:c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R8s9T0u1V2w3X", 2, 0, 0, 0,
               "2026-03-01T12:00:00Z", "2026-03-01T12:00:00Z", std::nullopt}};
  s.group_members = {{5, 41, "Alice", "k", "owner", 1, "2026-03-01T12:00:00Z"}};
  s.group_credentials = {{5, "LMK0:c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R8s9T0u1V2w3X", "LMK0:pair"}};
  return s;
}

PortableIdentityState state_of(const IdentityKeyPair& keys, std::string username = "Alice") {
  return state_with_secret(encode_base64(keys.secret_key.bytes), std::move(username));
}

std::string state_text(const PortableIdentityState& state) {
  std::string out;
  EXPECT_TRUE(write_portable_identity_state(state, out));
  return out;
}

struct Pairing {
  IdentityKeyPair one_time = key_pair(0x21);
  PendingPairing pending;
  Pairing() {
    pending.pairing_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    pending.token = new_pairing_token();
    pending.pairing_code = "tkmpair1:x";
    pending.expires_at = "2026-03-09T07:15:00Z";
    pending.secret_key = one_time.secret_key;
  }
  PairingTransferPlaintext plaintext(const IdentityKeyPair& sender) const {
    return PairingTransferPlaintext{pending.pairing_id, pending.token, state_of(sender)};
  }
};

TEST(PairingRecords, WritersReadBackAsObjectAndArray) {
  const IdentityKeyPair sender = key_pair(0x11);
  const PairingRequest request =
      build_pairing_request(crypto::x25519_public_key(key_with(5)), std::vector<uint8_t>{1, 2, 3}, kNow);
  EXPECT_EQ(request.v, 1);
  EXPECT_EQ(request.kind, "identity_pair_request");
  EXPECT_EQ(request.pairing_id.size(), 36u);
  EXPECT_EQ(request.created_at, "2026-03-09T07:05:00Z");
  EXPECT_EQ(request.expires_at, "2026-03-09T07:15:00Z");
  EXPECT_EQ(request.route_blob, "AQID");
  const std::string token = new_pairing_token();
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(decode_base64url(token).value().size(), 32u);
  EXPECT_NE(token, new_pairing_token());

  const std::string req = serialize_pairing_request(request).value();
  EXPECT_EQ(req.rfind("{\"v\":1,\"kind\":\"identity_pair_request\",\"pairingId\":", 0), 0u);
  EXPECT_EQ(parse_pairing_request(bytes_of(req)).value(), request);
  const std::string req_array = "[1,\"identity_pair_request\",\"" + request.pairing_id + "\",\"" +
                                request.receiver_public_key + "\",\"AQID\",\"" + request.created_at + "\",\"" +
                                request.expires_at + "\"]";
  EXPECT_EQ(parse_pairing_request(bytes_of(req_array)).value(), request);
  EXPECT_FALSE(parse_pairing_request(bytes_of(req_array.substr(0, req_array.rfind(',')) + "]")));
  EXPECT_FALSE(parse_pairing_request(bytes_of(req_array.substr(0, req_array.size() - 1) + ",\"x\"]")));

  const PairingCodePayload code{"LMK0:abc", token};
  const std::string code_text = serialize_pairing_code_payload(code).value();
  EXPECT_EQ(code_text, "{\"r\":\"LMK0:abc\",\"t\":\"" + token + "\"}");
  EXPECT_EQ(parse_pairing_code_payload(bytes_of(code_text)).value(), code);
  EXPECT_EQ(parse_pairing_code_payload(bytes_of("[\"LMK0:abc\",\"" + token + "\"]")).value(), code);
  EXPECT_FALSE(parse_pairing_code_payload(bytes_of("[\"LMK0:abc\"]")));
  EXPECT_FALSE(parse_pairing_code_payload(bytes_of("{\"r\":\"LMK0:abc\"}")));

  Pairing p;
  const PairingTransferPlaintext plain = p.plaintext(sender);
  const std::string plain_text = serialize_pairing_transfer_plaintext(plain).value();
  // The state is embedded as its own writer writes it.
  const std::string state = state_text(plain.state);
  EXPECT_EQ(plain_text,
            "{\"pairingId\":\"" + plain.pairing_id + "\",\"token\":\"" + plain.token + "\",\"state\":" + state + "}");
  EXPECT_EQ(parse_pairing_transfer_plaintext(bytes_of(plain_text)).value(), plain);
  const std::string plain_array = "[\"" + plain.pairing_id + "\",\"" + plain.token + "\"," + state + "]";
  EXPECT_EQ(parse_pairing_transfer_plaintext(bytes_of(plain_array)).value(), plain);
  EXPECT_FALSE(parse_pairing_transfer_plaintext(bytes_of("[\"" + plain.pairing_id + "\",\"" + plain.token + "\"]")));
  EXPECT_FALSE(parse_pairing_transfer_plaintext(bytes_of(plain_array.substr(0, plain_array.size() - 1) + ",1]")));
  // The state in its array form, spaced, among unknown members.
  std::string state_array = "[ ";
  const auto parsed_state = nlohmann::ordered_json::parse(state);
  for (const auto& [key, value] : parsed_state.items())
    state_array += (state_array.size() > 2 ? " , " : "") + value.dump();
  state_array += " ]";
  const std::string spaced = "{ \"x\":[1,{}], \"state\" : " + state_array + " ,\"pairingId\":\"" + plain.pairing_id +
                             "\",\"token\":\"" + plain.token + "\",\"extra\":null}";
  auto read = parse_pairing_transfer_plaintext(bytes_of(spaced));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, plain);
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string t = plain_text;
    const std::size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? t : t.replace(at, from.size(), to);
  };
  for (const std::string& bad :
       {std::string("{\"pairingId\":\"p\",\"token\":\"t\"}"),
        replaced("{\"pairingId\":", "{\"pairingId\":\"p\",\"pairingId\":"),
        replaced("\"token\":\"", "\"token\":null,\"t\":\""), replaced(",\"identitySecret\":", ",\"identity\":"),
        replaced("\"state\":{\"v\":1,", "\"state\":{\"v\":256,"),
        replaced("\"contacts\":[{\"peerUserId\":7", "\"contacts\":[{\"peerUserId\":\"7\""),
        "{\"pairingId\":\"p\",\"token\":\"t\",\"state\":\"" + std::string(44, 'A') + "\"}", plain_text + " x"})
    EXPECT_FALSE(parse_pairing_transfer_plaintext(bytes_of(bad))) << bad;

  const PairingTransferEnvelope envelope =
      seal_pairing_transfer(plain, sender, crypto::x25519_public_key(p.one_time.secret_key.bytes), fixed_nonce).value();
  const std::string env_text = serialize_pairing_transfer_envelope(envelope).value();
  EXPECT_EQ(env_text.rfind("{\"v\":1,\"kind\":\"identity_pair_transfer\",\"senderPublicKey\":", 0), 0u);
  EXPECT_EQ(parse_pairing_transfer_envelope(bytes_of(env_text)).value(), envelope);
  const std::string env_array = "[1,\"identity_pair_transfer\",\"" + envelope.sender_public_key + "\",\"" +
                                envelope.nonce + "\",\"" + envelope.ciphertext + "\"]";
  EXPECT_EQ(parse_pairing_transfer_envelope(bytes_of(env_array)).value(), envelope);
  EXPECT_FALSE(parse_pairing_transfer_envelope(
      bytes_of("[1,\"identity_pair_transfer\",\"" + envelope.sender_public_key + "\",\"" + envelope.nonce + "\"]")));
  EXPECT_FALSE(parse_pairing_transfer_envelope(
      bytes_of("{\"v\":256,\"kind\":\"k\",\"senderPublicKey\":\"\",\"nonce\":\"\",\"ciphertext\":\"\"}")));
}

TEST(PairingCode, RoundTripAndRefusals) {
  const std::string token = new_pairing_token();
  const PairingCodePayload payload{"LMK0:abc", token};
  const std::string code = encode_pairing_code(payload).value();
  EXPECT_EQ(code.rfind("tkmpair1:", 0), 0u);
  EXPECT_EQ(decode_pairing_code(code).value(), payload);
  EXPECT_EQ(decode_pairing_code("  \r\n" + code + "\n\t ").value(), payload);

  const auto code_of = [](std::string_view json) { return "tkmpair1:" + encode_base64url(bytes_of(json)); };
  const std::string body = code.substr(9);
  struct Row {
    std::string text;
    const char* sentence;
  };
  const std::vector<Row> rows = {
      {"TKMPAIR1:" + body, "That is not a Tarnwick device-pairing code."},
      {"tkmpair1", "That is not a Tarnwick device-pairing code."},
      {"", "That is not a Tarnwick device-pairing code."},
      {code + "=", "Device-pairing code is invalid."},
      {"tkmpair1:" + body.substr(0, 10) + "\n" + body.substr(10), "Device-pairing code is invalid."},
      {"tkmpair1: " + body, "Device-pairing code is invalid."},
      {code_of("{\"r\":\"k\"}"), "Device-pairing code data is invalid."},
      {code_of("not json"), "Device-pairing code data is invalid."},
      {code_of("{\"r\":\"k\",\"t\":\"" + token.substr(0, 31) + "\"}"), "Device-pairing code is incomplete."},
      {code_of("{\"r\":\"  \",\"t\":\"" + token + "\"}"), "Device-pairing code is incomplete."},
  };
  for (const auto& row : rows) EXPECT_EQ(decode_pairing_code(row.text).error(), row.sentence) << row.text.size();
  // Extra keys are skipped; a token of exactly 32 bytes is enough.
  auto extra = decode_pairing_code(code_of("{\"x\":{\"y\":[1]},\"t\":\"" + token.substr(0, 32) + "\",\"r\":\"k\"}"));
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->t, token.substr(0, 32));
}

TEST(PairingRequestCheck, SentencesInOrder) {
  const Key receiver = crypto::x25519_public_key(key_with(5));
  const PairingRequest good = build_pairing_request(receiver, std::vector<uint8_t>{9, 8, 7}, kNow);
  auto ok = check_pairing_request(good, at(kNow + 599));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->receiver_public_key, receiver);
  EXPECT_EQ(ok->route_blob, (std::vector<uint8_t>{9, 8, 7}));
  PairingRequest spaced = good;
  spaced.receiver_public_key = " " + good.receiver_public_key + "\n";
  spaced.route_blob = " " + good.route_blob + " ";
  EXPECT_TRUE(check_pairing_request(spaced, at(kNow)));

  const auto with = [&](auto change) {
    PairingRequest r = good;
    change(r);
    return r;
  };
  struct Row {
    PairingRequest request;
    int64_t now;
    const char* sentence;
  };
  const std::vector<Row> rows = {
      {with([](auto& r) { r.v = 2; }), kNow, "Device-pairing request version is unsupported."},
      {with([](auto& r) { r.kind = "identity_pair_transfer"; }), kNow,
       "Device-pairing request version is unsupported."},
      {with([](auto& r) { r.expires_at = "tomorrow"; }), kNow, "Device-pairing request expiry is invalid."},
      {good, kNow + 600, "Device-pairing code has expired. Generate a new code on the new device."},
      {good, kNow + 601, "Device-pairing code has expired. Generate a new code on the new device."},
      {with([](auto& r) { r.receiver_public_key = "%%"; }), kNow, "Secure public key is invalid."},
      {with([](auto& r) { r.receiver_public_key = "AQID"; }), kNow, "Secure public key must be exactly 32 bytes."},
      {with([](auto& r) { r.route_blob = "AQI"; }), kNow, "Device-pairing route is invalid."},
      {with([](auto& r) { r.route_blob = ""; }), kNow, "Device-pairing route is empty."},
  };
  for (const auto& row : rows) EXPECT_EQ(check_pairing_request(row.request, at(row.now)).error(), row.sentence);
}

TEST(PairingTransfer, SealsAndOpens) {
  Pairing p;
  const IdentityKeyPair sender = key_pair(0x11);
  const Key receiver = crypto::x25519_public_key(p.one_time.secret_key.bytes);
  const PairingTransferPlaintext plain = p.plaintext(sender);
  auto envelope = seal_pairing_transfer(plain, sender, receiver);
  ASSERT_TRUE(envelope) << envelope.error();
  EXPECT_EQ(decode_base64(envelope->ciphertext).value().size(),
            serialize_pairing_transfer_plaintext(plain).value().size() + 16);
  auto state = open_pairing_transfer(*envelope, p.pending, at(kNow));
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, plain.state);

  // Plaintexts at the limit and one byte over.
  PairingTransferPlaintext sized = plain;
  const std::size_t bare = serialize_pairing_transfer_plaintext(plain).value().size() - plain.state.username.size();
  for (const auto& [size, ok] :
       {std::pair{kMaxPairingPlaintextBytes, true}, std::pair{kMaxPairingPlaintextBytes + 1, false}}) {
    sized.state = state_of(sender, std::string(size - bare, 'u'));
    ASSERT_EQ(serialize_pairing_transfer_plaintext(sized).value().size(), size);
    auto sealed = seal_pairing_transfer(sized, sender, receiver);
    if (ok) {
      ASSERT_TRUE(sealed);
      EXPECT_LE(serialize_pairing_transfer_envelope(*sealed).value().size(), kMaxEnvelopeBytes);
      EXPECT_TRUE(open_pairing_transfer(*sealed, p.pending, at(kNow)));
    } else {
      EXPECT_EQ(sealed.error(),
                "This identity has too much contact/group state for one live pairing transfer. Use the encrypted "
                "identity backup instead.");
    }
  }
  EXPECT_EQ(seal_pairing_transfer(plain, sender, Key{}).error(), "Could not encrypt identity pairing transfer.");
  PairingTransferPlaintext bad_text = plain;
  bad_text.token = "\xFF";
  EXPECT_EQ(seal_pairing_transfer(bad_text, sender, receiver)
                .error()
                .rfind("Could not encode identity pairing transfer: ", 0),
            0u);

  // A second start replaces the one-time key: the first transfer no longer opens.
  Pairing second;
  second.pending.pairing_id = p.pending.pairing_id;
  second.pending.token = p.pending.token;
  second.pending.secret_key = crypto::SecretKey(key_with(0x77));
  EXPECT_EQ(open_pairing_transfer(*envelope, second.pending, at(kNow)).error(),
            "Identity-pairing transfer failed authenticated decryption.");
}

TEST(PairingTransfer, ReceivingSentences) {
  Pairing p;
  const IdentityKeyPair sender = key_pair(0x11);
  const Key receiver = crypto::x25519_public_key(p.one_time.secret_key.bytes);
  const PairingTransferEnvelope good = seal_pairing_transfer(p.plaintext(sender), sender, receiver).value();
  const auto with = [&](auto change) {
    PairingTransferEnvelope e = good;
    change(e);
    return e;
  };
  const auto sealed_with = [&](PairingTransferPlaintext plain) {
    return seal_pairing_transfer(plain, sender, receiver).value();
  };
  const auto raw_sealed = [&](std::string_view text) {
    auto box = crypto::x25519_shared_secret(sender.secret_key.bytes, receiver);
    PairingTransferEnvelope e = good;
    e.nonce = encode_base64(fixed_nonce());
    e.ciphertext = encode_base64(crypto::aead_seal(box->bytes, fixed_nonce(), bytes_of(text)));
    return e;
  };
  PairingTransferPlaintext wrong_token = p.plaintext(sender);
  wrong_token.token[0] = wrong_token.token[0] == 'A' ? 'B' : 'A';
  PairingTransferPlaintext wrong_id = p.plaintext(sender);
  wrong_id.pairing_id.back() = 'f';
  PairingTransferPlaintext other_key = p.plaintext(sender);
  other_key.state = state_of(key_pair(0x12));
  PairingTransferPlaintext bad_secret = p.plaintext(sender);
  bad_secret.state = state_with_secret("not base64");
  PairingTransferPlaintext short_secret = p.plaintext(sender);
  short_secret.state = state_with_secret(encode_base64(key_with(1)).substr(0, 40) + "AA==");
  PairingTransferPlaintext spaced_secret = p.plaintext(sender);
  spaced_secret.state = state_with_secret(" " + encode_base64(sender.secret_key.bytes) + "\n");
  std::string changed;
  {
    auto raw = decode_base64(good.ciphertext).value();
    raw[raw.size() / 2] ^= 0x40;
    changed = encode_base64(raw);
  }

  struct Row {
    const char* name;
    PairingTransferEnvelope envelope;
    std::string expires_at;
    const char* sentence;  // nullptr: opens
  };
  const std::string exp = p.pending.expires_at;
  const std::vector<Row> rows = {
      {"version 2", with([](auto& e) { e.v = 2; }), exp, "Received an unsupported identity-pairing transfer."},
      {"pending expiry unreadable", good, "soon", "Local pairing expiry is invalid."},
      {"pending pairing expired", good, "2026-03-09T07:05:00Z",
       "Identity-pairing request expired before the transfer arrived."},
      {"sender key invalid", with([](auto& e) { e.sender_public_key = "!"; }), exp, "Secure public key is invalid."},
      {"sender key short", with([](auto& e) { e.sender_public_key = "AQID"; }), exp,
       "Secure public key must be exactly 32 bytes."},
      {"nonce invalid", with([](auto& e) { e.nonce = "A A="; }), exp, "Identity-pairing nonce is invalid."},
      {"nonce 23 bytes", with([](auto& e) { e.nonce = encode_base64(std::vector<uint8_t>(23, 1)); }), exp,
       "Identity-pairing nonce has the wrong size."},
      {"nonce 25 bytes", with([](auto& e) { e.nonce = encode_base64(std::vector<uint8_t>(25, 1)); }), exp,
       "Identity-pairing nonce has the wrong size."},
      {"nonce and ciphertext trimmed", with([](auto& e) {
         e.nonce = " " + e.nonce + "\n";
         e.ciphertext = "\t" + e.ciphertext + " ";
       }),
       exp, nullptr},
      {"ciphertext invalid", with([](auto& e) { e.ciphertext = "@@@@"; }), exp,
       "Identity-pairing ciphertext is invalid."},
      {"changed byte", with([&](auto& e) { e.ciphertext = changed; }), exp,
       "Identity-pairing transfer failed authenticated decryption."},
      {"low-order sender key", with([](auto& e) { e.sender_public_key = encode_base64(Key{}); }), exp,
       "Identity-pairing transfer failed authenticated decryption."},
      {"plaintext not a record", raw_sealed("{\"pairingId\":1}"), exp,
       "Identity-pairing transfer contains invalid data."},
      {"wrong token", sealed_with(wrong_token), exp,
       "Identity-pairing transfer did not match this one-time pairing code."},
      {"wrong pairing id", sealed_with(wrong_id), exp,
       "Identity-pairing transfer did not match this one-time pairing code."},
      {"secret not base64", sealed_with(bad_secret), exp, "Transferred identity key is invalid."},
      {"secret of 31 bytes", sealed_with(short_secret), exp, "Transferred identity key must be exactly 32 bytes."},
      {"secret trimmed", sealed_with(spaced_secret), exp, nullptr},
      {"secret of another key", sealed_with(other_key), exp,
       "Transferred identity key does not match the device that sent it."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PendingPairing pending = p.pending;
    pending.expires_at = row.expires_at;
    auto opened = open_pairing_transfer(row.envelope, pending, at(kNow));
    if (!row.sentence) {
      EXPECT_TRUE(opened) << opened.error();
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), row.sentence);
    }
  }
  // After a refused transfer the same pending pairing still takes the right one.
  EXPECT_TRUE(open_pairing_transfer(good, p.pending, at(kNow)));
}

}  // namespace pairing_test
}  // namespace messenger
