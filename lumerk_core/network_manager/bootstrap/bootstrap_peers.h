// From bootstrap records to the peers the bootstrap starts from: peer infos
// of the public internet routing domain. A record turns into an unsigned
// peer info (its LMK0 keys, envelope versions and dial info, every protocol
// and address type, no capabilities or relays); the direct bootstrap can
// instead hand back the bootstrap node's own signed peer info of the same
// node. Records of this node itself are dropped.
#pragma once

#include <vector>

#include "lumerk_core/network_manager/bootstrap/bootstrap_record.h"
#include "lumerk_core/net_base/peers/peer_info.h"
#include "lumerk_core/rpc_coders/peer_info_routing.h"

namespace lumerk {

// One peer info per usable record, in record order. A key of a kind other
// than LMK0 is dropped with a warning; a record whose peer info cannot be
// built (no LMK0 key left) is dropped with an error line.
std::vector<SharedPeerInfo> process_txt_bootstrap_records(std::vector<BootstrapRecord> records,
                                                          const PeerInfoRoutingTable& routing_table);

// The same, except that a record sharing a key with one of `peers` (the
// bootstrap node's reply) yields the first such peer info itself.
std::vector<SharedPeerInfo> process_direct_bootstrap_peers(std::vector<BootstrapRecord> records,
                                                           const PeerInfoRoutingTable& routing_table,
                                                           const std::vector<SharedPeerInfo>& peers);

}  // namespace lumerk
