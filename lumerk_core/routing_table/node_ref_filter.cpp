#include "lumerk_core/routing_table/node_ref_filter.h"

namespace lumerk {

std::string NodeRefFilter::debug_text() const {
  return "NodeRefFilter { routing_domain_set: " + to_string(routing_domain_set) +
         ", dial_info_filter: " + dial_info_filter.debug_text() + " }";
}

}  // namespace lumerk
