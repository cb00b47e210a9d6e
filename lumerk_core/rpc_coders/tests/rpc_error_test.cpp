#include "lumerk_core/rpc_coders/rpc_error.h"

#include <gtest/gtest.h>

#include <string>
#include <fmt/format.h>

namespace lumerk::rpc_error_test {
namespace {

TEST(RPCError, TextFormOfEveryKind) {
  struct Row {
    RPCError error;
    std::string text;
    std::string debug;
  };
  const Row rows[] = {
      {RPCError::unimplemented("no"), "[RPCError: Unimplemented(no)]", R"(Unimplemented("no"))"},
      {RPCError::invalid_format("bad"), "[RPCError: InvalidFormat(bad)]", R"(InvalidFormat("bad"))"},
      {RPCError::protocol("missing data"), "[RPCError: Protocol(missing data)]", R"(Protocol("missing data"))"},
      {RPCError::internal(42), "[RPCError: Internal(42)]", R"(Internal("42"))"},
      {RPCError::network("down"), "[RPCError: Network(down)]", R"(Network("down"))"},
      {RPCError::try_again("later"), "[RPCError: TryAgain(later)]", R"(TryAgain("later"))"},
      {RPCError::ignore("x"), "[RPCError: Ignore(x)]", R"(Ignore("x"))"},
      {RPCError::ignore(""), "[RPCError: Ignore()]", R"(Ignore(""))"},
      // The text form writes the message unchanged; the debug form quotes it.
      {RPCError::protocol("a (b) [c] \"d\""), "[RPCError: Protocol(a (b) [c] \"d\")]",
       R"(Protocol("a (b) [c] \"d\""))"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.error.to_string(), row.text);
    EXPECT_EQ(fmt::format("{}", row.error), row.text);
    EXPECT_EQ(row.error.debug_text(), row.debug);
  }
}

TEST(RPCError, ContextBuildersJoinContextAndCause) {
  const auto e =
      RPCError::protocol_with_context("invalid blob length in route hop data")(kOutOfRangeIntegralConversion);
  EXPECT_EQ(
      e, RPCError::protocol("invalid blob length in route hop data: out of range integral type conversion attempted"));

  const auto api = LumerkAPIError::generic("bad key");
  EXPECT_EQ(RPCError::protocol_with_context("can't create peerinfo from wire")(api),
            RPCError::protocol("can't create peerinfo from wire: " + api.to_string()));
  EXPECT_EQ(RPCError::internal_with_context("route")(std::string("x")), RPCError::internal("route: x"));
  EXPECT_EQ(RPCError::invalid_format_with_context("out of bound error")(kOutOfRangeIntegralConversion).kind(),
            RPCErrorKind::InvalidFormat);
}

TEST(RPCError, ApiResultConversion) {
  const auto value = rpc_result_from_api_result<int>(7);
  ASSERT_TRUE(value && value->is_value());
  EXPECT_EQ(value->value(), 7);

  const auto timeout = rpc_result_from_api_result<int>(err(LumerkAPIError::timeout()));
  ASSERT_TRUE(timeout);
  EXPECT_TRUE(timeout->is_timeout());

  const auto unit = rpc_result_from_api_result<void>(APIResult<void>{});
  ASSERT_TRUE(unit && unit->is_value());

  const LumerkAPIError key_not_found =
      LumerkAPIError::key_not_found(OpaqueRecordKey(kCryptoKindLMK0, BareOpaqueRecordKey(std::vector<uint8_t>(32, 1))));
  struct Row {
    LumerkAPIError api;
    RPCError rpc;
  };
  const Row rows[] = {
      {LumerkAPIError::try_again("busy"), RPCError::try_again("busy")},
      {LumerkAPIError::unimplemented("later"), RPCError::unimplemented("later")},
      {key_not_found, RPCError::internal(key_not_found.to_string())},
      {LumerkAPIError::no_connection("gone"), RPCError::internal(LumerkAPIError::no_connection("gone").to_string())},
      {LumerkAPIError::shutdown(), RPCError::internal(LumerkAPIError::shutdown().to_string())},
  };
  for (const auto& row : rows) {
    const auto r = rpc_result_from_api_result<int>(err(row.api));
    ASSERT_FALSE(r) << row.api.to_string();
    EXPECT_EQ(r.error(), row.rpc);
  }
}

TEST(RPCError, ApiErrorConversionKeepsTheMessage) {
  using V = LumerkAPIError::Variant;
  const std::pair<RPCError, V> rows[] = {
      {RPCError::unimplemented("m"), V::Unimplemented},
      {RPCError::invalid_format("m"), V::NoConnection},
      {RPCError::protocol("m"), V::NoConnection},
      {RPCError::internal("m"), V::Internal},
      {RPCError::network("m"), V::NoConnection},
      {RPCError::try_again("m"), V::TryAgain},
      {RPCError::ignore("m"), V::Generic},
  };
  for (const auto& [rpc, variant] : rows) {
    const auto api = api_error_from_rpc_error(rpc);
    EXPECT_EQ(api.variant(), variant) << rpc.to_string();
    EXPECT_EQ(api.message(), "m");
  }

  // Not inverse: Protocol goes out as NoConnection and comes back Internal.
  const auto back = rpc_result_from_api_result<int>(err(api_error_from_rpc_error(RPCError::protocol("m"))));
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), RPCError::internal(LumerkAPIError::no_connection("m").to_string()));
}

}  // namespace
}  // namespace lumerk::rpc_error_test
