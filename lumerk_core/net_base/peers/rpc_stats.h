// The traffic statistics of a routing-table entry: the RPC counters kept
// entry-wide, per sequence ordering and per transport, the peer's latency
// and transfer statistics, and the statistics of each private route the
// entry's traffic went over. Plain values; the entry's lock guards them.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "lumerk_core/core_types/values/stats.h"
#include "lumerk_core/lumerk_config/update.h"  // PeerStats
#include "lumerk_core/net_base/types/dial_info_filter.h"
#include "lumerk_core/net_base/types/protocol_type.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

struct RPCStats {
  // Counters wrap at 2^32.
  uint32_t messages_sent = 0;
  uint32_t messages_rcvd = 0;
  // Questions lost since the last answer.
  uint32_t recent_lost_questions = 0;
  std::optional<Timestamp> last_question_ts;
  std::optional<Timestamp> last_seen_ts;
  // The first answer of the current unbroken run of answers.
  std::optional<Timestamp> first_steady_answer_ts;
  // The first loss of the current unbroken run of lost questions.
  std::optional<Timestamp> first_steady_lost_question_ts;
  // Send failures since the last successful send.
  uint32_t failed_to_send = 0;
  // Consecutive unreachable events: reset by every send outcome, every
  // received message or answer, and by revival.
  uint32_t unreachable = 0;

  std::string debug_text() const;
  friend bool operator==(const RPCStats&, const RPCStats&) = default;
};

// The transport of an event: protocol type, then address type.
struct TransportKey {
  ProtocolType protocol_type = ProtocolType::UDP;
  AddressType address_type = AddressType::IPV4;

  SequenceOrdering sequence_ordering() const { return sequence_ordering_of(protocol_type); }
  friend auto operator<=>(const TransportKey&, const TransportKey&) = default;
};

struct PerRouteStats {
  LatencyStats round_trip;
  TransferStatsDownUp transfer;
  LatencyStatsAccounting round_trip_accounting;
  TransferStatsAccounting transfer_accounting;
};

}  // namespace lumerk
