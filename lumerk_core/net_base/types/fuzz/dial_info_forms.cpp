// Socket-address text, the dial-info URL parser (IP literals only: host names go to a resolver
// that answers with one fixed address) and the JSON reader of dial info
// details on arbitrary text. Whatever is accepted must print, and must come
// back equal through its JSON form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lumerk_core/core_types/values/json_helpers.h"
#include "lumerk_core/net_base/types/types_json.h"

using namespace lumerk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  HostResolver fixed = [](std::string_view) {
    return std::optional<std::vector<SocketAddress>>(
        std::vector<SocketAddress>{SocketAddress{Address::ipv4({192, 0, 2, 7}), 80}});
  };
  if (auto sa = SocketAddress::parse(text)) {
    auto again = SocketAddress::parse(sa->to_string());
    if (!again || *again != *sa) std::abort();
  }
  auto parsed = parse_dial_info_url(text, fixed);
  if (parsed) {
    for (const auto& d : *parsed) {
      if (d.to_string().empty()) std::abort();
      auto back = deserialize_json<DialInfo>(serialize_json(d));
      if (!back || *back != d) std::abort();
      if (d.socket_address() != d.socket_address().to_canonical()) std::abort();
    }
  }
  auto detail = deserialize_json<DialInfoDetail>(text);
  if (detail) {
    (void)detail->to_string();
    auto back = deserialize_json<DialInfoDetail>(serialize_json(*detail));
    if (!back || *back != *detail) std::abort();
  }
  return 0;
}
