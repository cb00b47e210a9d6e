#include "lumerk_core/network_manager/send_data/send_data_target.h"

#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

SendDataTarget SendDataTarget::of(const FilteredNetworkNodeRef& node) {
  std::shared_ptr<NodeRef> entry = std::dynamic_pointer_cast<NodeRef>(node.node);
  SendDataTarget target{
      node.node, unwrap_or_log(entry ? std::optional(std::move(entry)) : std::nullopt), {}, node.sequencing};
  if (node.routing_domain) target.filter.routing_domain_set = RoutingDomainSet{*node.routing_domain};
  if (node.protocol_types) target.filter.dial_info_filter.protocol_type_set = *node.protocol_types;
  if (node.address_types) target.filter.dial_info_filter.address_type_set = *node.address_types;
  return target;
}

SendDataTarget SendDataTarget::sequencing_only() const {
  ProtocolTypeSet protocols = filter.dial_info_filter.protocol_type_set;
  if (sequencing == Sequencing::EnsureOrdered) protocols = protocols & kOrderedProtocols;
  return with(NodeRefFilter{},
              protocols.contains(ProtocolType::UDP) ? Sequencing::PreferUnordered : Sequencing::EnsureOrdered);
}

SendDataTarget SendDataTarget::reverse_connect_lookup() const {
  SendDataTarget lookup = sequencing_only();
  ProtocolTypeSet protocols = filter.dial_info_filter.protocol_type_set;
  if (lookup.sequencing == Sequencing::EnsureOrdered) protocols = protocols & kOrderedProtocols;
  lookup.filter.dial_info_filter.protocol_type_set = protocols;
  return lookup;
}

std::string SendDataTarget::to_string() const {
  return (node ? node->to_string() : std::string("none")) + "[" + filter.debug_text() + ", " +
         std::string(lumerk::to_string(sequencing)) + "]";
}

}  // namespace lumerk
