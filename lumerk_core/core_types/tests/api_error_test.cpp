#include <gtest/gtest.h>

#include <system_error>

#include "lumerk_core/core_types/api_error.h"

namespace lumerk::api_error_test {
namespace {

using V = LumerkAPIError::Variant;

TEST(LumerkAPIError, DisplayTextAndIndexOfEveryVariant) {
  const OpaqueRecordKey key(kCryptoKindLMK0, BareOpaqueRecordKey(std::vector<uint8_t>(32, 7)));
  struct Case {
    LumerkAPIError error;
    int index;
    std::string text;
  };
  const Case cases[] = {
      {LumerkAPIError::not_initialized(), 0, "Not initialized"},
      {LumerkAPIError::already_initialized(), 1, "Already initialized"},
      {LumerkAPIError::timeout(), 2, "Timeout"},
      {LumerkAPIError::try_again("later"), 3, "TryAgain: later"},
      {LumerkAPIError::invalid_target("gone"), 4, "Invalid target: gone"},
      {LumerkAPIError::no_connection("refused"), 5, "No connection: refused"},
      {LumerkAPIError::shutdown(), 6, "Shutdown"},
      {LumerkAPIError::key_not_found(key), 7, "Key not found: " + key.to_string()},
      {LumerkAPIError::internal("boom"), 8, "Internal: boom"},
      {LumerkAPIError::unimplemented("x"), 9, "Unimplemented: x"},
      {LumerkAPIError::parse_error("bad", ""), 10, "Parse error: 'bad' with value ''"},
      {LumerkAPIError::invalid_argument("c", "a", 7u), 11, "Invalid argument: 'c' for 'a' with value '7'"},
      {LumerkAPIError::missing_argument("c", "a"), 12, "Missing argument: 'c' for 'a'"},
      {LumerkAPIError::generic("failed"), 13, "Generic: failed"},
      {LumerkAPIError::transaction_not_found("t1"), 14, "Transaction not found: t1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.error.variant()), c.index) << c.text;
    EXPECT_EQ(c.error.to_string(), c.text);
  }
  EXPECT_EQ(LumerkAPIError::key_not_found(key).to_string().size(), std::string("Key not found: LMK0:").size() + 43);
}

TEST(LumerkAPIError, FieldValuesAndDebugForm) {
  EXPECT_EQ(LumerkAPIError::internal(LumerkAPIError::timeout()).to_string(), "Internal: Timeout");
  EXPECT_EQ(LumerkAPIError::generic(LumerkAPIError::parse_error("m", "v")).message(),
            "Parse error: 'm' with value 'v'");
  const uint8_t bytes[] = {0x00, 0xab, 0x10};
  EXPECT_EQ(LumerkAPIError::parse_error("m", std::span<const uint8_t>(bytes)).value(), "00ab10");
  EXPECT_EQ(LumerkAPIError::parse_error("m", uint8_t{200}).value(), "200");
  EXPECT_EQ(LumerkAPIError::parse_error("m", uint64_t{18446744073709551615ull}).value(), "18446744073709551615");
  EXPECT_EQ(LumerkAPIError::invalid_argument("c", "bytes", std::span<const uint8_t>(bytes)).value(), "AKsQ");
  EXPECT_EQ(LumerkAPIError::invalid_argument("range is out of bounds", "range", IndexRange{3, 10}).to_string(),
            "Invalid argument: 'range is out of bounds' for 'range' with value '3..10'");
  EXPECT_EQ(LumerkAPIError::invalid_argument("c", "kind", CryptoKind::from_chars("ABCD")).value(), "ABCD");

  const KeyPair kp = make_key_pair(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 1)),
                                   BareSecretKey(std::vector<uint8_t>(32, 2)));
  const auto masked = LumerkAPIError::invalid_argument("c", "pair", kp);
  EXPECT_EQ(masked.value(), kp.masked_text());
  EXPECT_EQ(masked.value().find(kp.value().secret.secret_text()), std::string::npos);

  EXPECT_EQ(LumerkAPIError::timeout().debug_text(), "Timeout");
  EXPECT_EQ(LumerkAPIError::generic("x").debug_text(), "Generic { message: \"x\" }");
  EXPECT_EQ(LumerkAPIError::invalid_argument("c", "a", "v").debug_text(),
            "InvalidArgument { context: \"c\", argument: \"a\", value: \"v\" }");
  EXPECT_EQ(LumerkAPIError::missing_argument("c", "a").debug_text(),
            "MissingArgument { context: \"c\", argument: \"a\" }");
  EXPECT_EQ(LumerkAPIError::generic("x"), LumerkAPIError::generic("x"));
  EXPECT_NE(LumerkAPIError::generic("x"), LumerkAPIError::internal("x"));
}

TEST(LumerkAPIError, FromIoErrorByKind) {
  struct Case {
    std::errc code;
    V variant;
  };
  const Case cases[] = {
      {std::errc::timed_out, V::Timeout},
      {std::errc::connection_refused, V::NoConnection},
      {std::errc::connection_reset, V::NoConnection},
      {std::errc::connection_aborted, V::NoConnection},
      {std::errc::not_connected, V::NoConnection},
      {std::errc::address_in_use, V::NoConnection},
      {std::errc::address_not_available, V::NoConnection},
      {std::errc::not_supported, V::Internal},
      {std::errc::not_enough_memory, V::Internal},
      {std::errc::no_such_file_or_directory, V::Generic},
      {std::errc::permission_denied, V::Generic},
      {std::errc::invalid_argument, V::Generic},
      {std::errc::io_error, V::Generic},
  };
  for (const auto& c : cases) {
    const auto ec = std::make_error_code(c.code);
    const auto e = LumerkAPIError::from_io_error(ec);
    EXPECT_EQ(e.variant(), c.variant) << ec.message();
    if (c.variant != V::Timeout) EXPECT_EQ(e.message(), ec.message());
  }
  // Errors straight from the system category map the same way.
  EXPECT_EQ(LumerkAPIError::from_io_error(std::error_code(EADDRINUSE, std::system_category())).variant(),
            V::NoConnection);
  EXPECT_EQ(LumerkAPIError::from_io_error(std::make_error_code(std::errc::timed_out)).to_string(), "Timeout");
}

TEST(LumerkAPIError, FromNetworkFailure) {
  using K = NetworkFailureKind;
  struct Case {
    NetworkFailure failure;
    std::string text;
  };
  const Case cases[] = {
      {{K::Timeout, "ignored"}, "Timeout"},
      {{K::ServiceUnavailable, "no relay"}, "Invalid target: no relay"},
      {{K::NoConnection, "Connection refused"}, "No connection: Connection refused"},
      {{K::AlreadyExists, "File exists"}, "No connection: Already exists: File exists"},
      {{K::InvalidMessage, "too long"}, "Parse error: 'Invalid message' with value 'too long'"},
  };
  for (const auto& c : cases) EXPECT_EQ(api_error_from_network_failure(c.failure).to_string(), c.text);
}

TEST(LumerkAPIError, FromNetworkResult) {
  using R = NetworkResult<int>;
  const auto refused = make_error_code(boost::system::errc::connection_refused);
  struct Case {
    R result;
    std::string text;
  };
  const Case cases[] = {
      {R::timeout(), "Timeout"},
      {R::service_unavailable("no relay"), "Invalid target: no relay"},
      {R::no_connection(refused), "No connection: " + refused.message()},
      {R::already_exists(refused), "No connection: Already exists: " + refused.message()},
      {R::invalid_message("too long"), "Parse error: 'Invalid message' with value 'too long'"},
  };
  for (const auto& c : cases) {
    auto e = api_error_from_network_result(c.result);
    ASSERT_TRUE(e.has_value()) << c.text;
    EXPECT_EQ(e->to_string(), c.text);
    const APIResult<int> as_result = api_result_from_network_result(c.result);
    ASSERT_FALSE(as_result) << c.text;
    EXPECT_EQ(as_result.error(), *e);
  }
  EXPECT_FALSE(api_error_from_network_result(R::ok(3)).has_value());
  EXPECT_FALSE(api_error_from_network_result(NetworkResult<>::ok()).has_value());
  EXPECT_EQ(api_result_from_network_result(R::ok(3)), APIResult<int>(3));
  EXPECT_TRUE(api_result_from_network_result(NetworkResult<>::ok()));
}

TEST(LumerkAPIError, StaysSmall) {
  // Results of hot crypto calls carry this type; keep it a few words.
  EXPECT_LE(sizeof(LumerkAPIError), 40u);
}

}  // namespace
}  // namespace lumerk::api_error_test
