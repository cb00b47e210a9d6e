#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <cerrno>

#include "lumerk_tools/network_result.h"

namespace lumerk::network_result_test {
namespace {

error_code sys(int e) { return error_code(e, boost::system::system_category()); }

TEST(NetworkResult, TextAndDebugForms) {
  using R = NetworkResult<int>;
  struct Case {
    R r;
    const char* text;
  } cases[] = {
      {R::ok(7), "Value"},
      {R::timeout(), "Timeout"},
      {R::service_unavailable("no handler"), "ServiceUnavailable(no handler)"},
      {R::no_connection(sys(ECONNREFUSED)), "NoConnection(connection refused)"},
      {R::no_connection(sys(ECONNRESET)), "NoConnection(connection reset)"},
      {R::no_connection(sys(EHOSTUNREACH)), "NoConnection(host unreachable)"},
      {R::no_connection(sys(ENETUNREACH)), "NoConnection(network unreachable)"},
      {R::no_connection(sys(EACCES)), "NoConnection(permission denied)"},
      {R::no_connection(sys(ENOENT)), "NoConnection(entity not found)"},
      {R::already_exists(sys(EADDRINUSE)), "AlreadyExists(address in use)"},
      {R::invalid_message("bad frame"), "InvalidMessage(bad frame)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.r.to_string(), c.text);
  EXPECT_EQ(R::ok(7).debug_text(), "Value(7)");
  EXPECT_EQ(NetworkResult<>::ok().debug_text(), "Value(())");
  EXPECT_EQ(R::invalid_message("x").debug_text(), "InvalidMessage(\"x\")");
  EXPECT_TRUE(
      R::no_connection(sys(ECONNREFUSED)).debug_text().starts_with("NoConnection(IoError { kind: connection refused"));
}

TEST(NetworkResult, MapAndCarryFailures) {
  using R = NetworkResult<int>;
  EXPECT_EQ(R::ok(2).map([](int v) { return std::to_string(v * 2); }), NetworkResult<std::string>::ok("4"));
  EXPECT_EQ(R::timeout().map([](int v) { return v; }), R::timeout());
  const auto e = sys(ECONNRESET);
  EXPECT_EQ(R::no_connection(e).failure_as<void>(), NetworkResult<>::no_connection(e));
  EXPECT_EQ(R::invalid_message("m").failure_as<std::string>().kind(), NetworkResultKind::InvalidMessage);
  EXPECT_EQ(*R::service_unavailable("s").service_unavailable_text(), "s");
  EXPECT_EQ(*R::already_exists(e).io_error(), e);
  EXPECT_EQ(R::timeout().io_error(), nullptr);
}

TEST(NetworkResult, FromIoErrorByKind) {
  using R = NetworkResult<>;
  struct Case {
    error_code e;
    std::optional<NetworkResultKind> kind;  // nothing: stays an I/O error
  } cases[] = {
      {sys(ETIMEDOUT), NetworkResultKind::Timeout},
      {sys(ECONNREFUSED), NetworkResultKind::NoConnection},
      {sys(ECONNRESET), NetworkResultKind::NoConnection},
      {sys(ECONNABORTED), NetworkResultKind::NoConnection},
      {sys(ENOTCONN), NetworkResultKind::NoConnection},
      {sys(EPIPE), NetworkResultKind::NoConnection},
      {sys(EINVAL), NetworkResultKind::NoConnection},
      {sys(EHOSTUNREACH), NetworkResultKind::NoConnection},
      {sys(ENETUNREACH), NetworkResultKind::NoConnection},
      {sys(ENETRESET), NetworkResultKind::NoConnection},
      {boost::asio::error::eof, NetworkResultKind::NoConnection},
      {unexpected_eof_error(), NetworkResultKind::NoConnection},
      {sys(EADDRINUSE), NetworkResultKind::AlreadyExists},
      {sys(EADDRNOTAVAIL), NetworkResultKind::AlreadyExists},
      {invalid_data_error(), NetworkResultKind::InvalidMessage},
      {sys(ENETDOWN), std::nullopt},
      {sys(EWOULDBLOCK), std::nullopt},
      {sys(EACCES), std::nullopt},
      {io_error(IoErrorKind::Other), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = network_result_from_io_error<int>(c.e);
    if (!c.kind) {
      ASSERT_FALSE(r.has_value()) << c.e.message();
      EXPECT_EQ(r.error(), c.e);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.e.message();
    EXPECT_EQ(r->kind(), *c.kind) << c.e.message();
  }
  EXPECT_EQ(*network_result_from_io_error(invalid_data_error())->invalid_message_text(), "invalid data");
  EXPECT_EQ(into_network_result(IoResult<int>(5)).value(), NetworkResult<int>::ok(5));
  EXPECT_EQ(into_network_result(IoResult<void>(err(sys(ETIMEDOUT)))).value(), R::timeout());
}

TEST(NetworkResult, LogLineNamesTheOutcomePlaceAndOperation) {
  log::ScopedCapture capture;
  log_network_result(NetworkResult<int>::ok(1), "Op::send");
  const int timeout_line = __LINE__ + 1;
  log_network_result(NetworkResult<int>::timeout(), "Op::send", ": to peer");
  log_network_result(NetworkResult<>::invalid_message("bad"), "Op::recv");
  auto lines = capture->matching(log::Level::Debug, "network_result");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].message.starts_with("Timeout at ")) << lines[0].message;
  EXPECT_TRUE(
      lines[0].message.ends_with("network_result_test.cpp:" + std::to_string(timeout_line) + " in Op::send: to peer"))
      << lines[0].message;
  EXPECT_TRUE(lines[1].message.starts_with("Invalid message(bad) at ")) << lines[1].message;
  EXPECT_TRUE(lines[1].message.ends_with(" in Op::recv")) << lines[1].message;
}

}  // namespace
}  // namespace lumerk::network_result_test
