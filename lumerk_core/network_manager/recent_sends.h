// The remote IP addresses this node sent something to within the last five
// minutes: every datagram, hole punch and stream message the platform
// network reports as sent is recorded here. A NAT that filters by address
// admits, for the life of its mapping, datagrams from any port of an IP
// address the node has sent to; a receipt that comes back from such an
// address therefore says nothing about what the NAT admits from strangers.
//
// Recording sits on every send: one short hold of a plain mutex, never
// across a wait, and an amortised constant amount of work. The record holds
// at most its capacity of addresses, the least recently sent to going
// first; entries older than the window go on the next record. An address
// pushed out by the bound before its window ran out cannot be told apart
// from one never sent to, so until that window runs out every address not
// held counts as sent to: the record may be too cautious, never too
// trusting.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>

#include "lumerk_core/net_base/support/lru_map.h"
#include "lumerk_core/net_base/types/address.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

class RecentSendAddresses {
 public:
  // Five minutes, in microseconds of the steady clock.
  static constexpr TimestampDuration kWindowUs = 300'000'000;
  static constexpr std::size_t kDefaultCapacity = 1024;

  explicit RecentSendAddresses(std::size_t capacity = kDefaultCapacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  RecentSendAddresses(const RecentSendAddresses&) = delete;
  RecentSendAddresses& operator=(const RecentSendAddresses&) = delete;

  // Something went to `address` at `now` (an IPv4-mapped IPv6 address is
  // kept as its IPv4 address).
  void record(const Address& address, Timestamp now);
  // Whether something went to `address` less than kWindowUs before `now`
  // (or may have: see above).
  bool sent_within_window(const Address& address, Timestamp now) const;
  std::size_t size() const;

 private:
  // The mutex is held.
  void drop_expired(Timestamp now);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  // The time of the last send to each address, least recent first.
  LruMap<Address, Timestamp> last_sent_;
  // The latest last-send time of an address the bound pushed out.
  std::optional<Timestamp> latest_pushed_out_;
};

}  // namespace lumerk
