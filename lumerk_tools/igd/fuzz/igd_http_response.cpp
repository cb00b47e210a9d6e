// The gateway client's HTTP response reader on arbitrary bytes, streamed in
// short chunks (the first input byte picks their size). A response it accepts
// has a status of three digits and a body within the client's limit.
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <span>
#include <string>

#include "lumerk_tools/igd/http_response.h"
#include "lumerk_tools/testing/memory_stream.h"

using namespace lumerk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = data[0] == 0 ? size : data[0];
  asio::io_context ctx;
  testing::MemoryReadStream stream(ctx.get_executor(), std::span<const uint8_t>(data + 1, size - 1), chunk);
  using Read = Result<igd::HttpResponse, std::string>;
  std::optional<Read> read;
  asio::co_spawn(ctx, igd::read_http_response(stream), [&](std::exception_ptr e, Read r) {
    if (e) std::rethrow_exception(e);
    read.emplace(std::move(r));
  });
  ctx.run();
  if (!read) std::abort();
  const auto& r = *read;
  if (r) {
    if (r->status > 999) std::abort();
    if (r->body.size() > igd::kHttpMaxBody) std::abort();
  } else if (r.error().empty()) {
    std::abort();
  }
  return 0;
}
