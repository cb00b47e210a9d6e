// Per-sender envelope timestamps: refuses replays within a recent window
// and envelopes whose timestamp, corrected by the sender's usual clock
// offset, lies too far behind or ahead of the local receive time. A
// sender's constant offset of any size is accepted; the first envelope of
// a sender fixes it.
//
// A plain object: its owner (the address filter) holds it under its lock
// and hands it the receive time, so it is tested without clocks.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/result.h"

namespace lumerk {

inline constexpr std::size_t kEnvelopeInfoSenders = 16384;
inline constexpr std::size_t kEnvelopeTimestampLogSize = 1024;
inline constexpr TimestampDuration kDefaultEnvelopeWindow = 10'000'000;  // 10 s

struct TimestampRecord {
  Timestamp local = 0;
  Timestamp remote = 0;
  std::string debug_text() const;
  bool operator==(const TimestampRecord&) const = default;
};

struct EnvelopeTooFarBehind {
  Timestamp local_timestamp, remote_timestamp, adjusted_remote_timestamp;
  TimestampRecord timestamp_offset;
  bool operator==(const EnvelopeTooFarBehind&) const = default;
};
struct EnvelopeTooFarAhead {
  Timestamp local_timestamp, remote_timestamp, adjusted_remote_timestamp;
  TimestampRecord timestamp_offset;
  bool operator==(const EnvelopeTooFarAhead&) const = default;
};
struct EnvelopeDuplicate {
  Timestamp local_timestamp, last_local_timestamp, remote_timestamp, adjusted_remote_timestamp;
  TimestampRecord timestamp_offset;
  bool operator==(const EnvelopeDuplicate&) const = default;
};

// A refusal; printed with all its fields.
struct EnvelopeInfoError {
  std::variant<EnvelopeTooFarBehind, EnvelopeTooFarAhead, EnvelopeDuplicate> v;
  std::string debug_text() const;
  bool operator==(const EnvelopeInfoError&) const = default;
};

// What is kept for one sender.
struct EnvelopeInfo {
  TimestampRecord timestamp_offset;
  __int128 offset_sum = 0;  // sum of (remote - local) over the log
  // Remote timestamp -> local receive timestamp, oldest first.
  std::list<std::pair<Timestamp, Timestamp>> log;
  std::unordered_map<Timestamp, std::list<std::pair<Timestamp, Timestamp>>::iterator> index;
  // The newest stamp that left the log by age, with its receive time: a
  // stamp no newer is refused as behind for one more window after it left,
  // as a copy received just past the window can look less than a window
  // old once its sender's average offset corrects it.
  std::optional<std::pair<Timestamp, Timestamp>> aged_out;

  std::string debug_text() const;
};

struct EnvelopeInfoLimits {
  std::optional<TimestampDuration> max_timestamp_behind;  // absent or 0: no check
  std::optional<TimestampDuration> max_timestamp_ahead;   // absent or 0: no check
};

class EnvelopeInfoTable {
 public:
  explicit EnvelopeInfoTable(EnvelopeInfoLimits limits, std::size_t capacity = kEnvelopeInfoSenders)
      : limits_(limits), capacity_(capacity) {}

  // Checks and records one envelope of `sender`, received at `local`
  // (strictly increasing across calls) and stamped `remote`.
  Result<void, EnvelopeInfoError> record(const NodeId& sender, Timestamp local, Timestamp remote);

  std::size_t size() const { return by_node_.size(); }
  // The sender's information, if it is known (does not touch its recency).
  const EnvelopeInfo* find(const NodeId& sender) const;

 private:
  struct NodeIdHash {
    std::size_t operator()(const NodeId& id) const { return id.value().hash(id.kind().to_u32()); }
  };
  using Lru = std::list<std::pair<NodeId, EnvelopeInfo>>;

  EnvelopeInfoLimits limits_;
  std::size_t capacity_;
  Lru lru_;  // front: most recently used
  std::unordered_map<NodeId, Lru::iterator, NodeIdHash> by_node_;
};

}  // namespace lumerk
