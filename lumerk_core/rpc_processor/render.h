// Rendering of an outgoing operation: signed (where a signer is given) and
// encoded first, then either handed on as it is (to the node, or to the
// node at a relay dial info) or wrapped into a safety route and a private
// route: the encoded operation is encrypted for the private route's key and
// carried, unsigned, in a Route statement to the safety route's first hop.
//
// Cryptography goes through the crypto guard: the nonce and the key
// agreement in place with one yield each, the encryption by its length
// (in place below 1024 bytes, in place then a yield below 8192, else on the
// CPU pool). No lock is held across a suspension; route references are
// taken only after every step that can fail.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/rpc_coders/operations/signed_operation.h"
#include "lumerk_core/routing_table/node_refs/destination.h"
#include "lumerk_core/rpc_processor/routes/send_path_route_store.h"
#include "lumerk_tools/network_result.h"

namespace lumerk {

// What a render hands the send's tail.
struct RenderedOperation {
  // Only for a DialInfo destination.
  std::optional<DialInfo> opt_relay_di;
  // The destination's node, or the safety route's first hop.
  FilteredNodeRef node_ref;
  std::shared_ptr<const std::vector<uint8_t>> message;
  // The operation's own id, or the Route statement's.
  uint64_t outer_op_id = 0;
  std::optional<AllocatedRouteRef> opt_safety_route_ref;
  std::optional<RemoteRouteRef> opt_remote_private_route_ref;
  std::optional<AllocatedRouteRef> opt_reply_private_route_ref;
};

// The render's refusals of a Safe Direct destination, as I/O errors of a
// NoConnection outcome.
enum class RenderErrc {
  no_peer_info_for_stub = 1,  // "No peer info for stub private route"
  no_node_id_for_stub,        // "No best node id for stub private route"
};
const boost::system::error_category& render_category();
error_code make_error_code(RenderErrc e);

// What rendering and wrapping reach: the components the processor finds in
// its registry.
struct SendPathComponents {
  std::shared_ptr<const RoutingTable> routing_table;
  std::shared_ptr<RpcRouteStore> route_store;
  std::shared_ptr<const Crypto> crypto;
  // The crypto system of a kind; absent: the crypto component's.
  std::function<std::optional<CryptoSystemGuard>(CryptoKind kind)> crypto_system;
  std::string log_key;

  std::optional<CryptoSystemGuard> system_of(CryptoKind kind) const {
    return crypto_system ? crypto_system(kind) : crypto->get(kind);
  }
};

// `origin` goes into the routed operation.
Awaitable<RPCNetworkResult<RenderedOperation>> wrap_with_route(SendPathComponents parts,
                                                               SafetySelection safety_selection,
                                                               SharedPrivateRoute remote_private_route,
                                                               std::optional<PublicKey> reply_private_route,
                                                               std::shared_ptr<const std::vector<uint8_t>> message,
                                                               RoutingDomain origin);

Awaitable<RPCNetworkResult<RenderedOperation>> render_signed_operation(SendPathComponents parts, RPCOperation operation,
                                                                       Destination destination,
                                                                       std::optional<OperationSigner> signer);

}  // namespace lumerk

template <>
struct boost::system::is_error_code_enum<lumerk::RenderErrc> : std::true_type {};
