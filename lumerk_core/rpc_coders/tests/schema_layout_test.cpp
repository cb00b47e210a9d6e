// The schema's layout against the wire tables: struct sizes, and structs built
// by hand with known bytes at the offsets the coders rely on, read through the
// generated accessors.
#include <gtest/gtest.h>

#include <string>

#include "lumerk_core/rpc_coders/lumerk_rpc.capnp.h"
#include "lumerk_core/rpc_coders/tests/wire_test_support.h"
#include "lumerk_core/rpc_coders/wire_message.h"

namespace lumerk::schema_layout_test {
namespace {

using testing::root_struct;

struct Size {
  uint16_t data_words;
  uint16_t pointers;
  bool operator==(const Size&) const = default;
};

template <class T>
Size size_of() {
  return {T::_capnpPrivate::dataWordSize, T::_capnpPrivate::pointerCount};
}

TEST(SchemaLayout, StructSizes) {
  const std::pair<std::string, std::pair<Size, Size>> rows[] = {
      {"TypedKey", {size_of<wire::TypedKey>(), {1, 1}}},
      {"BareKey", {size_of<wire::BareKey>(), {0, 1}}},
      {"AddressIPV4", {size_of<wire::AddressIPV4>(), {1, 0}}},
      {"AddressIPV6", {size_of<wire::AddressIPV6>(), {2, 0}}},
      {"Address", {size_of<wire::Address>(), {1, 1}}},
      {"SocketAddress", {size_of<wire::SocketAddress>(), {1, 1}}},
      {"DialInfoUDP", {size_of<wire::DialInfoUDP>(), {0, 1}}},
      {"DialInfoTCP", {size_of<wire::DialInfoTCP>(), {0, 1}}},
      {"DialInfoWS", {size_of<wire::DialInfoWS>(), {0, 2}}},
      {"DialInfo", {size_of<wire::DialInfo>(), {1, 1}}},
      {"DialInfoDetail", {size_of<wire::DialInfoDetail>(), {1, 1}}},
      {"SenderInfo", {size_of<wire::SenderInfo>(), {0, 1}}},
      {"CryptoInfo", {size_of<wire::CryptoInfo>(), {1, 1}}},
      {"CryptoInfoLMK0", {size_of<wire::CryptoInfoLMK0>(), {0, 1}}},
      {"RelayInfo", {size_of<wire::RelayInfo>(), {2, 4}}},
      {"NodeInfo", {size_of<wire::NodeInfo>(), {1, 7}}},
      {"PeerInfo", {size_of<wire::PeerInfo>(), {0, 2}}},
      {"RouteHopData", {size_of<wire::RouteHopData>(), {0, 2}}},
      {"RouteHop", {size_of<wire::RouteHop>(), {1, 2}}},
      {"PrivateRoute", {size_of<wire::PrivateRoute>(), {1, 2}}},
      {"SafetyRoute", {size_of<wire::SafetyRoute>(), {1, 2}}},
      {"RoutedOperation", {size_of<wire::RoutedOperation>(), {1, 3}}},
      {"SignalInfo", {size_of<wire::SignalInfo>(), {1, 1}}},
      {"SignalInfoHolePunch", {size_of<wire::SignalInfoHolePunch>(), {0, 3}}},
      {"SignalInfoReverseConnect", {size_of<wire::SignalInfoReverseConnect>(), {0, 2}}},
      {"ValueData", {size_of<wire::ValueData>(), {1, 3}}},
      {"SignedValueData", {size_of<wire::SignedValueData>(), {0, 2}}},
      {"SignedValueDescriptor", {size_of<wire::SignedValueDescriptor>(), {0, 3}}},
      {"SubkeyRange", {size_of<wire::SubkeyRange>(), {1, 0}}},
      {"NodeStatus", {size_of<wire::NodeStatus>(), {0, 0}}},
      {"StatusQ", {size_of<wire::OperationStatusQ>(), {0, 1}}},
      {"FindNodeQ", {size_of<wire::OperationFindNodeQ>(), {0, 2}}},
      {"AppCallQ", {size_of<wire::OperationAppCallQ>(), {0, 1}}},
      {"GetValueQ", {size_of<wire::OperationGetValueQ>(), {1, 1}}},
      {"SetValueQ", {size_of<wire::OperationSetValueQ>(), {1, 3}}},
      {"WatchValueQ", {size_of<wire::OperationWatchValueQ>(), {3, 2}}},
      {"InspectValueQ", {size_of<wire::OperationInspectValueQ>(), {1, 2}}},
      {"TransactBeginQ", {size_of<wire::OperationTransactBeginQ>(), {1, 2}}},
      {"TransactCommandQ", {size_of<wire::OperationTransactCommandQ>(), {2, 3}}},
      {"Question", {size_of<wire::Question>(), {1, 2}}},
      {"ValidateDialInfo", {size_of<wire::OperationValidateDialInfo>(), {1, 2}}},
      {"Route", {size_of<wire::OperationRoute>(), {0, 2}}},
      {"ReturnReceipt", {size_of<wire::OperationReturnReceipt>(), {0, 1}}},
      {"AppMessage", {size_of<wire::OperationAppMessage>(), {0, 1}}},
      {"ValueChanged", {size_of<wire::OperationValueChanged>(), {2, 3}}},
      {"Statement", {size_of<wire::Statement>(), {1, 1}}},
      {"StatusA", {size_of<wire::OperationStatusA>(), {0, 2}}},
      {"FindNodeA", {size_of<wire::OperationFindNodeA>(), {0, 1}}},
      {"AppCallA", {size_of<wire::OperationAppCallA>(), {0, 1}}},
      {"GetValueA", {size_of<wire::OperationGetValueA>(), {1, 3}}},
      {"SetValueA", {size_of<wire::OperationSetValueA>(), {1, 2}}},
      {"WatchValueA", {size_of<wire::OperationWatchValueA>(), {3, 1}}},
      {"InspectValueA", {size_of<wire::OperationInspectValueA>(), {1, 3}}},
      {"TransactBeginA", {size_of<wire::OperationTransactBeginA>(), {3, 3}}},
      {"TransactCommandA", {size_of<wire::OperationTransactCommandA>(), {2, 2}}},
      {"Answer", {size_of<wire::Answer>(), {1, 1}}},
      {"RPCOperation", {size_of<wire::RPCOperation>(), {3, 2}}},
      {"SignedOperation", {size_of<wire::SignedOperation>(), {0, 3}}},
  };
  for (const auto& [name, sizes] : rows) {
    EXPECT_EQ(sizes.first.data_words, sizes.second.data_words) << name;
    EXPECT_EQ(sizes.first.pointers, sizes.second.pointers) << name;
  }
}

// Reads the hand-built root through `check`.
template <class Root, class F>
void read_root(const std::vector<uint8_t>& bytes, F check) {
  const auto r = decode_message<Root>(bytes, [&](typename Root::Reader reader) -> RPCResult<void> {
    check(reader);
    return {};
  });
  ASSERT_TRUE(r) << r.error().to_string();
}

TEST(SchemaLayout, OperationAndKindTags) {
  read_root<wire::RPCOperation>(root_struct("8877665544332211 0100000000000080 0200 000000000000", 2),
                                [](wire::RPCOperation::Reader r) {
                                  EXPECT_EQ(r.getOpId(), 0x1122334455667788u);
                                  EXPECT_EQ(r.getTargetNodeInfoTs(), 0x8000000000000001u);
                                  EXPECT_EQ(r.getKind().which(), wire::RPCOperation::Kind::ANSWER);
                                });
  // respond_to tag at bytes 0..1, detail tag at bytes 2..3.
  read_root<wire::Question>(root_struct("0100 0800 00000000", 2), [](wire::Question::Reader r) {
    EXPECT_EQ(r.getRespondTo().which(), wire::Question::RespondTo::PRIVATE_ROUTE);
    EXPECT_EQ(r.getDetail().which(), wire::Question::Detail::TRANSACT_COMMAND_Q);
  });
  read_root<wire::Statement>(root_struct("0500 000000000000", 1), [](wire::Statement::Reader r) {
    EXPECT_EQ(r.getDetail().which(), wire::Statement::Detail::VALUE_CHANGED);
  });
  read_root<wire::Statement>(root_struct("0200 000000000000", 1), [](wire::Statement::Reader r) {
    EXPECT_EQ(r.getDetail().which(), wire::Statement::Detail::SIGNAL);
  });
  read_root<wire::Answer>(root_struct("0800 000000000000", 1), [](wire::Answer::Reader r) {
    EXPECT_EQ(r.getDetail().which(), wire::Answer::Detail::TRANSACT_COMMAND_A);
  });
  read_root<wire::PrivateRoute>(root_struct("0200 000000000000", 2), [](wire::PrivateRoute::Reader r) {
    EXPECT_EQ(r.getHops().which(), wire::PrivateRoute::Hops::EMPTY);
  });
  read_root<wire::SignalInfo>(root_struct("0100 000000000000", 1), [](wire::SignalInfo::Reader r) {
    EXPECT_EQ(r.which(), wire::SignalInfo::REVERSE_CONNECT);
  });
}

TEST(SchemaLayout, QuestionDetailOffsets) {
  // GetValueQ: subkey at bytes 0..3, want_descriptor at bit 32.
  read_root<wire::OperationGetValueQ>(root_struct("04030201 01000000", 1), [](wire::OperationGetValueQ::Reader r) {
    EXPECT_EQ(r.getSubkey(), 0x01020304u);
    EXPECT_TRUE(r.getWantDescriptor());
  });
  read_root<wire::OperationGetValueQ>(root_struct("ffffffff fe000000", 1),
                                      [](wire::OperationGetValueQ::Reader r) { EXPECT_FALSE(r.getWantDescriptor()); });
  // WatchValueQ: duration word 0, count bytes 8..11, watch_id word 2.
  read_root<wire::OperationWatchValueQ>(root_struct("0807060504030201 0a000000 ffffffff 1112131415161718", 2),
                                        [](wire::OperationWatchValueQ::Reader r) {
                                          EXPECT_EQ(r.getDuration(), 0x0102030405060708u);
                                          EXPECT_EQ(r.getCount(), 10u);
                                          EXPECT_EQ(r.getWatchId(), 0x1817161514131211u);
                                        });
  read_root<wire::OperationInspectValueQ>(
      root_struct("01000000 00000000", 2),
      [](wire::OperationInspectValueQ::Reader r) { EXPECT_TRUE(r.getWantDescriptor()); });
  read_root<wire::OperationTransactBeginQ>(
      root_struct("01000000 00000000", 2),
      [](wire::OperationTransactBeginQ::Reader r) { EXPECT_TRUE(r.getWantDescriptor()); });
  // TransactCommandQ: transaction id word 0, command u16 at 8, subkey u32 at 12.
  read_root<wire::OperationTransactCommandQ>(root_struct("0100000000000080 0400 ffff 78563412", 3),
                                             [](wire::OperationTransactCommandQ::Reader r) {
                                               EXPECT_EQ(r.getTransactionId(), 0x8000000000000001u);
                                               EXPECT_EQ(r.getCommand(), 4u);
                                               EXPECT_EQ(r.getSubkey(), 0x12345678u);
                                             });
}

TEST(SchemaLayout, StatementAndAnswerOffsets) {
  read_root<wire::OperationValueChanged>(root_struct("07000000 ffffffff 0102030405060708", 3),
                                         [](wire::OperationValueChanged::Reader r) {
                                           EXPECT_EQ(r.getCount(), 7u);
                                           EXPECT_EQ(r.getWatchId(), 0x0807060504030201u);
                                         });
  read_root<wire::OperationValidateDialInfo>(
      root_struct("01000000 00000000", 2),
      [](wire::OperationValidateDialInfo::Reader r) { EXPECT_TRUE(r.getRedirect()); });
  // SetValueA and TransactBeginA: accepted bit 0, need_descriptor bit 1.
  read_root<wire::OperationSetValueA>(root_struct("02000000 00000000", 2), [](wire::OperationSetValueA::Reader r) {
    EXPECT_FALSE(r.getAccepted());
    EXPECT_TRUE(r.getNeedDescriptor());
  });
  read_root<wire::OperationWatchValueA>(root_struct("01000000 00000000 0102030405060708 1112131415161718", 1),
                                        [](wire::OperationWatchValueA::Reader r) {
                                          EXPECT_TRUE(r.getAccepted());
                                          EXPECT_EQ(r.getDuration(), 0x0807060504030201u);
                                          EXPECT_EQ(r.getWatchId(), 0x1817161514131211u);
                                        });
  read_root<wire::OperationTransactBeginA>(root_struct("03000000 00000000 0102030405060708 1112131415161718", 3),
                                           [](wire::OperationTransactBeginA::Reader r) {
                                             EXPECT_TRUE(r.getAccepted());
                                             EXPECT_TRUE(r.getNeedDescriptor());
                                             EXPECT_EQ(r.getTransactionId(), 0x0807060504030201u);
                                             EXPECT_EQ(r.getDuration(), 0x1817161514131211u);
                                           });
  // TransactCommandA: transaction_valid bit 0, subkey u32 at 4, duration word 1.
  read_root<wire::OperationTransactCommandA>(root_struct("01000000 78563412 0102030405060708", 2),
                                             [](wire::OperationTransactCommandA::Reader r) {
                                               EXPECT_TRUE(r.getTransactionValid());
                                               EXPECT_EQ(r.getSubkey(), 0x12345678u);
                                               EXPECT_EQ(r.getDuration(), 0x0807060504030201u);
                                             });
  read_root<wire::RelayInfo>(root_struct("0102030405060708 424f6b72 00000000", 4), [](wire::RelayInfo::Reader r) {
    EXPECT_EQ(r.getTimestamp(), 0x0807060504030201u);
    EXPECT_EQ(r.getRelayKind(), 0x726B4F42u);  // "rkOB"
  });
}

TEST(SchemaLayout, ShortDataSectionsReadAsZero) {
  // A TransactCommandQ with only its first data word: command End, subkey 0.
  read_root<wire::OperationTransactCommandQ>(root_struct("0500000000000000", 3),
                                             [](wire::OperationTransactCommandQ::Reader r) {
                                               EXPECT_EQ(r.getTransactionId(), 5u);
                                               EXPECT_EQ(r.getCommand(), 0u);
                                               EXPECT_EQ(r.getSubkey(), 0u);
                                             });
  read_root<wire::RPCOperation>(root_struct("", 0), [](wire::RPCOperation::Reader r) {
    EXPECT_EQ(r.getOpId(), 0u);
    EXPECT_EQ(r.getKind().which(), wire::RPCOperation::Kind::QUESTION);
    EXPECT_FALSE(r.hasSenderPeerInfo());
  });
}

}  // namespace
}  // namespace lumerk::schema_layout_test
