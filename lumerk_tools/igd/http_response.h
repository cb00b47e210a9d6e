// The response half of the gateway client's HTTP exchange over any byte
// stream: the connected socket in the client, bytes in memory in its fuzz
// target.
#pragma once

#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>
#include <utility>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/igd/http.h"
#include "lumerk_tools/result.h"

namespace lumerk::igd {

// Reads one HTTP/1.1 response from `stream`: its status and body, a body of
// at most kHttpMaxBody bytes. The failure is the reader's error text.
template <class Stream>
Awaitable<Result<HttpResponse, std::string>> read_http_response(Stream& stream) {
  namespace http = boost::beast::http;
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kHttpMaxBody);
  error_code ec;
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return err(ec.message());
  auto res = parser.release();
  co_return HttpResponse{res.result_int(), std::move(res.body())};
}

}  // namespace lumerk::igd
