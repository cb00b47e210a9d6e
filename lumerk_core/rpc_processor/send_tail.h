// The common tail of every send of the RPC layer and what it reaches: the
// routing-domain check of a destination sent without a safety route, the
// hand-off of the rendered message to the network manager, the send time
// read when the hand-off returns, and exactly one of the three send records
// (unreachable node, failed send, sent message).
//
// The network manager and the records are reached through two narrow
// interfaces; the processor's defaults look the network manager and the
// routing table up in its registry at each call (an absent one is a broken
// invariant). Tests put doubles in their place.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "lumerk_core/crypto/component_directory.h"
#include "lumerk_core/envelope_format/envelope/envelope.h"
#include "lumerk_core/core_types/error_report.h"
#include "lumerk_core/network_manager/connections/connection_ref_scope.h"
#include "lumerk_core/network_manager/envelopes/services.h"
#include "lumerk_core/routing_table/node_refs/destination.h"
#include "lumerk_core/rpc_processor/send_stats.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/network_result.h"

namespace lumerk {

// The tail's own refusal, as the I/O error of a NoConnection outcome.
enum class SendErrc {
  no_routing_domain = 1,  // "no routing domain"
  // A status question's target is known but lies in no routing domain.
  no_routing_domain_for_target = 2,  // "no routing domain for target"
};
const boost::system::error_category& send_category();
error_code make_error_code(SendErrc e);

// What a send needs of the network manager.
class RPCSendNetwork {
 public:
  virtual ~RPCSendNetwork() = default;
  // Seals the body into an envelope for the node and sends it, to
  // `dial_info` when given.
  virtual Awaitable<Result<SendDataResult, ErrorReport>> send_envelope(FilteredNetworkNodeRef node,
                                                                       std::optional<DialInfo> dial_info,
                                                                       std::vector<uint8_t> body) = 0;
  // The same send of the body `make_body` makes on the CPU pool, inside
  // the envelope's sealing job where the network manager seals. This one
  // makes it in a pool job of `system` of its own and sends it as above
  // (for networks that only pass bodies on); nothing is sent when the
  // maker fails.
  virtual Awaitable<Result<SendDataResult, ErrorReport>> send_made_envelope(FilteredNetworkNodeRef node,
                                                                            std::optional<DialInfo> dial_info,
                                                                            EnvelopeBodyMaker make_body,
                                                                            CryptoSystemGuard system);
  // A hold on the stream connection; none when the connection manager is
  // not running or no longer holds it.
  virtual std::optional<ConnectionRefScope> try_connection_ref_scope(NetworkConnectionId id) = 0;
};

// What a body made in the envelope's sealing job leaves for the send: its
// size, or why it was not made (the send then reports that, records
// nothing, and nothing went out).
struct MadeBodyOutcome {
  std::optional<RPCNetworkResult<void>> refusal;
  ByteCount size = 0;
};
struct MadeBody {
  EnvelopeBodyMaker make;
  std::shared_ptr<MadeBodyOutcome> outcome;
  // Where a network that only passes bodies on makes it.
  CryptoSystemGuard system;
};

// The three records of a send (send_stats.h).
class RPCSendRecords {
 public:
  virtual ~RPCSendRecords() = default;
  virtual void node_unreachable(NodeRef node) = 0;
  virtual void send_failure(RPCKind kind, Timestamp send_ts, FilteredNodeRef node_ref,
                            std::optional<TransportKey> transport, std::optional<AllocatedRouteRef> safety_route,
                            std::optional<RemoteRouteRef> remote_private_route) = 0;
  virtual void send_success(RPCKind kind, Timestamp send_ts, ByteCount bytes, FilteredNodeRef node_ref,
                            std::optional<NodeRef> stats_node, std::optional<AllocatedRouteRef> safety_route,
                            std::optional<RemoteRouteRef> remote_private_route, TransportKey transport) = 0;
};

// The registry's network manager, looked up at each call.
std::shared_ptr<RPCSendNetwork> registry_send_network(ComponentDirectoryHandle registry);
// The records on the registry's routing table and the network manager's
// online detector, both looked up at each call.
std::shared_ptr<RPCSendRecords> registry_send_records(ComponentDirectoryHandle registry);

// The node reference as the network manager takes it: a routing-domain,
// protocol or address-type set of exactly one member narrows to it, any
// other set lets every one through.
FilteredNetworkNodeRef network_node_ref_of(const FilteredNodeRef& node);
// The reverse, for a node reference the receive path made: none when it
// is not a routing-table entry.
std::optional<FilteredNodeRef> filtered_node_ref_of(const FilteredNetworkNodeRef& node);

// The reply time-out of a question: the RPC time-out, plus for a safety
// route of n hops max(2n - 4, 0) half seconds, all saturating.
uint64_t reply_timeout_for(uint64_t rpc_timeout_us, const SafetySelection& selection);

}  // namespace lumerk

template <>
struct boost::system::is_error_code_enum<lumerk::SendErrc> : std::true_type {};
