// insert_frame on arbitrary datagrams from a few senders at moving times; then
// the input itself as a message: split, delivered in reverse order, and
// reassembled to the same bytes exactly once; an input longer than a whole
// message is refused by the split.
// fuzz-flags: -max_len=65536
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "lumerk_tools/assembly_buffer.h"

using namespace lumerk;
namespace ip = boost::asio::ip;

namespace {
Awaitable<IoResult<NetworkResult<>>> collect(std::vector<std::vector<uint8_t>>* out, std::vector<uint8_t> d) {
  out->push_back(std::move(d));
  co_return NetworkResult<>::ok();
}
Awaitable<void> split(AssemblyBuffer ab, std::vector<uint8_t> message, ip::udp::endpoint to,
                      std::vector<std::vector<uint8_t>>* out) {
  const bool whole = message.size() <= assembly::kMaxLen;
  auto r = co_await ab.split_message(std::move(message), to, [out](std::vector<uint8_t> d, ip::udp::endpoint) {
    return collect(out, std::move(d));
  });
  if (!whole) {
    if (r || !out->empty()) std::abort();
    co_return;
  }
  if (!r || !r->is_value()) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  AssemblyBuffer ab;
  Timestamp now = 1'000'000'000;
  // Records: sender (1 byte), time step in 100 ms (1 byte), length (2 bytes), frame.
  std::span<const uint8_t> rest = in;
  while (rest.size() >= 4) {
    ip::udp::endpoint from(ip::make_address_v4(0x7F000001u + rest[0] % 4), 5150);
    now += rest[1] * 100'000ull;
    std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(rest[2] << 8 | rest[3]), rest.size() - 4);
    auto r = ab.insert_frame_at(rest.subspan(4, len), from, now);
    if (!r.is_value() && r.invalid_message_text() == nullptr) std::abort();
    if (r.is_value() && r.value() && r.value()->size() > 65535) std::abort();
    rest = rest.subspan(4 + len);
  }

  std::vector<uint8_t> message(in.begin(), in.end());
  std::vector<std::vector<uint8_t>> datagrams;
  asio::io_context ctx;
  const ip::udp::endpoint to(ip::address_v4::loopback(), 1);
  asio::co_spawn(ctx, split(ab, message, to, &datagrams), asio::detached);
  ctx.run();
  if (message.size() > assembly::kMaxLen) return 0;
  AssemblyBuffer fresh;
  std::size_t delivered = 0;
  for (auto it = datagrams.rbegin(); it != datagrams.rend(); ++it) {
    auto r = fresh.insert_frame_at(*it, to, now);
    if (!r.is_value()) std::abort();
    if (r.value()) {
      ++delivered;
      if (*r.value() != message || std::next(it) != datagrams.rend()) std::abort();
    }
  }
  if (delivered != 1) std::abort();
  return 0;
}
