// The text forms of the two routing-domain details.
#include <string>

#include "lumerk_core/core_types/byte_text.h"
#include "lumerk_core/routing_table/routing_domains/local_network/detail.h"
#include "lumerk_core/routing_table/routing_domains/public_internet/detail.h"

namespace lumerk {

namespace {

// Each address on a line of its own after its index ("0: a"); an address
// whose text spans lines comes after "0:", indented; "None" for none.
std::string detail_text_address_list(const std::vector<IfAddr>& addresses) {
  if (addresses.empty()) return "None";
  std::string out;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) out += "\n";
    const std::string text = to_string(addresses[i]);
    if (text.find('\n') == std::string::npos)
      out += std::to_string(i) + ": " + text;
    else
      out += std::to_string(i) + ":\n" + indent_text(text);
  }
  return out;
}

}  // namespace

std::string LocalNetworkRoutingDomainDetail::to_text(bool alternate) const {
  return "Interface Addresses:\n" + indent_text(detail_text_address_list(interface_addresses())) +
         "\nLast Relay Requirements:\n" + indent_text(last_relay_requirements_text()) + "\n" +
         common().to_text(alternate);
}

std::string PublicInternetRoutingDomainDetail::to_text(bool alternate) const {
  std::string out = "Interface Addresses:\n" + indent_text(detail_text_address_list(interface_addresses()));
  // The published peer info stays locked until the whole text is written.
  std::lock_guard lock(published_peer_info_mutex_);
  out += "\nPublished Peer Info:\n" +
         indent_text(published_peer_info_ ? published_peer_info_->to_text(alternate) : "None");
  out += "\nLast Relay Requirements:\n" + indent_text(last_relay_requirements_text()) + "\n" +
         common().to_text(alternate);
  return out;
}

}  // namespace lumerk
