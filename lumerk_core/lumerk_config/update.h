// What the network core tells the application through its update callback:
// one LumerkUpdate per notification, its kind fixed by the payload it
// carries. The core builds kinds 1 to 4, 6 and 7; Log and Configuration
// exist in the type only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lumerk_core/core_types/typed_group.h"
#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/core_types/values/dht_value_types.h"
#include "lumerk_core/core_types/values/stats.h"
#include "lumerk_core/core_types/values/update_callback.h"
#include "lumerk_core/lumerk_config/config.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

// Codes 1 to 6 are the attached states; their order is significant.
enum class AttachmentState : uint8_t {
  Detached = 0,
  Attaching = 1,
  AttachedWeak = 2,
  AttachedFair = 3,
  AttachedGood = 4,
  AttachedStrong = 5,
  AttachedFull = 6,
  Detaching = 7,
};

struct LumerkStateAttachment {
  AttachmentState state = AttachmentState::Detached;
  bool public_internet_ready = false;
  bool local_network_ready = false;
  TimestampDuration uptime = 0;
  std::optional<TimestampDuration> attached_uptime;
  uint64_t reliable_peer_count = 0;
  uint64_t live_peer_count = 0;
  uint64_t estimated_network_size = 0;
  std::optional<TimestampDuration> median_latency;
  uint64_t over_attached_nodes = 0;
};

struct PeerStats {
  std::optional<LatencyStats> latency;
  TransferStatsDownUp transfer;
};

struct PeerTableEntry {
  NodeIdGroup node_ids;
  std::string peer_address;  // "UDP:1.2.3.4:5150", "TCP:[::1]:5150"
  PeerStats peer_stats;
};

// Default-constructed: the record of a network that is not started.
struct LumerkStateNetwork {
  bool started = false;
  ByteCount download_rate = 0;
  ByteCount upload_rate = 0;
  std::vector<PeerTableEntry> peers;
  NodeIdGroup node_ids;
};

struct ReceivedAppMessage {
  std::optional<NodeId> sender_node_id;
  std::optional<RouteId> private_route_id;  // our private route it came over
  std::vector<uint8_t> message;             // at most 32768 bytes
};

struct ReceivedAppCall {
  std::optional<NodeId> sender_node_id;
  std::optional<RouteId> private_route_id;
  std::vector<uint8_t> message;
  uint64_t operation_id = 0;  // the answer is awaited under this id
};

struct DeadRouteReport {
  std::vector<RouteId> released_route_ids;
  std::vector<RouteId> dropped_remote_route_ids;
};

struct ValueChangeReport {
  RecordKey key;
  ValueSubkeyRangeSet subkeys;
  uint32_t count = 0;  // 0 when a watch has ended
  std::optional<ValueData> value;
};

// A copy of the configuration.
struct LumerkStateConfig {
  LumerkConfig config;
};

struct LumerkUpdate {
  // The kind numbers are fixed: the index of the payload.
  enum class Kind : uint8_t {
    Log = 0,
    AppMessage = 1,
    AppCall = 2,
    AttachmentChange = 3,
    NetworkSnapshot = 4,
    Configuration = 5,
    DeadRoutes = 6,
    ValueChanged = 7,
  };
  using Payload = std::variant<log::Record, ReceivedAppMessage, ReceivedAppCall, LumerkStateAttachment,
                               LumerkStateNetwork, LumerkStateConfig, DeadRouteReport, ValueChangeReport>;

  Payload payload;

  Kind kind() const { return static_cast<Kind>(payload.index()); }
};

}  // namespace lumerk
