#include "lumerk_tools/assembly_buffer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "lumerk_tools/log.h"
#include "lumerk_tools/async_tag_lock.h"

namespace lumerk {

using namespace assembly;

SocketAddressKey SocketAddressKey::from(const boost::asio::ip::udp::endpoint& ep) {
  SocketAddressKey k;
  k.port = ep.port();
  if (ep.address().is_v4()) {
    k.family = 4;
    auto b = ep.address().to_v4().to_bytes();
    std::copy(b.begin(), b.end(), k.addr.begin());
  } else {
    k.family = 6;
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(ep.data());
    std::memcpy(k.addr.data(), &sa->sin6_addr, 16);
    k.flowinfo = ntohl(sa->sin6_flowinfo);
    k.scope = sa->sin6_scope_id;
  }
  return k;
}

std::size_t SocketAddressKeyHash::operator()(const SocketAddressKey& k) const noexcept {
  std::array<uint8_t, 27> bytes{};
  bytes[0] = k.family;
  std::memcpy(&bytes[1], &k.port, 2);
  std::memcpy(&bytes[3], k.addr.data(), 16);
  std::memcpy(&bytes[19], &k.flowinfo, 4);
  std::memcpy(&bytes[23], &k.scope, 4);
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

namespace {

// Inclusive ranges of received byte positions, sorted, never overlapping,
// adjacent ranges merged.
struct Range {
  uint32_t start;
  uint32_t end;
};

struct MessageAssembly {
  std::vector<uint8_t> data;
  Timestamp timestamp;
  std::vector<Range> parts;
  uint16_t seq;
};

struct PeerMessages {
  std::deque<MessageAssembly> assemblies;  // newest first
  std::size_t total_buffer = 0;
};

TimestampDuration age(Timestamp now, Timestamp then) { return now > then ? now - then : 0; }

void add_range(std::vector<Range>& parts, Range r) {
  auto it = std::lower_bound(parts.begin(), parts.end(), r.start,
                             [](const Range& a, uint32_t s) { return a.start < s; });
  it = parts.insert(it, r);
  if (it != parts.begin()) {
    auto prev = std::prev(it);
    if (prev->end + 1 == it->start) {
      prev->end = it->end;
      it = parts.erase(it);
      it = std::prev(it);
    }
  }
  auto next = std::next(it);
  if (next != parts.end() && it->end + 1 == next->start) {
    it->end = next->end;
    parts.erase(next);
  }
}

void start_assembly(PeerMessages& pm, uint16_t seq, uint32_t off, uint32_t len, std::span<const uint8_t> payload,
                    Timestamp now) {
  while (pm.assemblies.size() >= kMaxAssembliesPerPeer || pm.total_buffer > kMaxBufferPerPeer - len) {
    pm.total_buffer -= pm.assemblies.back().data.size();
    pm.assemblies.pop_back();
  }
  MessageAssembly a;
  a.data.assign(len, 0);
  std::copy(payload.begin(), payload.end(), a.data.begin() + off);
  a.timestamp = now;
  a.parts.push_back({off, off + static_cast<uint32_t>(payload.size()) - 1});
  a.seq = seq;
  pm.total_buffer += len;
  pm.assemblies.push_front(std::move(a));
}

std::optional<std::vector<uint8_t>> fragment_step(PeerMessages& pm, uint16_t seq, uint32_t off, uint32_t len,
                                                  std::span<const uint8_t> payload, Timestamp now) {
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < pm.assemblies.size(); ++i) {
    if (age(now, pm.assemblies[i].timestamp) > kMaxAssemblyAgeUs) {
      for (std::size_t j = i; j < pm.assemblies.size(); ++j) pm.total_buffer -= pm.assemblies[j].data.size();
      pm.assemblies.erase(pm.assemblies.begin() + static_cast<std::ptrdiff_t>(i), pm.assemblies.end());
      break;
    }
    if (!found && pm.assemblies[i].seq == seq) found = i;
  }
  if (!found) {
    start_assembly(pm, seq, off, len, payload, now);
    return std::nullopt;
  }
  auto pos = pm.assemblies.begin() + static_cast<std::ptrdiff_t>(*found);
  auto drop_and_restart = [&] {
    pm.total_buffer -= pos->data.size();
    pm.assemblies.erase(pos);
    start_assembly(pm, seq, off, len, payload, now);
  };
  if (pos->data.size() != len) {
    drop_and_restart();
    return std::nullopt;
  }
  Range r{off, off + static_cast<uint32_t>(payload.size()) - 1};
  auto overlap = std::find_if(pos->parts.begin(), pos->parts.end(),
                              [&](const Range& p) { return p.start <= r.end && r.start <= p.end; });
  if (overlap != pos->parts.end()) {
    // A datagram the network delivered twice changes nothing; any other
    // overlap means the sender reused the sequence number: start over.
    bool duplicate = overlap->start <= r.start && r.end <= overlap->end &&
                     std::equal(payload.begin(), payload.end(), pos->data.begin() + r.start);
    if (!duplicate) drop_and_restart();
    return std::nullopt;
  }
  add_range(pos->parts, r);
  std::copy(payload.begin(), payload.end(), pos->data.begin() + off);
  if (pos->parts.size() == 1 && pos->parts[0].start == 0 && pos->parts[0].end == len - 1) {
    std::vector<uint8_t> message = std::move(pos->data);
    pm.total_buffer -= message.size();
    pm.assemblies.erase(pos);
    return message;
  }
  return std::nullopt;
}

uint16_t be16(std::span<const uint8_t> b, std::size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

bool verbose() { return log::enabled(log::Level::Debug); }

}  // namespace

struct AssemblyBuffer::Reassembly {
  mutable std::mutex mutex;
  std::unordered_map<SocketAddressKey, PeerMessages, SocketAddressKeyHash> peers;
};

struct AssemblyBuffer::SendState {
  AsyncTagLockTable<SocketAddressKey, SocketAddressKeyHash> locks;
  std::atomic<uint16_t> next_seq{0};
};

AssemblyBuffer::AssemblyBuffer()
    : reassembly_(std::make_shared<Reassembly>()), send_(std::make_shared<SendState>()) {}

std::size_t AssemblyBuffer::peer_count() const {
  std::lock_guard lock(reassembly_->mutex);
  return reassembly_->peers.size();
}

NetworkResult<std::optional<AssemblyBuffer::Message>> AssemblyBuffer::insert_frame(
    std::span<const uint8_t> frame, const Endpoint& remote_addr) const {
  return insert_frame_at(frame, remote_addr, monotonic_timestamp());
}

NetworkResult<std::optional<AssemblyBuffer::Message>> AssemblyBuffer::insert_frame_at(
    std::span<const uint8_t> frame, const Endpoint& remote_addr, Timestamp now) const {
  using R = NetworkResult<std::optional<Message>>;
  const std::size_t n = frame.size();
  if (n == 0) return R::ok(Message{});
  if (n < kHeaderLen + 1 || n > kMaxLen) {
    return R::invalid_message(verbose() ? fmt::format("invalid header length: frame.len={}", n)
                                        : "invalid header length");
  }
  if (frame[0] != kVersion) {
    return R::invalid_message(verbose() ? fmt::format("invalid frame version: frame[0]={}", frame[0])
                                        : "invalid frame version");
  }
  const uint16_t seq = be16(frame, 2);
  const uint32_t off = be16(frame, 4);
  const uint32_t len = be16(frame, 6);
  auto payload = frame.subspan(kHeaderLen);
  if (off == 0 && len == payload.size()) return R::ok(Message(payload.begin(), payload.end()));
  if (off >= len) {
    return R::invalid_message(verbose() ? fmt::format("offset greater than length: off={} >= len={}", off, len)
                                        : "offset greater than length");
  }
  if (off + payload.size() > len) {
    return R::invalid_message(
        verbose() ? fmt::format("chunk applied beyond message length: off={} + chunk.len={} > len={}", off,
                                payload.size(), len)
                  : "chunk applied beyond message length");
  }

  const SocketAddressKey key = SocketAddressKey::from(remote_addr);
  std::lock_guard lock(reassembly_->mutex);
  auto& peers = reassembly_->peers;
  auto it = peers.find(key);
  if (it != peers.end()) {
    auto message = fragment_step(it->second, seq, off, len, payload, now);
    if (message && it->second.assemblies.empty()) peers.erase(it);
    return R::ok(std::move(message));
  }
  if (peers.size() >= kMaxPeers) {
    // Senders whose every assembly has grown old give way to new ones, so a
    // burst of (possibly spoofed) sources cannot lock the table for good.
    std::erase_if(peers, [&](const auto& entry) {
      const auto& a = entry.second.assemblies;
      return a.empty() || age(now, a.front().timestamp) > kMaxAssemblyAgeUs;
    });
    if (peers.size() >= kMaxPeers) return R::ok(std::nullopt);
  }
  fragment_step(peers[key], seq, off, len, payload, now);
  return R::ok(std::nullopt);
}

Awaitable<IoResult<NetworkResult<>>> AssemblyBuffer::split_message(std::vector<uint8_t> data, Endpoint remote_addr,
                                                                   Sender sender) const {
  if (data.size() > kMaxLen) co_return err(invalid_data_error());
  if (data.empty()) co_return co_await sender(std::vector<uint8_t>{}, remote_addr);

  // Keep the state alive for the whole send, whatever happens to this handle.
  auto send = send_;
  auto guard = co_await send->locks.lock_tag(SocketAddressKey::from(remote_addr));
  const uint16_t seq = send->next_seq.fetch_add(1, std::memory_order_relaxed);
  const auto total = static_cast<uint16_t>(data.size());
  for (std::size_t off = 0; off < data.size(); off += kFragmentLen) {
    const std::size_t chunk = std::min(kFragmentLen, data.size() - off);
    std::vector<uint8_t> datagram(kHeaderLen + chunk);
    datagram[0] = kVersion;
    datagram[1] = 0;
    datagram[2] = static_cast<uint8_t>(seq >> 8);
    datagram[3] = static_cast<uint8_t>(seq);
    datagram[4] = static_cast<uint8_t>(off >> 8);
    datagram[5] = static_cast<uint8_t>(off);
    datagram[6] = static_cast<uint8_t>(total >> 8);
    datagram[7] = static_cast<uint8_t>(total);
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(off), chunk, datagram.begin() + kHeaderLen);
    auto r = co_await sender(std::move(datagram), remote_addr);
    if (!r || !r->is_value()) co_return r;
  }
  co_return NetworkResult<>::ok();
}

}  // namespace lumerk
