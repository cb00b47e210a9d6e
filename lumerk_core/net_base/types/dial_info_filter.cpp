#include "lumerk_core/net_base/types/dial_info_filter.h"

namespace lumerk {

std::string_view to_string(SequenceOrdering o) { return o == SequenceOrdering::Ordered ? "Ordered" : "Unordered"; }

std::string to_string(ProtocolTypeSet s) { return enum_set_text(s, kProtocolTypes); }
std::string to_string(AddressTypeSet s) { return enum_set_text(s, kAddressTypes); }
std::string to_string(SequenceOrderingSet s) { return enum_set_text(s, kSequenceOrderings); }
std::string to_string(RoutingDomainSet s) { return enum_set_text(s, kRoutingDomains); }

std::string DialInfoFilter::debug_text() const {
  return "DialInfoFilter { protocol_type_set: " + lumerk::to_string(protocol_type_set) +
         ", address_type_set: " + lumerk::to_string(address_type_set) + " }";
}

}  // namespace lumerk
