#include "src/secure_service/delivery/peer_delivery.h"

#include <utility>

namespace messenger {

lumerk::Awaitable<lumerk::Result<uint64_t, std::string>> deliver_to_peer(std::vector<std::vector<uint8_t>> routes,
                                                                         std::vector<uint8_t> envelope,
                                                                         NetworkService network) {
  lumerk::Result<uint64_t, std::string> outcome = lumerk::err(std::string(kRecipientUnreachable));
  if (!routes.empty()) {
    uint64_t delivered = 0;
    std::string last_error;
    for (std::vector<uint8_t>& route : routes) {
      auto sending = network.send_app_message(std::move(route), envelope);
      lumerk::Result<void, std::string> sent = co_await std::move(sending);
      if (sent) {
        ++delivered;
      } else {
        last_error = std::move(sent.error());
      }
    }
    if (delivered > 0) {
      outcome = delivered;
    } else {
      outcome = lumerk::err(last_error.empty() ? std::string(kDeliveryFailed) : std::move(last_error));
    }
  }
  co_return outcome;
}

void set_route_discovery_source(MessengerServiceState& state, std::string_view text) {
  std::string copy(text);
  state.last_route_discovery_source.with([&](std::optional<std::string>& source) { source = std::move(copy); });
}

}  // namespace messenger
