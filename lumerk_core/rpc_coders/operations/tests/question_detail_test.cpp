// Question details on the wire: hand-made messages written from the layouts,
// round trips of every question, the limits of decoder and constructor, the
// subkey range list rule, TransactCommandQ's fields and their validation,
// and the refusals of the decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/rpc_coders/operations/tests/operation_test_support.h"
#include "lumerk_core/rpc_coders/signed_value_coder.h"
#include "lumerk_core/rpc_coders/typed_key_coder.h"

namespace lumerk::question_detail_test {
namespace {

using namespace testing;
using Bytes = std::vector<uint8_t>;
using LE = ListElements;
using Detail = wire::Question::Detail;

template <class Record>
RPCQuestionDetail q(RPCResult<Record> record) {
  return RPCQuestionDetail{ok(std::move(record))};
}

// The question struct (1 data word: respond_to 0, the detail tag; 2
// pointers: no reply route, the member right after) in front of `member`.
std::vector<uint64_t> question_words(uint16_t tag, uint16_t data_words, uint16_t pointers) {
  return {struct_pointer(0, 1, 2), uint64_t{tag} << 16, 0, struct_pointer(0, data_words, pointers)};
}

std::vector<uint64_t> concat(std::vector<uint64_t> a, const std::vector<uint64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A typed key struct (1, 1) and its eight value bytes.
const std::vector<uint64_t> kKeyWords = {kLmk0Word, list_pointer(0, LE::Byte, 8), kKeyWord};

TEST(QuestionDetail, HandMadeMessagesDecodeToTheirRecordAndEncodeBackByteForByte) {
  struct Row {
    std::string name;
    std::vector<uint64_t> words;
    RPCQuestionDetail expected;
  };
  const Row rows[] = {
      {"GetValueQ subkey 7, want_descriptor in bit 0 of byte 4",
       concat(concat(question_words(3, 1, 1), {0x0000000100000007, struct_pointer(0, 1, 1)}), kKeyWords),
       q(RPCOperationGetValueQ::create(record_key(), 7, true))},
      {"TransactCommandQ End, no subkey at byte 12",
       concat(concat(question_words(8, 2, 3), {0x1122334455667788, 0xFFFFFFFF00000000, struct_pointer(2, 1, 1), 0, 0}),
              kKeyWords),
       q(RPCOperationTransactCommandQ::create(record_key(), 0x1122334455667788, TransactCommand::End, std::nullopt,
                                              std::nullopt, nullptr))},
      {"TransactCommandQ Get, command 3 at byte 8, subkey 5 at byte 12",
       concat(concat(question_words(8, 2, 3), {0x99, 0x0000000500000003, struct_pointer(2, 1, 1), 0, 0}), kKeyWords),
       q(RPCOperationTransactCommandQ::create(record_key(), 0x99, TransactCommand::Get, std::nullopt, 5u, nullptr))},
      {"WatchValueQ duration in word 0, count in word 1, watch id in word 2, two ranges",
       concat(concat(concat(question_words(5, 3, 2), {5000000, 10, 0x1112131415161718, struct_pointer(1, 1, 1),
                                                      list_pointer(3, LE::Composite, 2)}),
                     kKeyWords),
              {composite_tag(2, 1, 0), uint64_t{3} << 32 | 1, uint64_t{9} << 32 | 7}),
       q(RPCOperationWatchValueQ::create(record_key(), ranges({{1, 3}, {7, 9}}), 5000000, 10, 0x1112131415161718))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes bytes = framed(row.words);
    const auto decoded = decode_question_bytes(bytes);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded, row.expected);
    EXPECT_EQ(encode_question_bytes(*decoded), bytes);
  }
}

TEST(QuestionDetail, EveryQuestionRoundTrips) {
  const auto value = std::make_shared<const SignedValueData>(signed_value());
  const RPCQuestionDetail rows[] = {
      q(RPCOperationStatusQ::create(std::nullopt)),
      q(RPCOperationStatusQ::create(NodeStatus{})),
      q(RPCOperationFindNodeQ::create(hash_coordinate(),
                                      {Capability::from_chars("ROUT"), Capability::from_chars("ABCD")})),
      q(RPCOperationFindNodeQ::create(hash_coordinate(), {})),
      q(RPCOperationAppCallQ::create(Bytes{1, 2, 3})),
      q(RPCOperationAppCallQ::create(Bytes{})),
      q(RPCOperationGetValueQ::create(record_key(), 0xFFFFFFFE, false)),
      q(RPCOperationSetValueQ::create(record_key(), 4, signed_value(), descriptor())),
      q(RPCOperationSetValueQ::create(record_key(), 0, signed_value(0), std::nullopt)),
      q(RPCOperationWatchValueQ::create(record_key(), ranges({{0, 0}, {5, 100}}), 1, 3, std::nullopt)),
      q(RPCOperationWatchValueQ::create(record_key(), ValueSubkeyRangeSet{}, 0, 0, 77)),
      q(RPCOperationInspectValueQ::create(record_key(), ranges({{2, 2}}), true)),
      q(RPCOperationTransactBeginQ::create(record_key(), descriptor(), false)),
      q(RPCOperationTransactBeginQ::create(record_key(), std::nullopt, true)),
      q(RPCOperationTransactCommandQ::create(record_key(), 1, TransactCommand::Set, std::nullopt, 0u, value)),
      q(RPCOperationTransactCommandQ::create(record_key(), 2, TransactCommand::Commit,
                                             std::vector<std::optional<ValueSeqNum>>{0, std::nullopt, 7}, std::nullopt,
                                             nullptr)),
      q(RPCOperationTransactCommandQ::create(record_key(), 3, TransactCommand::Rollback,
                                             std::vector<std::optional<ValueSeqNum>>{}, 9u, nullptr)),
  };
  for (const auto& detail : rows) {
    SCOPED_TRACE(detail.desc());
    const Bytes bytes = encode_question_bytes(detail);
    const auto decoded = decode_question_bytes(bytes);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded, detail);
    EXPECT_EQ(encode_question_bytes(*decoded), bytes);
  }
}

TEST(QuestionDetail, NamesFollowThePositionAndTheWireTagEqualsIt) {
  const auto status = q(RPCOperationStatusQ::create(std::nullopt));
  const auto inspect = q(RPCOperationInspectValueQ::create(record_key(), {}, false));
  EXPECT_EQ(status.desc(), "StatusQ");
  EXPECT_EQ(inspect.desc(), "InspectValueQ");
  EXPECT_EQ(inspect.value.index(), 6u);
  const Bytes bytes = encode_question_bytes(inspect);
  // Data bytes 2..3 of the question struct (word 1) carry the tag.
  EXPECT_EQ(bytes[8 + 8 + 2], 6);
  EXPECT_EQ(bytes[8 + 8 + 3], 0);
}

TEST(QuestionDetail, RefusalsOfTheDecoder) {
  struct Row {
    std::string name;
    Bytes bytes;
    RPCError expected;
  };
  const Row rows[] = {
      {"detail tag 9", root_struct("00000900 00000000", 2), RPCError::ignore("not in schema")},
      {"tag 8, no member", root_struct("00000800 00000000", 2), RPCError::ignore("missing key")},
      {"FindNodeQ without coordinate", question_with([](Detail::Builder d) { d.initFindNodeQ().initCapabilities(0); }),
       RPCError::ignore("missing node_id")},
      {"FindNodeQ without capabilities", question_with([](Detail::Builder d) {
         encode_typed_key(hash_coordinate(), d.initFindNodeQ().initHashCoordinate());
       }),
       RPCError::ignore("missing capabilities")},
      {"FindNodeQ coordinate without value", question_with([](Detail::Builder d) {
         auto b = d.initFindNodeQ();
         b.initHashCoordinate().setKind(1);
         b.initCapabilities(0);
       }),
       RPCError::ignore("missing value")},
      {"AppCallQ without message", question_with([](Detail::Builder d) { d.initAppCallQ(); }),
       RPCError::ignore("missing message")},
      {"GetValueQ without key", question_with([](Detail::Builder d) { d.initGetValueQ().setSubkey(1); }),
       RPCError::ignore("missing key")},
      {"SetValueQ with only a key", question_with([](Detail::Builder d) { set_key(d.initSetValueQ().initKey()); }),
       RPCError::ignore("missing value")},
      {"WatchValueQ without subkeys", question_with([](Detail::Builder d) {
         auto b = d.initWatchValueQ();
         set_key(b.initKey());
         b.setCount(1);
       }),
       RPCError::ignore("missing subkeys")},
      {"InspectValueQ without subkeys",
       question_with([](Detail::Builder d) { set_key(d.initInspectValueQ().initKey()); }),
       RPCError::ignore("missing subkeys")},
      {"TransactBeginQ with a descriptor and want_descriptor", question_with([](Detail::Builder d) {
         auto b = d.initTransactBeginQ();
         set_key(b.initKey());
         encode_signed_value_descriptor(descriptor(), b.initDescriptor());
         b.setWantDescriptor(true);
       }),
       RPCError::protocol("want_descriptor but already provided")},
      {"TransactCommandQ command 5", question_with([](Detail::Builder d) {
         auto b = d.initTransactCommandQ();
         set_key(b.initKey());
         b.setTransactionId(1);
         b.setCommand(5);
       }),
       RPCError::ignore("not in schema")},
      {"TransactCommandQ transaction id 0",
       question_with([](Detail::Builder d) { set_key(d.initTransactCommandQ().initKey()); }),
       RPCError::protocol("transaction id must not be zero")},
      {"TransactCommandQ Set without value", question_with([](Detail::Builder d) {
         auto b = d.initTransactCommandQ();
         set_key(b.initKey());
         b.setTransactionId(1);
         b.setCommand(4);
         b.setSubkey(0);
       }),
       RPCError::protocol("set requires value")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto decoded = decode_question_bytes(row.bytes);
    ASSERT_FALSE(decoded) << text_of(decoded);
    EXPECT_EQ(decoded.error(), row.expected);
  }
}

TEST(QuestionDetail, MalformedMembersFailWithProtocol) {
  const Bytes rows[] = {
      // The member pointer is a list pointer.
      framed({struct_pointer(0, 1, 2), uint64_t{3} << 16, 0, list_pointer(0, LE::Byte, 0)}),
      // Capabilities as a list of bytes.
      framed(concat(concat(question_words(1, 0, 2), {struct_pointer(1, 1, 1), list_pointer(3, LE::Byte, 4)}),
                    {kLmk0Word, list_pointer(0, LE::Byte, 8), kKeyWord, 0x41424344})),
      // The member pointer leaves the segment.
      framed({struct_pointer(0, 1, 2), uint64_t{0} << 16, 0, struct_pointer(100, 0, 1)}),
  };
  for (const auto& bytes : rows) {
    const auto decoded = decode_question_bytes(bytes);
    ASSERT_FALSE(decoded) << text_of(decoded);
    EXPECT_EQ(decoded.error().kind(), RPCErrorKind::Protocol) << decoded.error().to_string();
  }
}

TEST(QuestionDetail, CapabilitiesSentAsStructsDecodeAsNone) {
  const Bytes bytes = framed(
      concat(concat(question_words(1, 0, 2), {struct_pointer(1, 1, 1), list_pointer(3, LE::Composite, 2)}),
             {kLmk0Word, list_pointer(0, LE::Byte, 8), kKeyWord, composite_tag(2, 1, 0), 0x41424344, 0x45464748}));
  const auto decoded = decode_question_bytes(bytes);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  const auto& find = std::get<RPCOperationFindNodeQ>(decoded->value);
  EXPECT_TRUE(find.fields().capabilities.empty());
  EXPECT_EQ(find.fields().hash_coordinate, HashCoordinate(kCryptoKindLMK0, BareHashCoordinate(key_bytes())));
}

TEST(QuestionDetail, StatusQNodeStatusIsItsPointersPresence) {
  const auto none = decode_question_bytes(root_struct("00000000 00000000", 2));
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_FALSE(std::get<RPCOperationStatusQ>(none->value).fields().node_status);
  const auto some = decode_question_bytes(question_with([](Detail::Builder d) { d.initStatusQ().initNodeStatus(); }));
  ASSERT_TRUE(some) << some.error().to_string();
  EXPECT_TRUE(std::get<RPCOperationStatusQ>(some->value).fields().node_status);
}

// A received cancel without a watch id is the sender's fault: Protocol, so
// that no peer can fill this node's error log. Built locally it is ours.
TEST(QuestionDetail, ZeroWatchIdCancelIsProtocolWhenReceivedAndInternalWhenBuilt) {
  const Bytes received = question_with([](Detail::Builder d) {
    auto b = d.initWatchValueQ();
    set_key(b.initKey());
    b.initSubkeys(0);
  });
  const auto decoded = decode_question_bytes(received);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), RPCError::protocol("can't cancel zero watch id"));
  for (const std::optional<uint64_t> watch_id : {std::optional<uint64_t>(), std::optional<uint64_t>(0)}) {
    const auto local = RPCOperationWatchValueQ::create(record_key(), {}, 0, 0, watch_id);
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error(), RPCError::internal("can't cancel zero watch id"));
  }
  EXPECT_TRUE(RPCOperationWatchValueQ::create(record_key(), {}, 0, 0, 5));
}

// The range list of each question that carries one, in the order given.
TEST(QuestionDetail, SubkeyRangeListRule) {
  struct Row {
    std::vector<std::pair<uint32_t, uint32_t>> wire;
    std::optional<std::vector<ValueSubkeyRangeSet::Range>> expected;
    std::string error;
  };
  const Row rows[] = {
      {{{0, 3}, {4, 9}}, std::vector<ValueSubkeyRangeSet::Range>{{0, 9}}, ""},
      {{{0, 1}, {5, 6}, {10, 12}}, std::vector<ValueSubkeyRangeSet::Range>{{0, 1}, {5, 6}, {10, 12}}, ""},
      {{}, std::vector<ValueSubkeyRangeSet::Range>{}, ""},
      {{{0, 3}, {3, 5}}, std::nullopt, "subkey range out of order or not merged"},
      {{{6, 8}, {0, 2}}, std::nullopt, "subkey range out of order or not merged"},
      {{{5, 2}}, std::nullopt, "invalid subkey range"},
      {{{0, 3}, {9, 4}}, std::nullopt, "invalid subkey range"},
  };
  const auto fill = [](capnp::List<wire::SubkeyRange>::Builder list,
                       const std::vector<std::pair<uint32_t, uint32_t>>& r) {
    for (unsigned i = 0; i < r.size(); ++i) {
      list[i].setStart(r[i].first);
      list[i].setEnd(r[i].second);
    }
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.wire));
    const auto n = static_cast<unsigned>(row.wire.size());
    const Bytes watch = question_with([&](Detail::Builder d) {
      auto b = d.initWatchValueQ();
      set_key(b.initKey());
      fill(b.initSubkeys(n), row.wire);
      b.setCount(1);
    });
    const Bytes inspect = question_with([&](Detail::Builder d) {
      auto b = d.initInspectValueQ();
      set_key(b.initKey());
      fill(b.initSubkeys(n), row.wire);
    });
    const auto w = decode_question_bytes(watch);
    const auto i = decode_question_bytes(inspect);
    if (!row.expected) {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error(), RPCError::protocol(row.error));
      ASSERT_FALSE(i);
      EXPECT_EQ(i.error(), RPCError::protocol(row.error));
      continue;
    }
    ASSERT_TRUE(w) << w.error().to_string();
    ASSERT_TRUE(i) << i.error().to_string();
    EXPECT_EQ(std::get<RPCOperationWatchValueQ>(w->value).fields().subkeys.ranges(), *row.expected);
    EXPECT_EQ(std::get<RPCOperationInspectValueQ>(i->value).fields().subkeys.ranges(), *row.expected);
  }
}

TEST(QuestionDetail, TransactCommandQFieldsAsTheyTravel) {
  // One data word: command End and subkey 0, present.
  const Bytes one_word = framed(concat(concat(question_words(8, 1, 1), {7, struct_pointer(0, 1, 1)}), kKeyWords));
  const auto decoded = decode_question_bytes(one_word);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  const auto& command = std::get<RPCOperationTransactCommandQ>(decoded->value);
  EXPECT_EQ(command.fields().command, TransactCommand::End);
  EXPECT_EQ(command.fields().subkey, std::optional<uint32_t>(0));
  EXPECT_EQ(command.validate(), err(RPCError::protocol("subkey must not be specified for this command")));

  // A value is read only for Set.
  const Bytes get_with_value = question_with([](Detail::Builder d) {
    auto b = d.initTransactCommandQ();
    set_key(b.initKey());
    b.setTransactionId(1);
    b.setCommand(3);
    b.setSubkey(2);
    encode_signed_value_data(signed_value(), b.initValue());
  });
  const auto get = decode_question_bytes(get_with_value);
  ASSERT_TRUE(get) << get.error().to_string();
  EXPECT_FALSE(std::get<RPCOperationTransactCommandQ>(get->value).fields().value);

  // No sequence number travels as all ones.
  const auto seqs = q(RPCOperationTransactCommandQ::create(record_key(), 1, TransactCommand::Get,
                                                           std::vector<std::optional<ValueSeqNum>>{std::nullopt, 4},
                                                           std::nullopt, nullptr));
  const Bytes bytes = encode_question_bytes(seqs);
  const Bytes expected_list = hex("ffffffff 04000000");
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), expected_list.begin(), expected_list.end()), bytes.end());
}

TEST(QuestionDetail, TransactCommandQValidateByCommand) {
  using Seqs = std::optional<std::vector<std::optional<ValueSeqNum>>>;
  const Seqs seqs = std::vector<std::optional<ValueSeqNum>>{1};
  const auto value = std::make_shared<const SignedValueData>(signed_value());
  struct Row {
    TransactCommand command;
    Seqs seqs;
    std::optional<uint32_t> subkey;
    SharedSignedValueData value;
    std::string error;  // empty: passes
  };
  std::vector<Row> rows;
  for (const TransactCommand c : {TransactCommand::End, TransactCommand::Commit, TransactCommand::Rollback}) {
    rows.push_back({c, seqs, 1u, value, "seqs must not be specified for this command"});
    rows.push_back({c, std::nullopt, 1u, value, "subkey must not be specified for this command"});
    rows.push_back({c, std::nullopt, std::nullopt, value, "value must not be specified for this command"});
    rows.push_back({c, std::nullopt, std::nullopt, nullptr, ""});
  }
  rows.push_back({TransactCommand::Get, seqs, 1u, nullptr, "seqs must not be specified for this command"});
  rows.push_back({TransactCommand::Get, std::nullopt, 1u, value, "value must not be specified for this command"});
  rows.push_back({TransactCommand::Get, std::nullopt, 1u, nullptr, ""});
  rows.push_back({TransactCommand::Get, std::nullopt, std::nullopt, nullptr, ""});
  rows.push_back({TransactCommand::Set, seqs, 1u, value, "seqs must not be specified for this command"});
  rows.push_back({TransactCommand::Set, std::nullopt, std::nullopt, value, "subkey was not specified for get/set"});
  rows.push_back({TransactCommand::Set, std::nullopt, 1u, nullptr, "value must be specified for this command"});
  rows.push_back({TransactCommand::Set, std::nullopt, 1u, value, ""});
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(row.command) << " seqs " << bool(row.seqs) << " subkey "
                                      << bool(row.subkey) << " value " << bool(row.value));
    const auto record =
        ok(RPCOperationTransactCommandQ::create(record_key(), 9, row.command, row.seqs, row.subkey, row.value));
    const auto checked = record.validate();
    if (row.error.empty())
      EXPECT_TRUE(checked) << checked.error().to_string();
    else
      EXPECT_EQ(checked, err(RPCError::protocol(row.error)));
  }
  EXPECT_EQ(
      RPCOperationTransactCommandQ::create(record_key(), 0, TransactCommand::End, std::nullopt, std::nullopt, nullptr)
          .error(),
      RPCError::protocol("invalid transaction id"));
}

}  // namespace
}  // namespace lumerk::question_detail_test
