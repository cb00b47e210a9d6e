#include "lumerk_core/network_manager/recent_sends.h"

#include <algorithm>

namespace lumerk {

namespace {

bool within(Timestamp then, Timestamp now) { return now < then || now - then < RecentSendAddresses::kWindowUs; }

}  // namespace

void RecentSendAddresses::record(const Address& address, Timestamp now) {
  const Address key = address.to_canonical();
  std::lock_guard lock(mutex_);
  drop_expired(now);
  // Two senders may stamp their sends in one order and record them in the
  // other: a time never goes back.
  Timestamp& last = last_sent_.get_or_insert(key);
  last = std::max(last, now);
  while (last_sent_.size() > capacity_) {
    const std::optional<std::pair<Address, Timestamp>> out = last_sent_.pop_lru();
    if (out && within(out->second, now))
      latest_pushed_out_ = std::max(latest_pushed_out_.value_or(out->second), out->second);
  }
}

bool RecentSendAddresses::sent_within_window(const Address& address, Timestamp now) const {
  std::lock_guard lock(mutex_);
  if (latest_pushed_out_ && within(*latest_pushed_out_, now)) return true;
  const Timestamp* last = last_sent_.peek(address.to_canonical());
  return last && within(*last, now);
}

std::size_t RecentSendAddresses::size() const {
  std::lock_guard lock(mutex_);
  return last_sent_.size();
}

void RecentSendAddresses::drop_expired(Timestamp now) {
  // The least recently sent to come first: the expired ones lead.
  while (const auto* oldest = last_sent_.lru()) {
    if (within(oldest->second, now)) break;
    last_sent_.pop_lru();
  }
  if (latest_pushed_out_ && !within(*latest_pushed_out_, now)) latest_pushed_out_.reset();
}

}  // namespace lumerk
