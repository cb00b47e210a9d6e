#include "lumerk_tools/igd/http.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include <exception>
#include <optional>

#include "lumerk_tools/igd/http_response.h"

namespace lumerk::igd {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Only a path made of visible ASCII characters can be sent as it stands; it
// can then neither reach another host nor add to the request's header.
bool valid_target(std::string_view target) {
  if (!target.starts_with('/')) return false;
  for (char c : target)
    if (c <= 0x20 || c >= 0x7F) return false;
  return true;
}

std::string host_header(const asio::ip::tcp::endpoint& server) {
  const auto& a = server.address();
  // The zone of a link-local address never goes on the wire.
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    v6.scope_id(0);
    return fmt::format("[{}]:{}", v6.to_string(), server.port());
  }
  return fmt::format("{}:{}", a.to_string(), server.port());
}

}  // namespace

Awaitable<Result<HttpResponse, std::string>> http_exchange(HttpRequest request) {
  if (!valid_target(request.target)) co_return err(std::string("invalid url"));

  http::request<http::string_body> req{request.method, request.target, 11};
  req.set(http::field::host, host_header(request.server));
  for (auto& [name, value] : request.headers) req.insert(name, value);
  if (request.method != http::verb::get || !request.body.empty()) {
    req.body() = std::move(request.body);
    req.prepare_payload();
  }
  req.set(http::field::connection, "close");

  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // One bound for the whole exchange: the expiry holds for every operation
  // started until it is changed.
  stream.expires_after(request.timeout);
  error_code ec;
  co_await stream.async_connect(request.server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return err(ec.message());
  co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return err(ec.message());

  auto response = co_await read_http_response(stream);
  if (!response) co_return response;

  error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  co_return response;
}

Result<HttpResponse, std::string> http_exchange_blocking(HttpRequest request) {
  return run_on_own_context(http_exchange(std::move(request)));
}

}  // namespace lumerk::igd
