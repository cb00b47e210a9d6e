// insert_frame on arbitrary datagrams from many senders at moving times, the
// table staying within its limits of messages and bytes; then the input
// itself as a message: split, delivered in reverse order, and reassembled
// to the same bytes exactly once; an input longer than a whole message is
// refused by the split.
// fuzz-flags: -max_len=70000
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
  auto r = co_await ab.split_message(
      std::move(message), to, [out](std::vector<uint8_t> d, ip::udp::endpoint) { return collect(out, std::move(d)); });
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
  // Records: sender (1 byte), time step in 100 ms (1 byte), length (2 bytes;
  // 0xFFFF takes the rest of the input, which may be longer than any
  // datagram), frame. The sender's low two bits pick one of four addresses;
  // its high six bits send the frame that many times more, copy i with i
  // added to its sequence number from an address of its own for every eight
  // copies (one per record), so that a short input fills the table past its
  // limits of messages, bytes per source and bytes in all.
  std::span<const uint8_t> rest = in;
  std::vector<uint8_t> copy;
  for (uint32_t record = 0; rest.size() >= 4; ++record) {
    now += rest[1] * 100'000ull;
    const std::size_t field = static_cast<std::size_t>(rest[2] << 8 | rest[3]);
    const std::size_t len = field == 0xFFFF ? rest.size() - 4 : std::min(field, rest.size() - 4);
    const auto frame = rest.subspan(4, len);
    const uint32_t copies = rest[0] >> 2;
    for (uint32_t i = 0; i <= copies; ++i) {
      const uint32_t address = 0x7F000001u + rest[0] % 4 + (i == 0 ? 0 : 4 * (1 + (record % 1024) * 8 + (i - 1) / 8));
      const ip::udp::endpoint from(ip::make_address_v4(address), 5150);
      std::span<const uint8_t> sent = frame;
      if (i > 0 && frame.size() >= 4) {
        copy.assign(frame.begin(), frame.end());
        const uint16_t seq = static_cast<uint16_t>((copy[2] << 8 | copy[3]) + i);
        copy[2] = static_cast<uint8_t>(seq >> 8);
        copy[3] = static_cast<uint8_t>(seq);
        sent = copy;
      }
      auto r = ab.insert_frame_at(sent, from, now);
      if (!r.is_value() && r.invalid_message_text() == nullptr) std::abort();
      if (r.is_value() && r.value() && r.value()->size() > assembly::kMaxLen) std::abort();
      if (ab.assembly_count() > assembly::kMaxAssemblies || ab.buffered_bytes() > assembly::kMaxBufferedBytes)
        std::abort();
    }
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
