// A node reference for tests: every operation does nothing or answers
// "none", so a double overrides only what its test looks at.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/typed_keys/crypto_kind.h"
#include "lumerk_core/net_base/types/network_node_ref.h"

namespace lumerk::testing {

class StubNetworkNodeRef : public NetworkNodeRef {
 public:
  NodeId best_node_id() const override { return NodeId(kCryptoKindLMK0, BareNodeId()); }
  std::string to_string() const override { return "node"; }
  bool same_entry(const NetworkNodeRef& other) const override { return &other == this; }
  void record_protected_drop_span(TimestampDuration) override {}
  void record_failed_send(Timestamp, ProtocolType, AddressType) override {}
  std::vector<EnvelopeVersion> envelope_support() const override { return {}; }
  void record_envelope_support() override {}
  void record_last_flow(const Flow&, Timestamp) override {}
  std::optional<Flow> last_flow(Sequencing) const override { return std::nullopt; }
  bool uses_this_node_as_relay(RoutingDomain) const override { return false; }
  std::optional<NodeDialInfo> node_info_copy(RoutingDomain) const override { return std::nullopt; }
};

}  // namespace lumerk::testing
