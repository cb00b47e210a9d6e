#include "lumerk_core/network_manager/envelopes/services.h"

namespace lumerk {

std::string FilteredNetworkNodeRef::to_string() const {
  std::string s = node ? node->to_string() : std::string("none");
  s += "[domain=" + std::string(routing_domain ? lumerk::to_string(*routing_domain) : "all");
  s += ", protocol=" + std::string(protocol_type ? lumerk::to_string(*protocol_type) : "all");
  s += ", address=";
  s += address_type ? std::string(address_type_name(*address_type)) : std::string("all");
  s += ", " + std::string(lumerk::to_string(sequencing)) + "]";
  return s;
}

std::string SendDataResult::debug_text() const {
  return "SendDataResult { network_result: " + network_result.debug_text() +
         ", node_contact_method_result: " + node_contact_method_result.debug_text() + " }";
}

}  // namespace lumerk
