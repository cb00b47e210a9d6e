#include "lumerk_tools/assembly_buffer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "lumerk_tools/log.h"
#include "lumerk_tools/log_unwrap.h"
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

struct AssemblyKey {
  SocketAddressKey from;
  uint16_t seq = 0;
  bool operator==(const AssemblyKey&) const = default;
};

struct AssemblyKeyHash {
  std::size_t operator()(const AssemblyKey& k) const noexcept { return SocketAddressKeyHash{}(k.from) * 65537 + k.seq; }
};

// What the limits count by: the IPv4 address (also when it arrives
// IPv4-mapped on a dual-stack socket), or the /64 and scope of an IPv6
// address. One host, or one subscriber line, holds any number of ports and
// interface ids inside one such source.
struct SourceKey {
  uint8_t family = 0;
  std::array<uint8_t, 8> prefix{};
  uint32_t scope = 0;
  bool operator==(const SourceKey&) const = default;
};

struct SourceKeyHash {
  std::size_t operator()(const SourceKey& k) const noexcept {
    std::array<char, 13> bytes{};
    bytes[0] = static_cast<char>(k.family);
    std::memcpy(&bytes[1], k.prefix.data(), 8);
    std::memcpy(&bytes[9], &k.scope, 4);
    return std::hash<std::string_view>{}(std::string_view(bytes.data(), bytes.size()));
  }
};

SourceKey source_of(const SocketAddressKey& k) {
  SourceKey s;
  const auto& a = k.addr;
  const bool mapped = k.family == 6 && std::all_of(a.begin(), a.begin() + 10, [](uint8_t b) { return b == 0; }) &&
                      a[10] == 0xff && a[11] == 0xff;
  if (k.family == 4 || mapped) {
    s.family = 4;
    std::copy_n(a.begin() + (mapped ? 12 : 0), 4, s.prefix.begin());
  } else {
    s.family = 6;
    std::copy_n(a.begin(), 8, s.prefix.begin());
    s.scope = k.scope;
  }
  return s;
}

TimestampDuration age(Timestamp now, Timestamp then) { return now > then ? now - then : 0; }

struct Source;

// One message being rebuilt.
struct Assembly {
  AssemblyKey key;
  SourceKey source_key;
  uint32_t len = 0;
  Timestamp created = 0;
  // The payloads received, by their first position; they never overlap, so
  // the message is complete when they add up to its length.
  std::map<uint32_t, std::vector<uint8_t>> pieces;
  uint32_t received = 0;
  std::size_t charged = kAssemblyOverhead;
  Source* source = nullptr;
  std::list<std::list<Assembly>::iterator>::iterator in_source;
};

using AssemblyRef = std::list<Assembly>::iterator;

struct Source {
  std::list<AssemblyRef> touched;  // least recently touched first
  std::size_t bytes = 0;
};

enum class Placed { Stored, Duplicate, Conflict };

// True when [first, first + payload.size()) is covered without a gap by the
// pieces from `at` on and holds the same bytes.
bool holds_already(const Assembly& a, std::map<uint32_t, std::vector<uint8_t>>::const_iterator at, uint32_t first,
                   std::span<const uint8_t> payload) {
  uint32_t pos = first;
  std::size_t done = 0;
  for (auto it = at; done < payload.size(); ++it) {
    if (it == a.pieces.end() || it->first > pos || pos - it->first >= it->second.size()) return false;
    const std::size_t from = pos - it->first;
    const std::size_t n = std::min(it->second.size() - from, payload.size() - done);
    if (!std::equal(payload.begin() + static_cast<std::ptrdiff_t>(done),
                    payload.begin() + static_cast<std::ptrdiff_t>(done + n),
                    it->second.begin() + static_cast<std::ptrdiff_t>(from)))
      return false;
    done += n;
    pos += static_cast<uint32_t>(n);
  }
  return true;
}

Placed place(Assembly& a, uint32_t off, std::span<const uint8_t> payload) {
  const uint32_t last = off + static_cast<uint32_t>(payload.size()) - 1;
  auto next = a.pieces.upper_bound(off);
  auto at = next;
  if (next != a.pieces.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second.size() > off) at = prev;
  }
  const bool overlaps = at != next || (next != a.pieces.end() && next->first <= last);
  if (overlaps) {
    // A datagram the network delivered twice changes nothing; any other
    // overlap means the sender reused the sequence number: start over.
    return holds_already(a, at, off, payload) ? Placed::Duplicate : Placed::Conflict;
  }
  a.pieces.emplace_hint(next, off, std::vector<uint8_t>(payload.begin(), payload.end()));
  a.received += static_cast<uint32_t>(payload.size());
  return Placed::Stored;
}

std::vector<uint8_t> message_of(const Assembly& a) {
  std::vector<uint8_t> message(a.len);
  for (const auto& [at, bytes] : a.pieces)
    std::copy(bytes.begin(), bytes.end(), message.begin() + static_cast<std::ptrdiff_t>(at));
  return message;
}

// Every message being reassembled, with the limits of the header's comment.
class Reassembler {
 public:
  std::optional<std::vector<uint8_t>> insert(const SocketAddressKey& from, uint16_t seq, uint32_t off, uint32_t len,
                                             std::span<const uint8_t> payload, Timestamp now) {
    expire(now);
    const AssemblyKey key{from, seq};
    if (auto found = index_.find(key); found != index_.end()) {
      const AssemblyRef a = found->second;
      if (age(now, a->created) > kMaxAssemblyAgeUs || a->len != len) {
        remove(a);
      } else {
        switch (place(*a, off, payload)) {
          case Placed::Duplicate: return std::nullopt;
          case Placed::Conflict: remove(a); break;
          case Placed::Stored:
            charge(a, kFragmentOverhead + payload.size());
            touch(a);
            if (a->received == a->len) {
              auto message = message_of(*a);
              remove(a);
              return message;
            }
            trim(a->source_key);
            return std::nullopt;
        }
      }
    }
    const SourceKey source = source_of(from);
    make_room(source);
    const AssemblyRef a = create(key, source, len, now);
    place(*a, off, payload);
    charge(a, kFragmentOverhead + payload.size());
    trim(source);
    return std::nullopt;
  }

  std::size_t count() const { return index_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  // Drops what has grown too old. The least recently touched message is
  // the oldest to have seen a fragment, so a stale one behind it was touched
  // lately and is dropped at its next fragment or when it comes to the front.
  void expire(Timestamp now) {
    while (!all_.empty() && age(now, all_.front().created) > kMaxAssemblyAgeUs) remove(all_.begin());
  }

  // Room for one more message of `source`.
  void make_room(const SourceKey& source) {
    if (auto it = sources_.find(source); it != sources_.end() && it->second.touched.size() >= kMaxAssembliesPerSource) {
      remove(it->second.touched.front());
    }
    while (index_.size() >= kMaxAssemblies) {
      std::size_t most = with_count_.size() - 1;
      while (with_count_[most] == 0) --most;
      remove(least_touched([&](const Source& s) { return s.touched.size() == most; }));
    }
  }

  // Back within the byte limits after `source` was charged more.
  void trim(const SourceKey& source) {
    for (auto it = sources_.find(source); it != sources_.end() && it->second.bytes > kMaxBytesPerSource;) {
      const bool last = it->second.touched.size() == 1;
      remove(it->second.touched.front());
      if (last) break;
    }
    while (bytes_ > kMaxBufferedBytes) {
      std::size_t most = 0;
      for (const auto& [key, s] : sources_) most = std::max(most, s.bytes);
      remove(least_touched([&](const Source& s) { return s.bytes == most; }));
    }
  }

  // The least recently touched message of a source that `pick` accepts.
  template <class Pick>
  AssemblyRef least_touched(Pick pick) {
    for (auto it = all_.begin(); it != all_.end(); ++it)
      if (pick(*it->source)) return it;
    raise_fatal("no message of the chosen source");
  }

  AssemblyRef create(const AssemblyKey& key, const SourceKey& source_key, uint32_t len, Timestamp now) {
    Source& s = sources_[source_key];
    all_.push_back(Assembly{.key = key, .source_key = source_key, .len = len, .created = now});
    const AssemblyRef a = std::prev(all_.end());
    a->source = &s;
    a->in_source = s.touched.insert(s.touched.end(), a);
    recount(s.touched.size() - 1, s.touched.size());
    index_.emplace(key, a);
    s.bytes += a->charged;
    bytes_ += a->charged;
    return a;
  }

  void remove(AssemblyRef a) {
    Source& s = *a->source;
    s.touched.erase(a->in_source);
    recount(s.touched.size() + 1, s.touched.size());
    s.bytes -= a->charged;
    bytes_ -= a->charged;
    if (s.touched.empty()) sources_.erase(a->source_key);
    index_.erase(a->key);
    all_.erase(a);
  }

  void recount(std::size_t before, std::size_t after) {
    if (before > 0) --with_count_[before];
    if (after > 0) ++with_count_[after];
  }

  void touch(AssemblyRef a) {
    all_.splice(all_.end(), all_, a);
    auto& touched = a->source->touched;
    touched.splice(touched.end(), touched, a->in_source);
  }

  void charge(AssemblyRef a, std::size_t n) {
    a->charged += n;
    a->source->bytes += n;
    bytes_ += n;
  }

  std::list<Assembly> all_;  // least recently touched first
  std::unordered_map<AssemblyKey, AssemblyRef, AssemblyKeyHash> index_;
  // Node-based: the sources' addresses stay put while the map grows.
  std::unordered_map<SourceKey, Source, SourceKeyHash> sources_;
  // The number of sources holding each number of messages (index 0 unused).
  std::array<std::size_t, kMaxAssembliesPerSource + 1> with_count_{};
  std::size_t bytes_ = 0;
};

uint16_t be16(std::span<const uint8_t> b, std::size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }

bool verbose() { return log::enabled(log::Level::Debug); }

}  // namespace

struct AssemblyBuffer::Reassembly {
  mutable std::mutex mutex;
  Reassembler table;
};

struct AssemblyBuffer::SendState {
  AsyncTagLockTable<SocketAddressKey, SocketAddressKeyHash> locks;
  std::atomic<uint16_t> next_seq{0};
};

AssemblyBuffer::AssemblyBuffer() : reassembly_(std::make_shared<Reassembly>()), send_(std::make_shared<SendState>()) {}

std::size_t AssemblyBuffer::assembly_count() const {
  std::lock_guard lock(reassembly_->mutex);
  return reassembly_->table.count();
}

std::size_t AssemblyBuffer::buffered_bytes() const {
  std::lock_guard lock(reassembly_->mutex);
  return reassembly_->table.bytes();
}

NetworkResult<std::optional<AssemblyBuffer::Message>> AssemblyBuffer::insert_frame(std::span<const uint8_t> frame,
                                                                                   const Endpoint& remote_addr) const {
  return insert_frame_at(frame, remote_addr, steady_timestamp());
}

NetworkResult<std::optional<AssemblyBuffer::Message>> AssemblyBuffer::insert_frame_at(std::span<const uint8_t> frame,
                                                                                      const Endpoint& remote_addr,
                                                                                      Timestamp now) const {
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
    return R::invalid_message(verbose()
                                  ? fmt::format("chunk applied beyond message length: off={} + chunk.len={} > len={}",
                                                off, payload.size(), len)
                                  : "chunk applied beyond message length");
  }

  const SocketAddressKey key = SocketAddressKey::from(remote_addr);
  std::lock_guard lock(reassembly_->mutex);
  return R::ok(reassembly_->table.insert(key, seq, off, len, payload, now));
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
