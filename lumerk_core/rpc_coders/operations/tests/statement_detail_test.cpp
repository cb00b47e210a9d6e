// Statement details on the wire: a hand-made ValueChanged, round trips of
// every statement (Signal and Route with real signed peer infos), the
// mapping between in-memory positions and wire tags, the refusals of the
// decoder and the checks of a received statement.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lumerk_core/rpc_coders/dial_info_coder.h"
#include "lumerk_core/rpc_coders/operations/tests/operation_fixture.h"
#include "lumerk_core/rpc_coders/operations/tests/operation_test_support.h"
#include "lumerk_core/rpc_coders/private_safety_route.h"
#include "lumerk_core/rpc_coders/signed_value_coder.h"
#include "lumerk_core/rpc_coders/tests/peer_info_fixture.h"
#include "lumerk_core/rpc_coders/typed_key_coder.h"

namespace lumerk::statement_detail_test {
namespace {

using namespace testing;
using Bytes = std::vector<uint8_t>;
using LE = ListElements;
using Detail = wire::Statement::Detail;

template <class Record>
RPCStatementDetail s(RPCResult<Record> record) {
  return RPCStatementDetail{ok(std::move(record))};
}

class StatementDetailTest : public OperationFixture {
 protected:
  RPCResult<RPCStatementDetail> decode(const Bytes& bytes) const { return decode_statement_bytes(bytes, context()); }
};

TEST_F(StatementDetailTest, HandMadeValueChangedUnderWireTag5) {
  // Statement (1, 1) with tag 5; the member (2, 3): count, watch id, then
  // key, subkeys and no value; the key struct and a one-range list follow.
  const Bytes bytes = framed({struct_pointer(0, 1, 1), 5, struct_pointer(0, 2, 3), 4, 0x2A, struct_pointer(2, 1, 1),
                              list_pointer(4, LE::Composite, 1), 0, kLmk0Word, list_pointer(0, LE::Byte, 8), kKeyWord,
                              composite_tag(1, 1, 0), uint64_t{4} << 32 | 2});
  const auto decoded = decode(bytes);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(*decoded, s(set_value_changed(record_key(), ranges({{2, 4}}), 4, 0x2A, std::nullopt)));
  EXPECT_EQ(decoded->value.index(), 2u);
  EXPECT_EQ(decoded->desc(), "ValueChanged");
  EXPECT_EQ(encode_statement_bytes(*decoded), bytes);
}

TEST_F(StatementDetailTest, EveryStatementRoundTrips) {
  const RPCStatementDetail rows[] = {
      s(set_validate_dial_info(kDialInfo, Bytes(130, 1), true)),
      s(set_validate_dial_info(DialInfo::tcp(SocketAddress{Address::ipv4({10, 0, 0, 1}), 1}), Bytes(1380, 2), false)),
      route(),
      s(set_value_changed(record_key(), ranges({{0, 0}, {3, 8}}), 12, 99, signed_value())),
      s(set_value_changed(record_key(), ValueSubkeyRangeSet{}, 0, 1, std::nullopt)),
      signal(),
      s(set_return_receipt(Bytes(500, 3))),
      s(set_app_message(Bytes{})),
      s(set_app_message(Bytes{1, 2, 3})),
  };
  for (const auto& detail : rows) {
    SCOPED_TRACE(detail.desc());
    const Bytes bytes = encode_statement_bytes(detail);
    const auto decoded = decode(bytes);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded, detail);
    EXPECT_EQ(encode_statement_bytes(*decoded), bytes);
  }
}

TEST_F(StatementDetailTest, PositionsNamesAndWireTags) {
  struct Row {
    RPCStatementDetail detail;
    std::size_t position;
    std::string_view name;
    uint8_t wire_tag;
  };
  const Row rows[] = {
      {s(set_validate_dial_info(kDialInfo, Bytes(130, 1), false)), 0, "ValidateDialInfo", 0},
      {route(), 1, "Route", 1},
      {s(set_value_changed(record_key(), {}, 0, 1, std::nullopt)), 2, "ValueChanged", 5},
      {signal(), 3, "Signal", 2},
      {s(set_return_receipt(Bytes(130, 1))), 4, "ReturnReceipt", 3},
      {s(set_app_message(Bytes{1})), 5, "AppMessage", 4},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.detail.value.index(), row.position);
    EXPECT_EQ(row.detail.desc(), row.name);
    const Bytes bytes = encode_statement_bytes(row.detail);
    // The tag is data bytes 0..1 of the statement struct (word 1).
    EXPECT_EQ(bytes[16], row.wire_tag);
    EXPECT_EQ(bytes[17], 0);
    const auto decoded = decode(bytes);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(decoded->value.index(), row.position);
  }
}

TEST_F(StatementDetailTest, RefusalsOfTheDecoder) {
  struct Row {
    std::string name;
    Bytes bytes;
    RPCError expected;
  };
  const Row rows[] = {
      {"empty data section, no member", root_struct("", 1), RPCError::ignore("missing dial_info")},
      {"tag 6", root_struct("06000000 00000000", 1), RPCError::ignore("not in schema")},
      {"ValidateDialInfo without receipt", statement_with([](Detail::Builder d) {
         (void)encode_dial_info(kDialInfo, d.initValidateDialInfo().initDialInfo());
       }),
       RPCError::ignore("missing receipt")},
      {"Route without safety route", statement_with([](Detail::Builder d) { d.initRoute(); }),
       RPCError::ignore("missing safety_route")},
      {"Signal without member", root_struct("02000000 00000000", 1), RPCError::ignore("missing receipt")},
      {"ReturnReceipt without receipt", statement_with([](Detail::Builder d) { d.initReturnReceipt(); }),
       RPCError::ignore("missing receipt")},
      {"AppMessage without message", statement_with([](Detail::Builder d) { d.initAppMessage(); }),
       RPCError::ignore("missing message")},
      {"ValueChanged without key", statement_with([](Detail::Builder d) { d.initValueChanged().setWatchId(1); }),
       RPCError::ignore("missing key")},
      {"ValueChanged without subkeys", statement_with([](Detail::Builder d) {
         auto b = d.initValueChanged();
         set_key(b.initKey());
         b.setWatchId(1);
       }),
       RPCError::ignore("missing subkeys")},
      {"ValueChanged reversed range", statement_with([](Detail::Builder d) {
         auto b = d.initValueChanged();
         set_key(b.initKey());
         auto list = b.initSubkeys(1);
         list[0].setStart(5);
         list[0].setEnd(2);
         b.setWatchId(1);
       }),
       RPCError::protocol("invalid subkey range")},
      // The rules tying a received statement's fields together are the
      // sender's fault: Protocol, with the constructor's texts.
      {"ValueChanged with only a count", statement_with([](Detail::Builder d) {
         auto b = d.initValueChanged();
         set_key(b.initKey());
         b.initSubkeys(0);
         b.setCount(3);
       }),
       RPCError::protocol("ValueChanged needs a nonzero watch id")},
      {"ValueChanged with a value and no subkeys", statement_with([](Detail::Builder d) {
         auto b = d.initValueChanged();
         set_key(b.initKey());
         b.initSubkeys(0);
         b.setWatchId(1);
         encode_signed_value_data(signed_value(), b.initValue());
       }),
       RPCError::protocol("ValueChanged with a value must have subkeys")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto decoded = decode(row.bytes);
    ASSERT_FALSE(decoded) << text_of(decoded);
    EXPECT_EQ(decoded.error(), row.expected);
  }
}

TEST_F(StatementDetailTest, RouteWithoutOperationFailsAfterItsSafetyRoute) {
  const auto full = route();
  const auto& safety = *std::get<RPCOperationRoute>(full.value).fields().safety_route;
  const Bytes good_route = statement_with(
      [&](Detail::Builder d) { ASSERT_TRUE(encode_safety_route(safety, d.initRoute().initSafetyRoute())); });
  EXPECT_EQ(decode(good_route).error(), RPCError::ignore("missing operation"));
  // A safety route that fails stops the decode before the operation.
  const Bytes bad_route = statement_with([&](Detail::Builder d) { d.initRoute().initSafetyRoute(); });
  EXPECT_EQ(decode(bad_route).error(), RPCError::ignore("missing public_key"));
}

TEST_F(StatementDetailTest, ValidateDialInfoRedirectIsBitZero) {
  const auto plain = decode(statement_with([](Detail::Builder d) {
    auto b = d.initValidateDialInfo();
    (void)encode_dial_info(kDialInfo, b.initDialInfo());
    b.setReceipt(data_of(Bytes(130, 1)));
  }));
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_FALSE(std::get<RPCOperationValidateDialInfo>(plain->value).fields().redirect);
  const Bytes bytes = encode_statement_bytes(s(set_validate_dial_info(kDialInfo, Bytes(130, 1), true)));
  // Member struct data word: word 3.
  EXPECT_EQ(Bytes(bytes.begin() + 32, bytes.begin() + 40), hex("01 00 00 00 00 00 00 00"));
}

TEST_F(StatementDetailTest, ValidationOfAReceivedStatement) {
  auto invalid_signal =
      RPCStatementDetail{RPCOperationSignal(SignalInfo{SignalInfo::ReverseConnect{Bytes(129, 1), signed_peer_info()}})};
  struct Row {
    std::string name;
    RPCStatementDetail detail;
    std::optional<RPCError> expected;
  };
  const Row rows[] = {
      {"ValueChanged", s(set_value_changed(record_key(), ranges({{1, 1}}), 0, 1, signed_value())), std::nullopt},
      {"Signal with a short receipt", invalid_signal,
       RPCError::protocol("SignalInfo ReverseConnect receipt too short")},
      {"Signal", signal(), std::nullopt},
      {"AppMessage", s(set_app_message(Bytes{})), std::nullopt},
      {"Route", route(), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto checked = validate_statement(row.detail);
    if (!row.expected)
      EXPECT_TRUE(checked) << checked.error().to_string();
    else
      EXPECT_EQ(checked, err(*row.expected));
  }
}

}  // namespace
}  // namespace lumerk::statement_detail_test
