// Signed operations: the signed bytes and a signature by the reference key,
// the decoder's cases, the refusals of verify, and a copy replayed to
// another recipient.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "lumerk_core/rpc_coders/operations/signed_operation.h"
#include "lumerk_core/rpc_coders/operations/tests/operation_test_support.h"
#include "lumerk_core/rpc_coders/tests/peer_info_fixture.h"
#include "lumerk_core/rpc_coders/typed_key_coder.h"
#include "lumerk_tools/runtime.h"

namespace lumerk::signed_operation_test {
namespace {

using namespace testing;
using Bytes = std::vector<uint8_t>;

PublicKey vector_public_key(const std::string& label) {
  std::ifstream in(vectors_file("lmk0-crypto.json"));
  const auto vectors = nlohmann::json::parse(in);
  for (const auto& k : vectors.at("keys"))
    if (k.at("label") == label)
      return PublicKey(kCryptoKindLMK0, BarePublicKey(hex(k.at("public_hex").get<std::string>())));
  throw std::runtime_error("no key " + label);
}

class SignedOperationTest : public PeerInfoFixture {
 protected:
  RPCOperation operation() const {
    return RPCOperation(
        0x0102030405060708, SenderPeerInfo{nullptr, 5},
        RPCOperationKind::question(RPCQuestion(
            RespondTo::sender(), RPCQuestionDetail{ok(RPCOperationFindNodeQ::create(hash_coordinate(), {}))})));
  }
  KeyPair alice() const { return make_key_pair(kCryptoKindLMK0, public_key.value(), secret_key.value()); }

  SignedOperation sign_for(const PublicKey& target) {
    return ok(rt.block_on(SignedOperation::sign(operation(), OperationSigner{alice(), target}, *crypto)));
  }
  RPCResult<void> verify(const SignedOperation& s, const PublicKey& target) {
    return rt.block_on(s.verify(target, cs));
  }

  // A SignedOperation root written by the library.
  static Bytes signed_with(const std::function<void(wire::SignedOperation::Builder)>& fill) {
    return built<wire::SignedOperation>(fill);
  }

  Runtime rt{1};
  CryptoSystemGuard cs = *crypto->get(kCryptoKindLMK0);
  PublicKey bob = vector_public_key("bob");
  PublicKey carol = vector_public_key("carol");
};

TEST_F(SignedOperationTest, SignedBytesAndTheirSignature) {
  const Bytes data = ok(encode_operation_bytes(operation()));
  Bytes expected = hex("4C 4D 4B 30");
  expected.insert(expected.end(), bob.bytes().begin(), bob.bytes().end());
  expected.insert(expected.end(), data.begin(), data.end());
  const Bytes signed_bytes = signed_operation_bytes(bob, data);
  EXPECT_EQ(signed_bytes, expected);
  EXPECT_EQ(signed_bytes.size(), 36 + data.size());

  const SignedOperation s = sign_for(bob);
  EXPECT_EQ(s.operation_data(), data);
  ASSERT_TRUE(s.opt_signature());
  EXPECT_EQ(s.opt_signature()->signer, public_key);
  const auto direct = cs->sign(public_key, secret_key, signed_bytes);
  ASSERT_TRUE(direct) << direct.error().to_string();
  EXPECT_EQ(s.opt_signature()->signature, *direct);
  EXPECT_TRUE(verify(s, bob));
  EXPECT_TRUE(s.verify_here(bob, *cs));

  // Through its own message and back.
  const auto decoded = decode_signed_operation_bytes(ok(encode_signed_operation_bytes(s)));
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(*decoded, s);
  EXPECT_TRUE(verify(*decoded, bob));
}

TEST_F(SignedOperationTest, UnsignedNeedsNoCrypto) {
  const SignedOperation unsigned_op = ok(rt.block_on(SignedOperation::sign(operation(), std::nullopt, *crypto)));
  EXPECT_FALSE(unsigned_op.opt_signature());
  const Bytes bytes = ok(encode_signed_operation_bytes(unsigned_op));
  // After the framing, the root pointer and pointer 0 of the root (0, 3),
  // pointers 1 and 2 are null.
  EXPECT_EQ(Bytes(bytes.begin() + 24, bytes.begin() + 40), Bytes(16, 0));
  const auto decoded = decode_signed_operation_bytes(bytes);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(*decoded, unsigned_op);
  // A guard without a crypto system: any call into it would crash.
  const CryptoSystemGuard none(nullptr);
  EXPECT_TRUE(rt.block_on(decoded->verify(bob, none)));
}

TEST_F(SignedOperationTest, DecoderAndVerifyCases) {
  const Bytes data{0, 0, 0, 0, 0, 0, 0, 0};
  const SignedOperation good = sign_for(bob);
  const auto set_key = [](wire::TypedKey::Builder b, const char(&kind)[5], std::size_t n, uint8_t fill) {
    b.setKind(fourcc(kind));
    b.setValue(data_of(Bytes(n, fill)));
  };
  struct Row {
    std::string name;
    Bytes bytes;
    std::optional<RPCError> decode_error;
    // Empty: verify passes; "*": a Protocol error with the crypto system's text.
    std::string verify_error;
  };
  const Row rows[] = {
      {"signature without signer is unsigned", signed_with([&](auto b) {
         b.setOperationData(data_of(data));
         set_key(b.initSignature(), "LMK0", 64, 1);
       }),
       std::nullopt, ""},
      {"signer without signature", signed_with([&](auto b) {
         b.setOperationData(data_of(data));
         set_key(b.initSigner(), "LMK0", 32, 1);
       }),
       RPCError::ignore("missing signature"), ""},
      {"no operation data", signed_with([&](auto b) { set_key(b.initSigner(), "LMK0", 32, 1); }),
       RPCError::ignore("missing operation_data"), ""},
      {"31-byte signer", signed_with([&](auto b) {
         b.setOperationData(data_of(good.operation_data()));
         set_key(b.initSigner(), "LMK0", 31, 1);
         encode_typed_key(good.opt_signature()->signature, b.initSignature());
       }),
       std::nullopt, "*"},
      {"63-byte signature", signed_with([&](auto b) {
         b.setOperationData(data_of(good.operation_data()));
         encode_typed_key(public_key, b.initSigner());
         set_key(b.initSignature(), "LMK0", 63, 1);
       }),
       std::nullopt, "*"},
      {"signature of another kind reaches the crypto system", signed_with([&](auto b) {
         b.setOperationData(data_of(good.operation_data()));
         encode_typed_key(public_key, b.initSigner());
         set_key(b.initSignature(), "ABCD", 64, 1);
       }),
       std::nullopt, "*"},
      {"signer of another kind", signed_with([&](auto b) {
         b.setOperationData(data_of(good.operation_data()));
         set_key(b.initSigner(), "ABCD", 32, 1);
         encode_typed_key(good.opt_signature()->signature, b.initSignature());
       }),
       std::nullopt, "unsupported cryptosystem"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto decoded = decode_signed_operation_bytes(row.bytes);
    if (row.decode_error) {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), *row.decode_error);
      continue;
    }
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    const auto verified = verify(*decoded, bob);
    if (row.verify_error.empty()) {
      EXPECT_TRUE(verified) << verified.error().to_string();
      EXPECT_FALSE(decoded->opt_signature());
      continue;
    }
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().kind(), RPCErrorKind::Protocol);
    if (row.verify_error == "*") {
      EXPECT_NE(verified.error().message(), "failed to validate signer signature");
      EXPECT_NE(verified.error().message(), "unsupported cryptosystem");
    } else {
      EXPECT_EQ(verified.error().message(), row.verify_error);
    }
    const auto here = decoded->verify_here(bob, *cs);
    ASSERT_FALSE(here);
    EXPECT_EQ(here.error(), verified.error());
  }
}

// Signed for one recipient, checked by another: a node or a private route,
// each key is its own recipient.
TEST_F(SignedOperationTest, ReplayToAnotherRecipientFails) {
  const SignedOperation for_bob = sign_for(bob);
  const PublicKey route_key(kCryptoKindLMK0, BarePublicKey(Bytes(32, 0x21)));
  const SignedOperation for_route = sign_for(route_key);
  const std::pair<const SignedOperation*, PublicKey> rows[] = {
      {&for_bob, carol}, {&for_bob, route_key}, {&for_route, bob}};
  for (const auto& [signed_op, receiver] : rows) {
    EXPECT_EQ(verify(*signed_op, receiver), err(RPCError::protocol("failed to validate signer signature")));
  }
  EXPECT_TRUE(verify(for_route, route_key));
}

TEST_F(SignedOperationTest, SigningWithAnotherKindFails) {
  const KeyPair other = make_key_pair(CryptoKind::from_chars("ABCD"), public_key.value(), secret_key.value());
  const auto signed_op = rt.block_on(SignedOperation::sign(operation(), OperationSigner{other, bob}, *crypto));
  ASSERT_FALSE(signed_op);
  EXPECT_EQ(signed_op.error(), RPCError::protocol("unsupported cryptosystem"));
}

}  // namespace
}  // namespace lumerk::signed_operation_test
