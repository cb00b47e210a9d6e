// Why a remote address or node is punished, and the record of a punishment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

// The position is the stored value.
enum class PunishmentReason : uint8_t {
  Manual = 0,
  FailedToDecryptEnvelopeBody = 1,
  FailedToDecodeEnvelope = 2,
  ShortPacket = 3,
  InvalidFraming = 4,
  FailedToDecodeOperation = 5,
  WrongSenderPeerInfo = 6,
  FailedToRegisterSenderPeerInfo = 7,
};

inline constexpr std::size_t kPunishmentReasonCount = 8;

// "FailedToDecodeEnvelope" (the debug form).
std::string_view punishment_reason_name(PunishmentReason r);
// "Failed to decode envelope" (the display form).
std::string_view to_string(PunishmentReason r);
// "PDECEN" (the alternate display form, six letters).
std::string_view punishment_reason_code(PunishmentReason r);
std::optional<PunishmentReason> punishment_reason_from_value(uint8_t v);

struct Punishment {
  // When the key was last punished, on the filter's clock (steady_timestamp).
  Timestamp timestamp = 0;
  PunishmentReason reason = PunishmentReason::Manual;

  std::string debug_text() const;
  friend bool operator==(const Punishment&, const Punishment&) = default;
};

// The routing table's side of node punishments: the mark on a node's
// routing-table entry. The address filter finds it in the component
// registry; the routing table provides it.
class NodePunishmentMarks {
 public:
  virtual ~NodePunishmentMarks() = default;
  // When the routing table holds an entry for the node: under the entry's
  // write lock its punishment becomes `reason` and its last flows are
  // emptied. Nothing when there is no entry.
  virtual void mark_node_punished(const NodeId& node_id, PunishmentReason reason) = 0;
  // When the routing table holds an entry for the node: its punishment
  // mark is cleared.
  virtual void clear_node_punishment(const NodeId& node_id) = 0;
};

}  // namespace lumerk
