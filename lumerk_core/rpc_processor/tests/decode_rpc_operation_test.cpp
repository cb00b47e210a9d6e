// The received-message header and the decode of a received message: who
// delivered it, the key it must have been signed for, replays to another
// recipient, and the question context of answers.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/rpc_coders/operations/signed_operation.h"
#include "lumerk_core/rpc_coders/operations/tests/operation_test_support.h"
#include "lumerk_core/rpc_coders/tests/peer_info_fixture.h"
#include "lumerk_core/rpc_processor/answers/decode_rpc_operation.h"
#include "lumerk_core/rpc_processor/answers/message_header.h"
#include "lumerk_tools/runtime.h"

namespace lumerk::decode_rpc_operation_test {
namespace {

using namespace testing;

class DecodeRpcOperationTest : public PeerInfoFixture {
 protected:
  DecodeRpcOperationTest() { routing->own_keys.typed_group_add(own_key); }

  NodeId node_id(uint8_t fill) const { return NodeId(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>(32, fill))); }

  RPCMessageHeaderDetailDirect direct(uint8_t sender_fill, RoutingDomain domain = RoutingDomain::PublicInternet) const {
    auto envelope =
        EnvelopeENV0::create(*crypto, kCryptoKindLMK0, 1000, cs->random_nonce(), node_id(sender_fill), node_id(0xEE));
    if (!envelope) throw std::runtime_error(envelope.error().to_string());
    return RPCMessageHeaderDetailDirect{*envelope, FilteredNetworkNodeRef{}, Flow{}, domain};
  }
  MessageHeader header(RPCMessageHeaderDetail detail) const { return MessageHeader{2000, 0, std::move(detail)}; }
  MessageHeader direct_header() const { return header({direct(0x01)}); }
  MessageHeader private_header() const {
    return header({RPCMessageHeaderDetailPrivateRouted{direct(0x02), safety_key, route_key, SafetySpec{}, 77}});
  }

  static RPCOperation status_q() {
    return RPCOperation(21, SenderPeerInfo{},
                        RPCOperationKind::question(RPCQuestion(
                            RespondTo::sender(), RPCQuestionDetail{ok(RPCOperationStatusQ::create(std::nullopt))})));
  }
  static RPCOperation get_value_a(uint64_t op_id) {
    return RPCOperation(op_id, SenderPeerInfo{},
                        RPCOperationKind::answer(RPCAnswer(
                            RPCAnswerDetail{ok(RPCOperationGetValueA::create(true, std::nullopt, {}, std::nullopt))})));
  }

  // The operation's body as sent: signed for `target` when given.
  RPCMessageData body(const RPCOperation& operation, std::optional<PublicKey> target) {
    std::optional<OperationSigner> signer;
    if (target)
      signer = OperationSigner{make_key_pair(kCryptoKindLMK0, public_key.value(), secret_key.value()), *target};
    const SignedOperation s = ok(rt.block_on(SignedOperation::sign(operation, signer, *crypto)));
    return make_shared_bytes(ok(encode_signed_operation_bytes(s)));
  }

  RPCResult<DecodedRPCOperation> decode(MessageHeader h, RPCMessageData data, QuestionContextLookup lookup = nullptr) {
    if (!lookup)
      lookup = [](uint64_t id) -> RPCResult<SharedValidateContext> {
        return err(RPCError::ignore("Missing operation id getting op context: id=" + std::to_string(id)));
      };
    const ReceivedRPCMessage message{std::move(h), std::move(data)};
    return rt.block_on(decode_rpc_operation(registry, message, lookup));
  }

  Runtime rt{2};
  CryptoSystemGuard cs = *crypto->get(kCryptoKindLMK0);
  PublicKey own_key = key_pair_public(cs->generate_keypair());
  PublicKey other_node_key = key_pair_public(cs->generate_keypair());
  PublicKey route_key = key_pair_public(cs->generate_keypair());
  PublicKey safety_key = key_pair_public(cs->generate_keypair());
};

TEST_F(DecodeRpcOperationTest, HeaderNamesTheLastHopAndItsDomain) {
  const MessageHeader routed = header({RPCMessageHeaderDetailPrivateRouted{direct(0x02, RoutingDomain::LocalNetwork),
                                                                           safety_key, route_key, SafetySpec{}, 77}});
  EXPECT_EQ(routed.direct_sender_node_id(), node_id(0x02));
  EXPECT_EQ(routed.routing_domain(), RoutingDomain::LocalNetwork);
  EXPECT_EQ(routed.detail.desc(), "PrivateRouted");

  const MessageHeader safety =
      header({RPCMessageHeaderDetailSafetyRouted{direct(0x03), safety_key, Sequencing::EnsureOrdered, 78}});
  EXPECT_EQ(safety.direct_sender_node_id(), node_id(0x03));

  // The key each must have been signed for.
  EXPECT_EQ(target_key_of_header(direct_header(), *routing), RPCResult<PublicKey>(own_key));
  EXPECT_EQ(target_key_of_header(safety, *routing), RPCResult<PublicKey>(own_key));
  EXPECT_EQ(target_key_of_header(routed, *routing), RPCResult<PublicKey>(route_key));
  const RoutingTableDouble keyless;
  EXPECT_EQ(target_key_of_header(direct_header(), keyless).error().kind(), RPCErrorKind::Ignore);
}

TEST_F(DecodeRpcOperationTest, SignedForItsRecipientOnly) {
  const RPCError replayed = RPCError::protocol("failed to validate signer signature");
  struct Row {
    std::string name;
    MessageHeader header;
    std::optional<PublicKey> signed_for;
    bool accepted;
  };
  const Row rows[] = {
      {"signed for this node, direct", direct_header(), own_key, true},
      {"signed for this node, at the end of a safety route",
       header({RPCMessageHeaderDetailSafetyRouted{direct(0x03), safety_key, Sequencing::PreferOrdered, 5}}), own_key,
       true},
      {"signed for our route, over it", private_header(), route_key, true},
      {"unsigned", direct_header(), std::nullopt, true},
      {"signed for another node", direct_header(), other_node_key, false},
      {"signed for this node, over our private route", private_header(), own_key, false},
      {"signed for our route, direct", direct_header(), route_key, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto decoded = decode(row.header, body(status_q(), row.signed_for));
    if (!row.accepted) {
      EXPECT_EQ(decoded, err(replayed));
      continue;
    }
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(decoded->operation, status_q());
    EXPECT_EQ(decoded->signer, row.signed_for ? std::optional(public_key) : std::nullopt);
  }
}

// A small unsigned body is read on the calling thread only as far as the
// verified-signature cache vouches for its peer infos: a peer info met for
// the first time, or one whose signature is another key's, gets the very
// outcome of a full check, the first time and again.
TEST_F(DecodeRpcOperationTest, PeerInfosGetTheOutcomeOfAFullCheckFirstTimeAndAgain) {
  const KeyPair sender = cs->generate_keypair();
  const KeyPair forger = cs->generate_keypair();
  const auto with_sender_info = [&](const KeyPair& signer) {
    const PeerInfo info = PeerInfo::new_unsigned(*routing, RoutingDomain::PublicInternet,
                                                 node_info_vector_value(key_pair_public(sender).bytes()))
                              .value();
    const std::vector<uint8_t> message = info.node_info_message();
    const Signature signature = cs->sign(key_pair_public(signer), key_pair_secret(signer), message).value();
    auto shared = std::make_shared<const PeerInfo>(info.routing_domain(), info.node_ids(), info.node_info(), message,
                                                   std::vector{signature});
    return RPCOperation(22, SenderPeerInfo{std::move(shared), 5},
                        RPCOperationKind::question(RPCQuestion(
                            RespondTo::sender(), RPCQuestionDetail{ok(RPCOperationStatusQ::create(std::nullopt))})));
  };
  struct Row {
    std::string name;
    const KeyPair* signer;
  };
  const Row rows[] = {
      {"first met", &sender},
      {"met again", &sender},
      {"signed by another key", &forger},
      {"signed by another key, again", &forger},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const RPCOperation operation = with_sender_info(*row.signer);
    const auto decoded = decode(direct_header(), body(operation, std::nullopt));
    const RPCResult<RPCOperation> full = decode_operation_bytes(context(), ok(encode_operation_bytes(operation)));
    if (row.signer == &sender) {
      ASSERT_TRUE(decoded) << decoded.error().to_string();
      EXPECT_EQ(decoded->operation, operation);
      ASSERT_TRUE(full) << full.error().to_string();
      EXPECT_EQ(*full, operation);
    } else {
      ASSERT_FALSE(full);
      EXPECT_EQ(decoded, err(full.error()));
    }
  }
}

TEST_F(DecodeRpcOperationTest, BadBodiesAndAnswerContexts) {
  // Not a message at all: Protocol with the reader's text.
  const auto garbage = decode(direct_header(), make_shared_bytes({1, 2, 3}));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind(), RPCErrorKind::Protocol);

  // An answer nothing waits for.
  EXPECT_EQ(decode(direct_header(), body(get_value_a(33), own_key)),
            err(RPCError::ignore("Missing operation id getting op context: id=33")));

  // An answer whose question has no context, or one of another kind.
  const auto with = [](SharedValidateContext c) {
    return [c](uint64_t) -> RPCResult<SharedValidateContext> { return c; };
  };
  EXPECT_EQ(decode(direct_header(), body(get_value_a(34), own_key), with(nullptr)),
            err(RPCError::ignore("missing question context for GetValueA")));
  const auto set_context =
      std::make_shared<const ValidateContext>(ValidateContext{ValidateSetValueContext{record_key(), descriptor(), 0}});
  EXPECT_EQ(decode(direct_header(), body(get_value_a(35), own_key), with(set_context)),
            err(RPCError::ignore("Wrong context type for GetValueA")));
}

}  // namespace
}  // namespace lumerk::decode_rpc_operation_test
