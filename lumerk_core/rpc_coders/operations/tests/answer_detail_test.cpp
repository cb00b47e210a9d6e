// Answer details on the wire with real signed peer infos: round trips of
// every answer, the peer-list rule, the sequence-number lists, the field
// rules of the transaction answers, the refusals of the decoder and the
// fixed error kinds of the constructors.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/net_base/types/address.h"
#include "lumerk_core/rpc_coders/operations/answer_detail.h"
#include "lumerk_core/rpc_coders/operations/tests/operation_fixture.h"
#include "lumerk_core/rpc_coders/operations/tests/operation_test_support.h"
#include "lumerk_core/rpc_coders/peer_info_coder.h"
#include "lumerk_core/rpc_coders/signed_value_coder.h"

namespace lumerk::answer_detail_test {
namespace {

using namespace testing;
using Bytes = std::vector<uint8_t>;
using Detail = wire::Answer::Detail;

template <class Record>
RPCAnswerDetail a(RPCResult<Record> record) {
  return RPCAnswerDetail{ok(std::move(record))};
}

Bytes answer_with(const std::function<void(Detail::Builder)>& fill) {
  return built<wire::Answer>([&](wire::Answer::Builder b) { fill(b.getDetail()); });
}

Bytes encode_answer_bytes(const RPCAnswerDetail& detail) {
  return ok(encode_message<wire::Answer>([&](wire::Answer::Builder b) { return encode_answer(detail, b); }));
}

class AnswerDetailTest : public OperationFixture {
 protected:
  RPCResult<RPCAnswerDetail> decode(const Bytes& bytes) const {
    const OperationDecodeContext ctx = context();
    return decode_message<wire::Answer>(bytes, [&](wire::Answer::Reader r) { return decode_answer(ctx, r); });
  }

  PeerList peers(std::size_t n) const { return PeerList(n, signed_peer_info()); }

  // A FindNodeA peer list written element by element: `true` a signed peer,
  // `false` one without signatures (which fails with Ignore).
  Bytes find_node_peers(const std::vector<bool>& signed_peers) const {
    return answer_with([&](Detail::Builder d) {
      auto list = d.initFindNodeA().initPeers(static_cast<unsigned>(signed_peers.size()));
      for (unsigned i = 0; i < signed_peers.size(); ++i) {
        if (signed_peers[i])
          (void)encode_peer_info(*signed_peer_info(), list[i]);
        else
          list[i].setNodeInfoMessage(data_of(vector_message()));
      }
    });
  }
};

TEST_F(AnswerDetailTest, EveryAnswerRoundTrips) {
  const SenderInfo sender{SocketAddress{Address::ipv4({192, 0, 2, 1}), 5150}};
  const auto value = std::make_shared<const SignedValueData>(signed_value());
  const RPCAnswerDetail rows[] = {
      a(RPCOperationStatusA::create(std::nullopt, std::nullopt)),
      a(RPCOperationStatusA::create(NodeStatus{}, sender)),
      a(RPCOperationFindNodeA::create(peers(2))),
      a(RPCOperationFindNodeA::create({})),
      a(RPCOperationAppCallA::create(Bytes{1, 2, 3})),
      a(RPCOperationAppCallA::create(Bytes(MAX_APP_CALL_A_MESSAGE_LEN, 7))),
      a(RPCOperationGetValueA::create(true, signed_value(), peers(1), descriptor())),
      a(RPCOperationGetValueA::create(false, std::nullopt, {}, std::nullopt)),
      a(RPCOperationSetValueA::create(false, true, signed_value(9), peers(1))),
      a(RPCOperationSetValueA::create(true, false, std::nullopt, {})),
      a(RPCOperationWatchValueA::create(true, 600000000, peers(1), 0x0102030405060708)),
      a(RPCOperationInspectValueA::create(true, {5, std::nullopt, 7}, peers(1), descriptor())),
      a(RPCOperationInspectValueA::create(false, {}, {}, std::nullopt)),
      a(RPCOperationTransactBeginA::create(true, false, descriptor(), 77, 5000, {1, std::nullopt}, peers(1))),
      a(RPCOperationTransactBeginA::create(true, true, std::nullopt, std::nullopt, 0, {}, {})),
      a(RPCOperationTransactBeginA::create(false, false, std::nullopt, std::nullopt, 0, {}, peers(3))),
      a(RPCOperationTransactCommandA::create(true, 10, SeqList{}, std::nullopt, nullptr)),
      a(RPCOperationTransactCommandA::create(true, 10, std::nullopt, 0u, value)),
      a(RPCOperationTransactCommandA::create(true, 0, SeqList{3, std::nullopt}, 4u, nullptr)),
      a(RPCOperationTransactCommandA::create(false, 0, std::nullopt, std::nullopt, nullptr)),
  };
  for (const auto& detail : rows) {
    SCOPED_TRACE(detail.desc());
    const Bytes bytes = encode_answer_bytes(detail);
    const auto decoded = decode(bytes);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded, detail);
    EXPECT_EQ(encode_answer_bytes(*decoded), bytes);
  }
}

TEST_F(AnswerDetailTest, NamesFollowThePositionAndTheWireTagEqualsIt) {
  const auto inspect = a(RPCOperationInspectValueA::create(false, {}, {}, std::nullopt));
  EXPECT_EQ(inspect.desc(), "InspectValueA");
  EXPECT_EQ(inspect.value.index(), 6u);
  const Bytes bytes = encode_answer_bytes(inspect);
  // Data bytes 0..1 of the answer struct (word 1) carry the tag.
  EXPECT_EQ(bytes[8 + 8], 6);
  EXPECT_EQ(bytes[8 + 8 + 1], 0);
  EXPECT_EQ(a(RPCOperationTransactCommandA::create(false, 0, std::nullopt, std::nullopt, nullptr)).desc(),
            "TransactCommandA");
}

TEST_F(AnswerDetailTest, SequenceNumbersTravelWithAllOnesForNone) {
  const Bytes bytes =
      encode_answer_bytes(a(RPCOperationInspectValueA::create(true, {5, std::nullopt, 7}, {}, std::nullopt)));
  const Bytes list = hex("05000000 ffffffff 07000000");
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), list.begin(), list.end()), bytes.end());
}

TEST_F(AnswerDetailTest, PeerListDropsIgnoredElementsAndFailsOnAnyOtherFailure) {
  const auto mixed = decode(find_node_peers({true, false, true}));
  ASSERT_TRUE(mixed) << mixed.error().to_string();
  EXPECT_EQ(*mixed, a(RPCOperationFindNodeA::create(peers(2))));

  const auto none_kept = decode(find_node_peers({false, false}));
  ASSERT_TRUE(none_kept) << none_kept.error().to_string();
  EXPECT_TRUE(std::get<RPCOperationFindNodeA>(none_kept->value).fields().peers.empty());

  EXPECT_TRUE(decode(find_node_peers(std::vector<bool>(20, true))));
  // The length is judged before any element: 21 unsigned elements fail
  // with the length text, not with their own.
  const auto too_many = decode(find_node_peers(std::vector<bool>(21, false)));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), RPCError::ignore("peers_reader length > MAX_FIND_NODE_A_PEERS_LEN"));

  const Bytes tampered = answer_with([&](Detail::Builder d) {
    auto list = d.initFindNodeA().initPeers(2);
    (void)encode_peer_info(*signed_peer_info(), list[0]);
    (void)encode_peer_info(*tampered_peer_info(), list[1]);
  });
  const auto failed = decode(tampered);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), RPCErrorKind::Protocol) << failed.error().to_string();
  EXPECT_NE(failed.error().message().find("invalid signature for node info"), std::string::npos);
}

TEST_F(AnswerDetailTest, RefusalsOfTheDecoder) {
  struct Row {
    std::string name;
    Bytes bytes;
    RPCError expected;
  };
  const auto seqs_list = [](auto b, unsigned n) { b.initSeqs(n); };
  const Row rows[] = {
      {"detail tag 9", root_struct("09000000 00000000", 1), RPCError::ignore("not in schema")},
      {"tag 1 without member", root_struct("01000000 00000000", 1), RPCError::ignore("missing peers")},
      {"StatusA sender info without socket address",
       answer_with([](Detail::Builder d) { d.initStatusA().initSenderInfo(); }),
       RPCError::ignore("missing socket_address")},
      {"AppCallA without message", answer_with([](Detail::Builder d) { d.initAppCallA(); }),
       RPCError::ignore("missing message")},
      {"AppCallA one byte over",
       answer_with([](Detail::Builder d) { d.initAppCallA().initMessage(MAX_APP_CALL_A_MESSAGE_LEN + 1); }),
       RPCError::ignore("mr length > MAX_APP_CALL_A_MESSAGE_LEN")},
      {"GetValueA without peers", answer_with([](Detail::Builder d) { d.initGetValueA().setAccepted(true); }),
       RPCError::ignore("missing peers")},
      {"GetValueA 21 peers", answer_with([](Detail::Builder d) { d.initGetValueA().initPeers(21); }),
       RPCError::ignore("peers_reader length > MAX_GET_VALUE_A_PEERS_LEN")},
      {"SetValueA 21 peers", answer_with([](Detail::Builder d) { d.initSetValueA().initPeers(21); }),
       RPCError::ignore("peers_reader length > MAX_SET_VALUE_A_PEERS_LEN")},
      {"WatchValueA without peers", answer_with([](Detail::Builder d) { d.initWatchValueA().setWatchId(1); }),
       RPCError::ignore("missing peers")},
      {"WatchValueA 21 peers", answer_with([](Detail::Builder d) { d.initWatchValueA().initPeers(21); }),
       RPCError::ignore("peers_reader length > MAX_WATCH_VALUE_A_PEERS_LEN")},
      {"InspectValueA without seqs", answer_with([](Detail::Builder d) { d.initInspectValueA().initPeers(0); }),
       RPCError::ignore("missing seqs")},
      {"InspectValueA 1025 seqs",
       answer_with([&](Detail::Builder d) { seqs_list(d.initInspectValueA(), MAX_INSPECT_VALUE_A_SEQS_LEN + 1); }),
       RPCError::ignore("seqs_reader length > MAX_INSPECT_VALUE_A_SEQS_LEN")},
      {"InspectValueA without peers", answer_with([&](Detail::Builder d) { seqs_list(d.initInspectValueA(), 1); }),
       RPCError::ignore("missing peers")},
      {"InspectValueA 21 peers", answer_with([&](Detail::Builder d) {
         auto b = d.initInspectValueA();
         seqs_list(b, 1);
         b.initPeers(21);
       }),
       RPCError::ignore("peers_reader length > MAX_INSPECT_VALUE_A_PEERS_LEN")},
      {"TransactBeginA without seqs", answer_with([](Detail::Builder d) { d.initTransactBeginA(); }),
       RPCError::ignore("missing seqs")},
      {"TransactBeginA 1025 seqs",
       answer_with([&](Detail::Builder d) { seqs_list(d.initTransactBeginA(), MAX_TRANSACT_BEGIN_A_SEQS_LEN + 1); }),
       RPCError::ignore("seqs_reader length > MAX_TRANSACT_BEGIN_A_SEQS_LEN")},
      {"TransactBeginA 21 peers", answer_with([&](Detail::Builder d) {
         auto b = d.initTransactBeginA();
         seqs_list(b, 0);
         b.initPeers(21);
       }),
       RPCError::ignore("peers_reader length > MAX_TRANSACT_BEGIN_A_PEERS_LEN")},
      {"TransactBeginA accepted, needing and carrying a descriptor", answer_with([&](Detail::Builder d) {
         auto b = d.initTransactBeginA();
         b.setAccepted(true);
         b.setNeedDescriptor(true);
         encode_signed_value_descriptor(descriptor(), b.initDescriptor());
         seqs_list(b, 0);
       }),
       RPCError::protocol("need_descriptor but already provided")},
      {"TransactBeginA not accepted with duration 1", answer_with([&](Detail::Builder d) {
         auto b = d.initTransactBeginA();
         b.setDuration(1);
         seqs_list(b, 0);
       }),
       RPCError::protocol("not accepted but fields provided")},
      {"TransactBeginA not accepted with one seq",
       answer_with([&](Detail::Builder d) { seqs_list(d.initTransactBeginA(), 1); }),
       RPCError::protocol("not accepted but fields provided")},
      {"TransactCommandA 1025 seqs", answer_with([&](Detail::Builder d) {
         auto b = d.initTransactCommandA();
         b.setTransactionValid(true);
         seqs_list(b, MAX_TRANSACT_COMMAND_A_SEQS_LEN + 1);
       }),
       RPCError::ignore("seqs_reader length > MAX_TRANSACT_COMMAND_A_SEQS_LEN")},
      {"TransactCommandA not valid with an empty seqs list", answer_with([&](Detail::Builder d) {
         auto b = d.initTransactCommandA();
         b.setSubkey(0xFFFFFFFF);
         seqs_list(b, 0);
       }),
       RPCError::protocol("not valid but fields provided")},
      {"TransactCommandA with an empty data section reads subkey 0",
       framed({struct_pointer(0, 1, 1), 8, struct_pointer(-1, 0, 0)}),
       RPCError::protocol("not valid but fields provided")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto decoded = decode(row.bytes);
    ASSERT_FALSE(decoded) << text_of(decoded);
    EXPECT_EQ(decoded.error(), row.expected);
  }
}

TEST_F(AnswerDetailTest, AbsentMembersAndOptionalLists) {
  // No member at all: StatusA with nothing.
  const auto status = decode(root_struct("00000000 00000000", 1));
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_EQ(*status, a(RPCOperationStatusA::create(std::nullopt, std::nullopt)));
  // Whatever a node status struct holds, only its presence counts.
  const auto node_status = decode(answer_with([](Detail::Builder d) { d.initStatusA().initNodeStatus(); }));
  ASSERT_TRUE(node_status) << node_status.error().to_string();
  EXPECT_TRUE(std::get<RPCOperationStatusA>(node_status->value).fields().node_status);
  // SetValueA and TransactBeginA without a peer pointer have no peers.
  const auto set = decode(answer_with([](Detail::Builder d) { d.initSetValueA().setAccepted(true); }));
  ASSERT_TRUE(set) << set.error().to_string();
  EXPECT_EQ(*set, a(RPCOperationSetValueA::create(true, false, std::nullopt, {})));
  const auto begin = decode(answer_with([](Detail::Builder d) { d.initTransactBeginA().initSeqs(0); }));
  ASSERT_TRUE(begin) << begin.error().to_string();
  EXPECT_EQ(*begin, a(RPCOperationTransactBeginA::create(false, false, std::nullopt, std::nullopt, 0, {}, {})));
  // An invalid TransactCommandA with no seqs and no subkey decodes.
  const auto command = decode(answer_with([](Detail::Builder d) { d.initTransactCommandA().setSubkey(0xFFFFFFFF); }));
  ASSERT_TRUE(command) << command.error().to_string();
  EXPECT_EQ(*command, a(RPCOperationTransactCommandA::create(false, 0, std::nullopt, std::nullopt, nullptr)));
}

TEST(AnswerRecords, ConstructorsReportTheirFixedKinds) {
  const PeerList peers21(21, nullptr);
  const SeqList seqs1025(1025, 1);
  struct Row {
    std::string name;
    std::function<RPCResult<void>()> build;
    RPCError expected;
  };
  const auto drop = [](auto r) -> RPCResult<void> {
    if (!r) return err(std::move(r.error()));
    return {};
  };
  const Row rows[] = {
      {"FindNodeA", [&] { return drop(RPCOperationFindNodeA::create(peers21)); },
       RPCError::internal("encoded find node peers length too long")},
      {"AppCallA", [&] { return drop(RPCOperationAppCallA::create(Bytes(MAX_APP_CALL_A_MESSAGE_LEN + 1))); },
       RPCError::ignore("AppCallA message too long to set")},
      {"GetValueA", [&] { return drop(RPCOperationGetValueA::create(true, std::nullopt, peers21, std::nullopt)); },
       RPCError::protocol("encoded GetValueA peers length too long")},
      {"SetValueA", [&] { return drop(RPCOperationSetValueA::create(true, false, std::nullopt, peers21)); },
       RPCError::internal("encoded SetValueA peers length too long")},
      {"WatchValueA", [&] { return drop(RPCOperationWatchValueA::create(true, 1, peers21, 1)); },
       RPCError::internal("WatchValueA peers length too long")},
      {"InspectValueA seqs before peers",
       [&] { return drop(RPCOperationInspectValueA::create(true, seqs1025, peers21, std::nullopt)); },
       RPCError::protocol("encoded InspectValueA seqs length too long")},
      {"InspectValueA peers", [&] { return drop(RPCOperationInspectValueA::create(true, {}, peers21, std::nullopt)); },
       RPCError::protocol("encoded InspectValueA peers length too long")},
      {"TransactBeginA need_descriptor with descriptor",
       [&] { return drop(RPCOperationTransactBeginA::create(true, true, descriptor(), 1, 0, {}, {})); },
       RPCError::internal("need_descriptor but already provided")},
      {"TransactBeginA not accepted with duration",
       [&] { return drop(RPCOperationTransactBeginA::create(false, false, std::nullopt, std::nullopt, 1, {}, {})); },
       RPCError::internal("not accepted but fields provided")},
      {"TransactBeginA transaction id 0",
       [&] { return drop(RPCOperationTransactBeginA::create(true, false, std::nullopt, 0, 0, {}, {})); },
       RPCError::internal("invalid transaction id")},
      {"TransactBeginA seqs",
       [&] { return drop(RPCOperationTransactBeginA::create(true, false, std::nullopt, 1, 0, seqs1025, {})); },
       RPCError::internal("encoded TransactBeginA seqs length too long")},
      {"TransactBeginA peers",
       [&] { return drop(RPCOperationTransactBeginA::create(true, false, std::nullopt, 1, 0, {}, peers21)); },
       RPCError::internal("encoded TransactBeginA peers length too long")},
      {"TransactCommandA seqs",
       [&] { return drop(RPCOperationTransactCommandA::create(true, 0, seqs1025, std::nullopt, nullptr)); },
       RPCError::protocol("encoded TransactCommandA seqs length too long")},
      {"TransactCommandA not valid with empty seqs",
       [&] { return drop(RPCOperationTransactCommandA::create(false, 0, SeqList{}, std::nullopt, nullptr)); },
       RPCError::internal("not valid but fields provided")},
      {"TransactCommandA not valid with subkey",
       [&] { return drop(RPCOperationTransactCommandA::create(false, 0, std::nullopt, 0u, nullptr)); },
       RPCError::internal("not valid but fields provided")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.build(), err(row.expected));
  }
  // At the limits every constructor accepts.
  EXPECT_TRUE(RPCOperationFindNodeA::create(PeerList(20, nullptr)));
  EXPECT_TRUE(RPCOperationAppCallA::create(Bytes(MAX_APP_CALL_A_MESSAGE_LEN)));
  EXPECT_TRUE(RPCOperationInspectValueA::create(true, SeqList(1024, 1), PeerList(20, nullptr), std::nullopt));
  EXPECT_TRUE(
      RPCOperationTransactBeginA::create(false, false, std::nullopt, std::nullopt, 0, {}, PeerList(20, nullptr)));
}

}  // namespace
}  // namespace lumerk::answer_detail_test
