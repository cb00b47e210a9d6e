#include "lumerk_core/network_manager/send_data/send_data_target.h"

#include "lumerk_core/routing_table/node_ref.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

// A routing-table node reference seen as the sends by contact method use
// it. It holds the caller's reference, so it counts no further one.
class RoutingTableSendDataEntry final : public SendDataNodeRef {
 public:
  explicit RoutingTableSendDataEntry(std::shared_ptr<NodeRef> ref) : ref_(std::move(ref)) {}

  NodeIdGroup node_ids() const override { return ref_->node_ids(); }
  std::optional<RoutingDomain> best_routing_domain(const NodeRefFilter& filter) const override {
    return ref_->best_routing_domain(filter.routing_domain_set, filter);
  }
  SharedPeerInfo get_peer_info(RoutingDomain domain) const override { return ref_->peer_info(domain); }
  std::optional<Timestamp> contact_method_failure_ts(const ContactMethod& cm) const override {
    return ref_->contact_method_failure_ts(cm);
  }
  void set_contact_method_result(const ContactMethod& cm, bool success) override {
    ref_->set_contact_method_result(cm, success, raw_timestamp());
  }
  std::string to_string() const override { return ref_->to_string(); }
  std::optional<Flow> last_flow(const NodeRefFilter& filter, Sequencing sequencing) const override {
    return ref_->last_flow(filter, sequencing);
  }
  void clear_last_flow(const Flow& flow) override { ref_->clear_last_flow(flow); }

 private:
  std::shared_ptr<NodeRef> ref_;
};

// The node's entry as a SendDataNodeRef: a routing-table reference through
// the adapter above, a test's double as it is.
std::shared_ptr<SendDataNodeRef> send_data_entry_of(const NetworkNodeRefPtr& node) {
  if (auto ref = std::dynamic_pointer_cast<NodeRef>(node)) return std::make_shared<RoutingTableSendDataEntry>(ref);
  return std::dynamic_pointer_cast<SendDataNodeRef>(node);
}

}  // namespace

SendDataTarget SendDataTarget::of(const FilteredNetworkNodeRef& node) {
  std::shared_ptr<SendDataNodeRef> entry = send_data_entry_of(node.node);
  SendDataTarget target{node.node, unwrap_or_log(entry ? std::optional(std::move(entry)) : std::nullopt), {},
                        node.sequencing};
  if (node.routing_domain) target.filter.routing_domain_set = RoutingDomainSet{*node.routing_domain};
  if (node.protocol_type) target.filter.dial_info_filter.protocol_type_set = ProtocolTypeSet{*node.protocol_type};
  if (node.address_type) target.filter.dial_info_filter.address_type_set = AddressTypeSet{*node.address_type};
  return target;
}

SendDataTarget SendDataTarget::sequencing_only() const {
  ProtocolTypeSet protocols = filter.dial_info_filter.protocol_type_set;
  if (sequencing == Sequencing::EnsureOrdered) protocols = protocols & kOrderedProtocols;
  return with(NodeRefFilter{},
              protocols.contains(ProtocolType::UDP) ? Sequencing::PreferUnordered : Sequencing::EnsureOrdered);
}

std::string SendDataTarget::to_string() const {
  return (node ? node->to_string() : std::string("none")) + "[" + filter.debug_text() + ", " +
         std::string(lumerk::to_string(sequencing)) + "]";
}

}  // namespace lumerk
