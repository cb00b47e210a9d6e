// The RPC operation on the wire: hand-made messages written from the
// layout, several segments against one, the failures of the kind and reply
// steps and of the sender's peer info, op ids, and every question,
// statement and answer through operation bytes.
#include <gtest/gtest.h>

#include <capnp/message.h>
#include <capnp/serialize.h>

#include <set>
#include <string>
#include <vector>

#include "lumerk_core/net_base/types/address.h"
#include "lumerk_core/rpc_coders/node_info_coder.h"
#include "lumerk_core/rpc_coders/operations/operation.h"
#include "lumerk_core/rpc_coders/operations/tests/operation_fixture.h"
#include "lumerk_core/rpc_coders/operations/tests/operation_test_support.h"
#include "lumerk_core/rpc_coders/peer_info_coder.h"
#include "lumerk_core/rpc_coders/typed_key_coder.h"
#include "lumerk_tools/tools.h"

namespace lumerk::operation_test {
namespace {

using namespace testing;
using Bytes = std::vector<uint8_t>;
using LE = ListElements;

constexpr uint64_t kOpId = 0x0102030405060708;
constexpr uint64_t kTargetTs = 0x0006'0C1B'2A39'4857;

RPCQuestion question(RPCQuestionDetail detail, RespondTo respond_to = RespondTo::sender()) {
  return RPCQuestion(std::move(respond_to), std::move(detail));
}

template <class Record>
RPCQuestionDetail qd(RPCResult<Record> r) {
  return RPCQuestionDetail{ok(std::move(r))};
}
template <class Record>
RPCStatementDetail sd(RPCResult<Record> r) {
  return RPCStatementDetail{ok(std::move(r))};
}
template <class Record>
RPCAnswerDetail ad(RPCResult<Record> r) {
  return RPCAnswerDetail{ok(std::move(r))};
}

RPCOperation find_node_operation() {
  return RPCOperation(kOpId, SenderPeerInfo{nullptr, kTargetTs},
                      RPCOperationKind::question(question(qd(RPCOperationFindNodeQ::create(
                          hash_coordinate(), {Capability::from_chars("ROUT"), Capability::from_chars("ABCD")})))));
}

// The FindNodeQ operation above, word by word.
std::vector<uint64_t> find_node_words() {
  return {
      struct_pointer(0, 3, 2),  // root RPCOperation (3, 2)
      kOpId,                    // data bytes 0..7
      kTargetTs,                // data bytes 8..15
      0,                        // kind tag 0 (question) at bytes 16..17
      0,                        // pointer 0: no sender peer info
      struct_pointer(0, 1, 2),  // pointer 1: the question (1, 2)
      uint64_t{1} << 16,        // respond_to 0 at bytes 0..1, detail 1 (FindNodeQ) at bytes 2..3
      0,                        // no reply route
      struct_pointer(0, 0, 2),  // the FindNodeQ member (0, 2)
      struct_pointer(1, 1, 1),  // its hash coordinate, a typed key (1, 1)
      list_pointer(6, LE::FourBytes, 2),
      kLmk0Word,
      list_pointer(0, LE::Byte, 32),
      0x3333333333333333,
      0x3333333333333333,
      0x3333333333333333,
      0x3333333333333333,
      uint64_t{fourcc("ABCD")} << 32 | fourcc("ROUT"),
  };
}

Bytes library_framed(capnp::MessageBuilder& m) {
  const auto words = capnp::messageToFlatArray(m);
  const auto bytes = words.asBytes();
  return Bytes(bytes.begin(), bytes.end());
}

uint32_t le32_at(const Bytes& b, std::size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

class OperationTest : public OperationFixture {
 protected:
  RPCResult<RPCOperation> decode(const Bytes& bytes) const { return decode_operation_bytes(context(), bytes); }

  // An operation root built by the library, for inputs the encoder never
  // writes.
  static Bytes operation_with(const std::function<void(wire::RPCOperation::Builder)>& fill) {
    return built<wire::RPCOperation>(fill);
  }
};

TEST_F(OperationTest, HandMadeMessages) {
  {
    SCOPED_TRACE("the empty root");
    const auto decoded = decode(framed({struct_pointer(-1, 0, 0)}));
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded,
              RPCOperation(0, SenderPeerInfo{},
                           RPCOperationKind::question(question(qd(RPCOperationStatusQ::create(std::nullopt))))));
    EXPECT_EQ(decoded->desc(), "StatusQ");
    EXPECT_TRUE(decoded->kind().as_question()->respond_to().is_sender());
    EXPECT_FALSE(decoded->sender_peer_info().opt_peer_info);
  }
  {
    SCOPED_TRACE("FindNodeQ");
    const Bytes bytes = framed(find_node_words());
    const auto decoded = decode(bytes);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded, find_node_operation());
    EXPECT_EQ(decoded->desc(), "FindNodeQ");
    EXPECT_EQ(ok(encode_operation_bytes(*decoded)), bytes);
  }
  {
    SCOPED_TRACE("StatusA with sender info");
    const Bytes bytes = framed({
        struct_pointer(0, 3, 2), kOpId, 0,
        2,  // kind tag 2 (answer)
        0, struct_pointer(0, 1, 1),
        0,                                        // answer detail tag 0 (StatusA)
        struct_pointer(0, 0, 2),                  // StatusA (0, 2)
        0,                                        // no node status
        struct_pointer(0, 0, 1),                  // SenderInfo (0, 1)
        struct_pointer(0, 1, 1),                  // SocketAddress (1, 1)
        5150,                                     // port
        struct_pointer(0, 1, 1),                  // Address (1, 1)
        fourcc("ipV4"), struct_pointer(0, 1, 0),  // AddressIPV4 (1, 0)
        0xC0000201,                               // 192.0.2.1
    });
    const auto decoded = decode(bytes);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    const SenderInfo sender{SocketAddress{Address::ipv4({192, 0, 2, 1}), 5150}};
    EXPECT_EQ(*decoded,
              RPCOperation(kOpId, SenderPeerInfo{},
                           RPCOperationKind::answer(RPCAnswer(ad(RPCOperationStatusA::create(std::nullopt, sender))))));
    EXPECT_EQ(ok(encode_operation_bytes(*decoded)), bytes);
  }
}

TEST_F(OperationTest, SeveralSegmentsDecodeLikeOne) {
  // Segments of 7 words put the question, the key and its bytes apart, so
  // that pointers cross segments through far pointers.
  capnp::MallocMessageBuilder m(7, capnp::AllocationStrategy::FIXED_SIZE);
  ASSERT_TRUE(wire_boundary([&] { return encode_operation(find_node_operation(), m.initRoot<wire::RPCOperation>()); }));
  const Bytes three = library_framed(m);
  ASSERT_EQ(le32_at(three, 0), 2u) << "segment count - 1";
  const auto decoded = decode(three);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(*decoded, find_node_operation());
  // Written again, it is one segment: exactly the hand-made bytes.
  EXPECT_EQ(ok(encode_operation_bytes(*decoded)), framed(find_node_words()));
}

TEST_F(OperationTest, Failures) {
  struct Row {
    std::string name;
    Bytes bytes;
    RPCError expected;
  };
  const auto with_sender = [&](const SharedPeerInfo& peer) {
    return operation_with([&](wire::RPCOperation::Builder b) {
      if (peer)
        (void)encode_peer_info(*peer, b.initSenderPeerInfo());
      else
        b.initSenderPeerInfo().setNodeInfoMessage(data_of(vector_message()));
      b.getKind().initQuestion().getDetail().initStatusQ();
    });
  };
  const Row rows[] = {
      {"kind tag 3", framed({struct_pointer(0, 3, 2), 0, 0, 3, 0, 0}), RPCError::ignore("not in schema")},
      {"reply tag 2", framed({struct_pointer(0, 3, 2), 0, 0, 0, 0, struct_pointer(0, 1, 2), 2, 0, 0}),
       RPCError::ignore("not in schema")},
      {"reply tag 1 with no pointers", framed({struct_pointer(0, 3, 2), 0, 0, 0, 0, struct_pointer(0, 1, 0), 1}),
       RPCError::ignore("missing public_key")},
      {"sender peer info without signatures", with_sender(nullptr), RPCError::ignore("missing signatures")},
      {"21 peers", operation_with([&](wire::RPCOperation::Builder b) {
         auto list = b.getKind().initAnswer().getDetail().initFindNodeA().initPeers(21);
         for (auto element : list) (void)encode_peer_info(*signed_peer_info(), element);
       }),
       RPCError::ignore("peers_reader length > MAX_FIND_NODE_A_PEERS_LEN")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto decoded = decode(row.bytes);
    ASSERT_FALSE(decoded) << decoded->desc();
    EXPECT_EQ(decoded.error(), row.expected);
  }

  // A sender peer info whose signature does not verify fails the whole
  // operation with the peer-info decoder's error.
  const Bytes tampered = with_sender(tampered_peer_info());
  const auto from_peer = decode_message<wire::PeerInfo>(
      ok(encode_message<wire::PeerInfo>(
          [&](wire::PeerInfo::Builder b) { return encode_peer_info(*tampered_peer_info(), b); })),
      [&](wire::PeerInfo::Reader r) { return decode_peer_info(context(), r); });
  ASSERT_FALSE(from_peer);
  const auto decoded = decode(tampered);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), from_peer.error());
  EXPECT_EQ(decoded.error().kind(), RPCErrorKind::Protocol);

  // Malformed: the kind member is a list pointer.
  const auto malformed = decode(framed({struct_pointer(0, 3, 2), 0, 0, 2, 0, list_pointer(0, LE::Byte, 0)}));
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().kind(), RPCErrorKind::Protocol);
}

TEST_F(OperationTest, PeerElementFailingWithIgnoreIsDroppedInsideAnOperation) {
  const Bytes bytes = operation_with([&](wire::RPCOperation::Builder b) {
    auto list = b.getKind().initAnswer().getDetail().initFindNodeA().initPeers(3);
    (void)encode_peer_info(*signed_peer_info(), list[0]);
    list[1].setNodeInfoMessage(data_of(vector_message()));  // no signatures: Ignore
    (void)encode_peer_info(*signed_peer_info(), list[2]);
  });
  const auto decoded = decode(bytes);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(decoded->kind().as_answer()->detail(),
            ad(RPCOperationFindNodeA::create({signed_peer_info(), signed_peer_info()})));
}

TEST_F(OperationTest, OperationIds) {
  const auto status = [] { return question(qd(RPCOperationStatusQ::create(std::nullopt))); };
  std::set<uint64_t> ids;
  for (int i = 0; i < 4; ++i) ids.insert(RPCOperation::new_question(status(), {}).op_id());
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_NE(RPCOperation::new_statement(RPCStatement(sd(set_app_message(Bytes{1}))), {}).op_id(),
            RPCOperation::new_statement(RPCStatement(sd(set_app_message(Bytes{1}))), {}).op_id());

  for (const uint64_t id : {uint64_t{0}, kOpId, ~uint64_t{0}}) {
    SCOPED_TRACE(id);
    const RPCOperation asked(id, SenderPeerInfo{}, RPCOperationKind::question(status()));
    const auto answer = RPCOperation::new_answer(
        asked, RPCAnswer(ad(RPCOperationStatusA::create(std::nullopt, std::nullopt))), SenderPeerInfo{nullptr, 5});
    EXPECT_EQ(answer.op_id(), id);
    EXPECT_EQ(answer.sender_peer_info().target_node_info_ts, 5u);
    const Bytes asked_bytes = ok(encode_operation_bytes(asked));
    const Bytes answer_bytes = ok(encode_operation_bytes(answer));
    // Data bytes 0..7 of the root follow the framing and the root pointer.
    EXPECT_TRUE(std::equal(asked_bytes.begin() + 16, asked_bytes.begin() + 24, answer_bytes.begin() + 16));
    const auto decoded = decode(answer_bytes);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(decoded->op_id(), id);
  }
}

TEST_F(OperationTest, EveryKindRoundTripsThroughOperationBytes) {
  const auto value = std::make_shared<const SignedValueData>(signed_value());
  const auto route = std::make_shared<const PrivateRoute>(private_route());
  std::vector<RPCOperationKind> kinds;
  const auto add_question = [&](RPCQuestionDetail d) {
    kinds.push_back(RPCOperationKind::question(question(std::move(d))));
  };
  add_question(qd(RPCOperationStatusQ::create(NodeStatus{})));
  add_question(qd(RPCOperationFindNodeQ::create(hash_coordinate(), {Capability::from_chars("ROUT")})));
  add_question(qd(RPCOperationAppCallQ::create(Bytes(MAX_APP_CALL_Q_MESSAGE_LEN, 9))));
  add_question(qd(RPCOperationGetValueQ::create(record_key(), 3, true)));
  add_question(qd(RPCOperationSetValueQ::create(record_key(), 1, signed_value(), descriptor())));
  add_question(qd(RPCOperationWatchValueQ::create(record_key(), ranges({{0, 4}}), 10, 1, std::nullopt)));
  add_question(qd(RPCOperationInspectValueQ::create(record_key(), ranges({{1, 1}}), false)));
  add_question(qd(RPCOperationTransactBeginQ::create(record_key(), std::nullopt, true)));
  add_question(
      qd(RPCOperationTransactCommandQ::create(record_key(), 5, TransactCommand::Set, std::nullopt, 2u, value)));
  kinds.push_back(RPCOperationKind::question(
      question(qd(RPCOperationStatusQ::create(std::nullopt)), RespondTo::private_route(route))));
  for (auto detail : {sd(set_validate_dial_info(kDialInfo, Bytes(130, 1), true)), this->route(),
                      sd(set_value_changed(record_key(), ranges({{2, 3}}), 1, 7, signed_value())), signal(),
                      sd(set_return_receipt(Bytes(130, 2))), sd(set_app_message(Bytes{4, 5}))})
    kinds.push_back(RPCOperationKind::statement(RPCStatement(std::move(detail))));
  const PeerList peers{signed_peer_info()};
  for (auto detail : {
           ad(RPCOperationStatusA::create(NodeStatus{},
                                          SenderInfo{SocketAddress{Address::ipv4({192, 0, 2, 1}), 5150}})),
           ad(RPCOperationFindNodeA::create(PeerList(MAX_FIND_NODE_A_PEERS_LEN, signed_peer_info()))),
           ad(RPCOperationAppCallA::create(Bytes{1})),
           ad(RPCOperationGetValueA::create(true, signed_value(), peers, descriptor())),
           ad(RPCOperationSetValueA::create(false, true, std::nullopt, peers)),
           ad(RPCOperationWatchValueA::create(true, 100, peers, 9)),
           ad(RPCOperationInspectValueA::create(true, {1, std::nullopt}, peers, std::nullopt)),
           ad(RPCOperationTransactBeginA::create(true, false, descriptor(), 4, 10, {2}, peers)),
           ad(RPCOperationTransactCommandA::create(true, 10, SeqList{}, 1u, value)),
       })
    kinds.push_back(RPCOperationKind::answer(RPCAnswer(std::move(detail))));

  bool with_peer_info = false;
  for (auto& kind : kinds) {
    SCOPED_TRACE(std::string(kind.kind_name()) + " " + std::string(kind.desc()));
    // Every other operation carries the sender's own peer info.
    with_peer_info = !with_peer_info;
    const RPCOperation operation(random_u64(), SenderPeerInfo{with_peer_info ? signed_peer_info() : nullptr, kTargetTs},
                                 std::move(kind));
    const Bytes bytes = ok(encode_operation_bytes(operation));
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(le32_at(bytes, 0), 0u) << "one segment";
    EXPECT_EQ(le32_at(bytes, 4), (bytes.size() - 8) / 8);
    EXPECT_EQ(bytes.size() % 8, 0u);
    const auto decoded = decode(bytes);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded, operation);
    EXPECT_EQ(ok(encode_operation_bytes(*decoded)), bytes);
  }
}

TEST_F(OperationTest, NamesByKindAndPosition) {
  const RPCOperation signal_op(1, {}, RPCOperationKind::statement(RPCStatement(signal())));
  EXPECT_EQ(signal_op.desc(), "Signal");
  EXPECT_EQ(signal_op.kind().kind_name(), "Statement");
  EXPECT_EQ(signal_op.kind().as_question(), nullptr);
  const RPCOperation answer_op(1, {},
                               RPCOperationKind::answer(RPCAnswer(ad(RPCOperationTransactCommandA::create(
                                   false, 0, std::nullopt, std::nullopt, nullptr)))));
  EXPECT_EQ(answer_op.desc(), "TransactCommandA");
  EXPECT_EQ(RespondTo::sender().desc(), "Sender");
}

}  // namespace
}  // namespace lumerk::operation_test
