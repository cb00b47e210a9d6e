// The gateway client's small HTTP/1.1 client: one plain-HTTP request per
// connection to a literal address, bounded in time as a whole and in the size
// of what it accepts back.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"

namespace lumerk::igd {

// Largest response body the client accepts; a larger one fails the request.
inline constexpr std::size_t kHttpMaxBody = 256 * 1024;
// Time bound of one whole request (connect, send and receive).
inline constexpr std::chrono::milliseconds kHttpRequestTimeout{10'000};

struct HttpRequest {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  asio::ip::tcp::endpoint server;
  std::string target;                                        // must begin with "/"
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order, after Host
  std::string body;
  std::chrono::milliseconds timeout = kHttpRequestTimeout;
};

struct HttpResponse {
  unsigned status = 0;
  std::string body;
};

// Runs the request on the caller's executor. The failure is the client's
// error text.
Awaitable<Result<HttpResponse, std::string>> http_exchange(HttpRequest request);

// The same, blocking the calling thread on a private event loop.
Result<HttpResponse, std::string> http_exchange_blocking(HttpRequest request);

// Runs `op` to its end on an I/O context of its own, blocking the calling
// thread (the gateway client's calls are blocking ones).
template <class R>
R run_on_own_context(Awaitable<R> op) {
  asio::io_context ctx;
  std::optional<R> out;
  std::exception_ptr fault;
  asio::co_spawn(ctx, std::move(op), [&](std::exception_ptr e, R r) {
    if (e)
      fault = e;
    else
      out.emplace(std::move(r));
  });
  ctx.run();
  if (fault) std::rethrow_exception(fault);
  return std::move(*out);
}

}  // namespace lumerk::igd
