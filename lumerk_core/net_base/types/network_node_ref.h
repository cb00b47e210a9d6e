// A counted reference to a routing-table entry, as the network layers use
// it: the connection manager (protection and failed-send accounting), the
// envelope layer (ids, envelope support, relay use, the last flow) and the
// network manager (flow recording, dial info). Each copy of the pointer is
// one more reference to the entry. The routing table implements it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/net_base/types/dial_info.h"
#include "lumerk_core/net_base/types/routing_domain_sets.h"
#include "lumerk_core/net_base/types/sequencing.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

using EnvelopeVersion = std::array<uint8_t, 4>;

// The dial information of a node's info in one routing domain: its own dial
// info details and those of each of its relays.
struct NodeDialInfo {
  std::vector<DialInfoDetail> dial_info_detail_list;
  std::vector<std::vector<DialInfoDetail>> relay_dial_info_detail_lists;
};

class NetworkNodeRef {
 public:
  virtual ~NetworkNodeRef() = default;

  // The entry's best node id (read under the entry's lock) and its text form.
  virtual NodeId best_node_id() const = 0;
  virtual std::string to_string() const = 0;
  // Whether both designate the same routing-table entry.
  virtual bool same_entry(const NetworkNodeRef& other) const = 0;

  // Under the entry's write lock: records the lifetime of one dropped
  // protected connection in the entry's drop-span accounting and stores the
  // statistics it gives in the entry's connection statistics.
  virtual void record_protected_drop_span(TimestampDuration lifetime_us) = 0;
  // Under the entry's write lock: one failed send, not a question, on the
  // transport of `protocol` and `address_type`, at `now`.
  virtual void record_failed_send(Timestamp now, ProtocolType protocol, AddressType address_type) = 0;

  virtual std::vector<EnvelopeVersion> envelope_support() const = 0;
  // Adds "ENV0" to the entry's supported envelope versions.
  virtual void record_envelope_support() = 0;

  // Records the flow as the node's last one for its protocol and address
  // type, unless the node is punished.
  virtual void record_last_flow(const Flow& flow, Timestamp timestamp) = 0;
  // The node's last flow that passes a filter admitting every routing
  // domain, protocol type and address type with `sequencing`, or nothing.
  virtual std::optional<Flow> last_flow(Sequencing sequencing) const = 0;

  // Whether the node's peer info in `domain` lists one of this node's ids
  // among its relays.
  virtual bool uses_this_node_as_relay(RoutingDomain domain) const = 0;
  // A copy of the node's dial information in the domain, or nothing when
  // it has no node info there.
  virtual std::optional<NodeDialInfo> node_info_copy(RoutingDomain domain) const = 0;
};

using NetworkNodeRefPtr = std::shared_ptr<NetworkNodeRef>;

}  // namespace lumerk
