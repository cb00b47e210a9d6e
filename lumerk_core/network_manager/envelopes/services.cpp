#include "lumerk_core/network_manager/envelopes/services.h"

#include <utility>

#include "lumerk_tools/stop_race.h"

namespace lumerk {

std::string FilteredNetworkNodeRef::to_string() const {
  std::string s = node ? node->to_string() : std::string("none");
  s += "[domain=" + std::string(routing_domain ? lumerk::to_string(*routing_domain) : "all");
  s += ", protocol=";
  if (!protocol_types) {
    s += "all";
  } else {
    std::string names;
    for (ProtocolType p : {ProtocolType::UDP, ProtocolType::TCP, ProtocolType::WS})
      if (protocol_types->contains(p)) names += (names.empty() ? "" : "|") + std::string(lumerk::to_string(p));
    s += names.empty() ? "none" : names;
  }
  s += ", address=";
  if (!address_types) {
    s += "all";
  } else {
    std::string names;
    for (AddressType a : {AddressType::IPV4, AddressType::IPV6})
      if (address_types->contains(a)) names += (names.empty() ? "" : "|") + std::string(address_type_name(a));
    s += names.empty() ? "none" : names;
  }
  s += ", " + std::string(lumerk::to_string(sequencing)) + "]";
  return s;
}

std::string SendDataResult::debug_text() const {
  return "SendDataResult { network_result: " + network_result.debug_text() +
         ", node_contact_method_result: " + node_contact_method_result.debug_text() + " }";
}

Awaitable<std::optional<Result<SendDataResult, ErrorReport>>> EnvelopeTransport::send_data_until_stopped(
    FilteredNetworkNodeRef target, std::optional<DialInfo> dial_info, SharedBytes data, StopToken stop) {
  auto sending = send_data(std::move(target), std::move(dial_info), std::move(data));
  auto racing = race_stop(std::move(sending), std::move(stop));
  co_return co_await std::move(racing);
}

}  // namespace lumerk
