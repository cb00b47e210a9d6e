// The check at the end of one of this node's private routes: the routed
// operation travelled the allocated route. The route set of the key must
// be there with a secret of its kind; every hop but the last one signed
// the operation's encrypted data in turn (the route's first hop first),
// and the node that delivered it is the route's last hop.
//
// The store's cache lock is held for the look-ups and the copy of the hop
// references only; the signatures are verified on the CPU pool afterwards,
// one after another, stopping at the first that fails. Every refusal is
// logged here; the caller adds nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"
#include "lumerk_core/rpc_processor/routes/send_path_route_store.h"
#include "lumerk_tools/asio.h"

namespace lumerk {

// None when the operation did not come over the route as allocated.
Awaitable<std::optional<ValidatedPrivateRoute>> validate_route_signatures(
    const RouteSpecStore& store, const Crypto& crypto, PublicKey private_route_key, std::vector<Signature> signatures,
    std::vector<uint8_t> data, Sequencing sequencing, NodeId sender_node_id);

}  // namespace lumerk
