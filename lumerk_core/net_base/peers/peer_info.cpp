#include "lumerk_core/net_base/peers/peer_info.h"

#include "lumerk_core/core_types/byte_text.h"
#include "lumerk_core/lumerk_config/debug_fields.h"

namespace lumerk {

std::string PeerInfo::to_text(bool alternate) const {
  std::string out = "routing_domain: " + std::string(to_string(routing_domain_)) + "\n";
  out += "node_ids: " + node_ids_.typed_group_fmt() + "\n";
  out += "node_info:\n";
  return out + indent_text(node_info_.to_text(alternate));
}

std::string PeerInfo::debug_text() const {
  return config_debug::Fields("PeerInfo")
      .raw("routing_domain", std::string(to_string(routing_domain_)))
      .raw("node_ids", node_ids_.debug_text())
      .raw("node_info", node_info_.debug_text())
      .raw("len(node_info_message)", std::to_string(node_info_message_.size()))
      .field("signatures", signatures_)
      .finish();
}

}  // namespace lumerk
