#include "lumerk_core/net_base/peers/node_ref_filter.h"

#include "lumerk_core/net_base/types/protocol_type.h"

namespace lumerk {

std::string NodeRefFilter::debug_text() const {
  return "NodeRefFilter { routing_domain_set: " + to_string(routing_domain_set) +
         ", dial_info_filter: " + dial_info_filter.debug_text() + " }";
}

std::pair<bool, NodeRefFilter> NodeRefFilter::apply_sequencing(Sequencing sequencing) const {
  NodeRefFilter out = *this;
  if (sequencing == Sequencing::EnsureOrdered)
    out.dial_info_filter.protocol_type_set = out.dial_info_filter.protocol_type_set & kOrderedProtocols;
  return {sequencing != Sequencing::PreferUnordered, out};
}

}  // namespace lumerk
