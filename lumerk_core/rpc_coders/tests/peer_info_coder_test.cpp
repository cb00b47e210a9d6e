// Peer infos on the wire with the real Crypto component and a routing table
// double: the reference key's signature over the hand-made node info, every
// refusal of the decoder and its check with the exact text, tampering, the
// routing domain of arrival, and the unsigned peer info.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/rpc_coders/node_info_coder.h"
#include "lumerk_core/rpc_coders/peer_info_coder.h"
#include "lumerk_core/rpc_coders/tests/peer_info_fixture.h"
#include "lumerk_core/rpc_coders/tests/wire_test_support.h"
#include "lumerk_core/rpc_coders/wire_message.h"

namespace lumerk::peer_info_coder_test {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::bytes_of;

class PeerInfoCoderTest : public testing::PeerInfoFixture {
 protected:
  // The vector message with `mutate` applied to a library copy of it.
  Bytes mutated_message(const std::function<void(wire::NodeInfo::Builder)>& mutate) const {
    const Bytes original = vector_message();
    detail::ReadMessage read(original);
    capnp::MallocMessageBuilder m;
    m.setRoot(read.reader().getRoot<wire::NodeInfo>());
    mutate(m.getRoot<wire::NodeInfo>());
    return bytes_of(m);
  }

  RPCResult<PeerInfo> decode(const Bytes& peer, RoutingDomain received_in = RoutingDomain::PublicInternet) const {
    const OperationDecodeContext ctx = context(received_in);
    return decode_message<wire::PeerInfo>(peer, [&](wire::PeerInfo::Reader r) { return decode_peer_info(ctx, r); });
  }
  RPCResult<SharedPeerInfo> decode_shared(const Bytes& peer,
                                          RoutingDomain received_in = RoutingDomain::PublicInternet) const {
    const OperationDecodeContext ctx = context(received_in);
    return decode_message<wire::PeerInfo>(peer,
                                          [&](wire::PeerInfo::Reader r) { return decode_shared_peer_info(ctx, r); });
  }
};

Signature signature_of(const char (&kind)[5], uint8_t fill) {
  return Signature(CryptoKind::from_chars(kind), BareSignature(Bytes(64, fill)));
}

// A PeerInfo message; an absent part is left null.
Bytes peer_bytes(const std::optional<Bytes>& message, const std::optional<std::vector<Signature>>& signatures) {
  capnp::MallocMessageBuilder m;
  auto root = m.initRoot<wire::PeerInfo>();
  if (message) root.setNodeInfoMessage(data_of(*message));
  if (signatures) {
    auto list = root.initSignatures(static_cast<unsigned>(signatures->size()));
    for (unsigned i = 0; i < signatures->size(); ++i) encode_typed_key((*signatures)[i], list[i]);
  }
  return bytes_of(m);
}

std::string from_wire(const LumerkAPIError& e) { return "can't create peerinfo from wire: " + e.to_string(); }

TEST_F(PeerInfoCoderTest, VectorSignedWithTheReferenceKeyDecodes) {
  const Bytes message = vector_message();
  const Signature signature = sign(message);
  // The crypto component's signature is the crypto system's Ed25519ph one.
  const auto direct = (*crypto->get(kCryptoKindLMK0))->sign(public_key, secret_key, message);
  ASSERT_TRUE(direct);
  EXPECT_EQ(signature, *direct);

  const auto decoded = decode(peer_bytes(message, std::vector{signature}));
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(decoded->routing_domain(), RoutingDomain::PublicInternet);
  EXPECT_EQ(decoded->node_ids(),
            NodeIdGroup::typed_group_from_value(NodeId(kCryptoKindLMK0, BareNodeId(public_key.bytes()))));
  EXPECT_EQ(decoded->node_info(), vector_node_info());
  EXPECT_EQ(decoded->node_info_message(), message);
  EXPECT_EQ(decoded->signatures(), std::vector{signature});
}

TEST_F(PeerInfoCoderTest, RefusalsCarryTheirKindAndText) {
  const Bytes message = vector_message();
  const Signature good = sign(message);
  Signature wrong = good;
  {
    Bytes bytes = good.value().to_vec();
    bytes[10] ^= 0x01;
    wrong = Signature(kCryptoKindLMK0, BareSignature(bytes));
  }
  const Bytes unknown_kind_only =
      mutated_message([](wire::NodeInfo::Builder b) { b.getCryptoInfoList()[0].setKind(fourcc("ABCD")); });
  const Bytes no_envelope =
      mutated_message([](wire::NodeInfo::Builder b) { testing::as_any_struct(b).getPointerSection()[0].clear(); });

  enum class Match { Exact, Prefix, Contains };
  struct Row {
    const char* name;
    Bytes peer;
    RPCErrorKind kind;
    std::string text;
    Match match;
  };
  const auto no_valid = "no valid crypto kinds and routing domains for peer info";
  const std::vector<Row> rows = {
      {"no node_info_message", peer_bytes(std::nullopt, std::vector{good}), RPCErrorKind::Ignore,
       "missing node_info_message", Match::Exact},
      {"no signatures", peer_bytes(message, std::nullopt), RPCErrorKind::Ignore, "missing signatures", Match::Exact},
      {"4 signatures",
       peer_bytes(message,
                  std::vector{wrong, signature_of("AAAA", 1), signature_of("BBBB", 2), signature_of("CCCC", 3)}),
       RPCErrorKind::Ignore, "sigs_reader length > MAX_CRYPTO_KINDS", Match::Exact},
      {"empty signature list", peer_bytes(message, std::vector<Signature>{}), RPCErrorKind::Ignore, no_valid,
       Match::Exact},
      {"only a signature of an unknown kind", peer_bytes(message, std::vector{signature_of("ABCD", 7)}),
       RPCErrorKind::Ignore, no_valid, Match::Exact},
      {"wrong LMK0 signature", peer_bytes(message, std::vector{wrong}), RPCErrorKind::Protocol,
       from_wire(LumerkAPIError::generic("invalid signature for node info")), Match::Exact},
      {"node info whose only key is of an unknown kind", peer_bytes(unknown_kind_only, std::vector{good}),
       RPCErrorKind::Protocol, "can't create peerinfo from wire: Internal: no public keys for peer info (",
       Match::Contains},
      {"node info its decoder refuses", peer_bytes(no_envelope, std::vector{good}), RPCErrorKind::Protocol,
       from_wire(LumerkAPIError::generic("missing envelope_support")), Match::Exact},
      {"message that is no message", peer_bytes(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}, std::vector{good}),
       RPCErrorKind::Protocol, "can't create peerinfo from wire: Parse error: '", Match::Prefix},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    routing->calls = 0;
    const auto decoded = decode(row.peer);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind(), row.kind);
    const std::string& text = decoded.error().message();
    switch (row.match) {
      case Match::Exact: EXPECT_EQ(text, row.text); break;
      case Match::Prefix: EXPECT_EQ(text.substr(0, row.text.size()), row.text); break;
      case Match::Contains: EXPECT_NE(text.find(row.text), std::string::npos) << text; break;
    }
    // Nothing is asked of the routing table before the signatures verified.
    EXPECT_EQ(routing->calls.load(), 0);
  }
}

TEST_F(PeerInfoCoderTest, UnknownKindSignatureIsKeptBesideTheVerifiedOne) {
  const Bytes message = vector_message();
  const Signature good = sign(message);
  const Signature other = signature_of("ABCD", 9);
  const auto decoded = decode(peer_bytes(message, std::vector{other, good}));
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(decoded->signatures(), (std::vector{good, other}));
}

TEST_F(PeerInfoCoderTest, TamperedBytesBreakTheSignature) {
  const Bytes message = vector_message();
  const Signature signature = sign(message);
  const std::string bad = from_wire(LumerkAPIError::generic("invalid signature for node info"));

  Bytes later = message;
  later[16] ^= 0x01;  // the lowest timestamp byte (framing, root pointer, then the data word)
  ASSERT_TRUE(decode_message<wire::NodeInfo>(later, decode_node_info));

  // The same node info with its capabilities in the other order.
  const Bytes reordered = mutated_message([](wire::NodeInfo::Builder b) {
    b.getCapabilities().set(0, fourcc("SGNL"));
    b.getCapabilities().set(1, fourcc("ROUT"));
  });
  ASSERT_EQ(*decode_message<wire::NodeInfo>(reordered, decode_node_info), vector_node_info());

  for (const Bytes& tampered : {later, reordered}) {
    const auto decoded = decode(peer_bytes(tampered, std::vector{signature}));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), RPCError::protocol(bad));
  }
}

TEST_F(PeerInfoCoderTest, EncodingWritesTheReceivedBytesExactly) {
  // Bytes that the encoder would not write itself: the signature covers them.
  const Bytes reordered = mutated_message([](wire::NodeInfo::Builder b) {
    b.getCapabilities().set(0, fourcc("SGNL"));
    b.getCapabilities().set(1, fourcc("ROUT"));
  });
  const Bytes peer = peer_bytes(reordered, std::vector{sign(reordered)});
  const auto decoded = decode(peer);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  const auto encoded =
      encode_message<wire::PeerInfo>([&](wire::PeerInfo::Builder b) { return encode_peer_info(*decoded, b); });
  ASSERT_TRUE(encoded) << encoded.error().to_string();
  EXPECT_EQ(*encoded, peer);
}

TEST_F(PeerInfoCoderTest, RoutingDomainOfArrival) {
  const Bytes message = vector_message();
  const Bytes peer = peer_bytes(message, std::vector{sign(message)});
  using D = RoutingDomain;
  struct Row {
    RoutingDomainSet valid_in;
    D received_in;
    std::optional<D> expected;
  };
  const std::vector<Row> rows = {
      {RoutingDomainSet{D::LocalNetwork}, D::PublicInternet, std::nullopt},
      {RoutingDomainSet{D::LocalNetwork}, D::LocalNetwork, D::LocalNetwork},
      {RoutingDomainSet{D::PublicInternet}, D::LocalNetwork, D::PublicInternet},
      {RoutingDomainSet::all(), D::PublicInternet, D::PublicInternet},
      {RoutingDomainSet{}, D::LocalNetwork, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(to_string(row.received_in)) + " with valid domains " +
                 std::to_string(row.valid_in.bits()));
    routing->valid_in = row.valid_in;
    const auto decoded = decode(peer, row.received_in);
    if (row.expected) {
      ASSERT_TRUE(decoded) << decoded.error().to_string();
      EXPECT_EQ(decoded->routing_domain(), *row.expected);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), RPCError::ignore("no valid crypto kinds and routing domains for peer info"));
    }
  }
}

// Bytes read before are not read again, but checked again: the peer info
// kept is handed out while the checks come out as they did for it, the
// routing table's answer of the moment otherwise; another signature beside
// the same node info is checked, not taken from the one kept.
TEST_F(PeerInfoCoderTest, BytesReadBeforeAreCheckedAgain) {
  using D = RoutingDomain;
  const Bytes message = vector_message();
  const Bytes peer = peer_bytes(message, std::vector{sign(message)});
  const auto first = decode_shared(peer);
  ASSERT_TRUE(first) << first.error().to_string();

  struct Row {
    RoutingDomainSet valid_in;
    D received_in;
    std::optional<D> expected;
    bool the_kept_one;
  };
  const std::vector<Row> rows = {
      {RoutingDomainSet::all(), D::PublicInternet, D::PublicInternet, true},
      {RoutingDomainSet{D::LocalNetwork}, D::LocalNetwork, D::LocalNetwork, false},
      {RoutingDomainSet{D::LocalNetwork}, D::PublicInternet, std::nullopt, false},
      {RoutingDomainSet{}, D::PublicInternet, std::nullopt, false},
      {RoutingDomainSet::all(), D::PublicInternet, D::PublicInternet, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(to_string(row.received_in)) + " with valid domains " +
                 std::to_string(row.valid_in.bits()));
    routing->valid_in = row.valid_in;
    const int asked = routing->calls.load();
    const auto again = decode_shared(peer, row.received_in);
    EXPECT_GT(routing->calls.load(), asked);
    if (!row.expected) {
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), RPCError::ignore("no valid crypto kinds and routing domains for peer info"));
      continue;
    }
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ((*again)->routing_domain(), *row.expected);
    EXPECT_EQ((*again)->node_info(), vector_node_info());
    EXPECT_EQ(again->get() == first->get(), row.the_kept_one);
  }

  const Bytes other_message = mutated_message([](wire::NodeInfo::Builder b) { b.setTimestamp(b.getTimestamp() + 1); });
  const auto forged = decode(peer_bytes(message, std::vector{sign(other_message)}));
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error(), RPCError::protocol(from_wire(LumerkAPIError::generic("invalid signature for node info"))));
}

TEST_F(PeerInfoCoderTest, UnsignedPeerInfo) {
  const auto unsigned_info = PeerInfo::new_unsigned(*routing, RoutingDomain::LocalNetwork, vector_node_info());
  ASSERT_TRUE(unsigned_info) << unsigned_info.error().to_string();
  EXPECT_EQ(unsigned_info->routing_domain(), RoutingDomain::LocalNetwork);
  EXPECT_EQ(unsigned_info->node_ids(),
            NodeIdGroup::typed_group_from_value(NodeId(kCryptoKindLMK0, BareNodeId(public_key.bytes()))));
  EXPECT_TRUE(unsigned_info->signatures().empty());
  // The node info is encoded exactly as the hand-made vector lays it out.
  EXPECT_EQ(unsigned_info->node_info_message(), vector_message());

  const NodeInfo keyless = NodeInfo::create(1, {}, {}, {}, {}, {}, {}, {});
  const auto refused = PeerInfo::new_unsigned(*routing, RoutingDomain::PublicInternet, keyless);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            LumerkAPIError::internal("no public keys for peer info (PublicInternet)\n" + keyless.debug_text()));
}

}  // namespace
}  // namespace lumerk::peer_info_coder_test
