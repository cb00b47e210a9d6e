// The decode context of the fuzz targets whose messages carry peer infos:
// the real Crypto component and a routing table double that takes a node
// info in every routing domain, built once per process.
#pragma once

#include <memory>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/rpc_coders/peer_info_routing.h"
#include "lumerk_core/rpc_coders/tests/routing_table_double.h"

namespace lumerk::testing {

inline const OperationDecodeContext& fuzz_decode_context() {
  static const OperationDecodeContext context = [] {
    auto registry = std::make_shared<ComponentDirectory>();
    Crypto::create_registered(registry);
    registry->register_component<PeerInfoRoutingTable>(std::make_shared<RoutingTableDouble>());
    return OperationDecodeContext{registry, RoutingDomain::PublicInternet};
  }();
  return context;
}

}  // namespace lumerk::testing
