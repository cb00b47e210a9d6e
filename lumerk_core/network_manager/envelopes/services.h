// What the envelope layer needs of the neighbouring subsystems that are
// built elsewhere (RPC processor, contact methods, native network), each as
// a narrow interface that the real component implements; the routing table
// itself is used directly. Only these operations are used.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/net_base/types/contact_method.h"
#include "lumerk_core/net_base/types/dial_info.h"
#include "lumerk_core/net_base/types/network_node_ref.h"
#include "lumerk_core/net_base/types/protocol_type.h"
#include "lumerk_core/net_base/types/routing_domain_sets.h"
#include "lumerk_core/net_base/types/shared_bytes.h"
#include "lumerk_core/core_types/error_report.h"
#include "lumerk_core/net_base/peers/rpc_stats.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/network_result.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/result.h"
#include "lumerk_tools/stop_token.h"

namespace lumerk {

// A node reference reached under a routing-domain set, a narrowed protocol
// and address filter, and a sequencing.
struct FilteredNetworkNodeRef {
  NetworkNodeRefPtr node;
  std::optional<RoutingDomain> routing_domain;    // none: every domain
  std::optional<ProtocolTypeSet> protocol_types;  // none: every protocol
  std::optional<AddressTypeSet> address_types;    // none: every address type
  Sequencing sequencing = Sequencing::PreferUnordered;

  std::string to_string() const;
};

// The outcome of a send: the flow the data left on (or the network's
// failure), and the contact method it was sent under (or why the node could
// not be reached).
struct SendDataResult {
  NetworkResult<UniqueFlow> network_result;
  NodeContactMethodResult node_contact_method_result;

  // "SendDataResult { network_result: ..., node_contact_method_result: ... }"
  std::string debug_text() const;

  // What the RPC layer reads of a send (defined in send_data_result.cpp):
  // the transport it went (or would have gone) over: the flow's when the
  // network took the data, else the contact method's dial info (the relay's
  // for a relayed or signalled method), none for Existing or an unresolved
  // target; and the target's own dial info of a Direct method, else none.
  std::optional<TransportKey> transport_type() const;
  std::optional<DialInfo> direct_target_dial_info() const;
};

// Sending, as the contact-method layer and the native network offer it.
class EnvelopeTransport {
 public:
  virtual ~EnvelopeTransport() = default;
  // Through the node's contact method (or to `dial_info` when given).
  virtual Awaitable<Result<SendDataResult, ErrorReport>> send_data(FilteredNetworkNodeRef target,
                                                                   std::optional<DialInfo> dial_info,
                                                                   SharedBytes data) = 0;
  // The same send, ended by `stop`: the send's outcome when it produced
  // one, nothing when it ended by cancellation after `stop` fired. This one
  // races the whole send against the token; a transport may instead cut
  // short only the waits that may last.
  virtual Awaitable<std::optional<Result<SendDataResult, ErrorReport>>> send_data_until_stopped(
      FilteredNetworkNodeRef target, std::optional<DialInfo> dial_info, SharedBytes data, StopToken stop);
  // Over the node's last flow that passes `sequencing`, opening nothing.
  virtual Awaitable<Result<NetworkResult<void>, ErrorReport>> send_data_to_existing_flow(NetworkNodeRefPtr node,
                                                                                         Sequencing sequencing,
                                                                                         SharedBytes data) = 0;
  // Back on the very flow a message came in on: true when sent.
  virtual Awaitable<Result<bool, ErrorReport>> send_on_flow(Flow flow, SharedBytes data) = 0;
};

}  // namespace lumerk
