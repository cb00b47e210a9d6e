#include "src/secure_service/delivery/peer_delivery.h"

#include <algorithm>
#include <utility>

#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/wire_sealing.h"

namespace messenger {

lumerk::Result<crypto::Key, std::string> peer_key_from_bytes(const std::vector<uint8_t>& bytes) {
  crypto::Key key{};
  if (bytes.size() != key.size()) return lumerk::err(std::string("Secure public key must be exactly 32 bytes."));
  std::copy_n(bytes.begin(), key.size(), key.begin());
  return key;
}

lumerk::Result<crypto::Key, std::string> peer_key_from_text(std::string_view text) {
  auto bytes = parse_secure_public_key(text);
  if (!bytes) return lumerk::err(std::move(bytes.error()));
  return peer_key_from_bytes(*bytes);
}

lumerk::Awaitable<lumerk::Result<uint64_t, std::string>> deliver_to_peer(std::vector<std::vector<uint8_t>> routes,
                                                                         std::vector<uint8_t> envelope,
                                                                         NetworkService network) {
  lumerk::Result<uint64_t, std::string> outcome = lumerk::err(std::string(kRecipientUnreachable));
  if (!routes.empty()) {
    uint64_t delivered = 0;
    std::string last_error;
    for (std::vector<uint8_t>& route : routes) {
      auto sending = network.send_app_message(std::move(route), envelope);
      lumerk::Result<void, NetworkError> sent = co_await std::move(sending);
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

lumerk::Result<std::vector<uint8_t>, std::string> seal_for_peer(const SecureContext& context,
                                                                const crypto::Key& peer_key, const SecureEvent& event) {
  lumerk::Result<std::string, std::string> envelope = encode_wire_envelope(context, peer_key, event);
  if (!envelope) return lumerk::err(std::move(envelope.error()));
  return std::vector<uint8_t>(envelope->begin(), envelope->end());
}

lumerk::Awaitable<HandOver> seal_and_deliver(SecureContext context, crypto::Key peer_key,
                                             std::vector<std::vector<uint8_t>> routes, SecureEvent event,
                                             NetworkService network) {
  HandOver outcome = lumerk::err(HandOverFailure{false, std::string(kRecipientUnreachable)});
  if (!routes.empty()) {
    lumerk::Result<std::vector<uint8_t>, std::string> sealed = seal_for_peer(context, peer_key, event);
    if (!sealed) {
      outcome = lumerk::err(HandOverFailure{true, std::move(sealed.error())});
    } else {
      auto delivering = deliver_to_peer(std::move(routes), std::move(*sealed), std::move(network));
      lumerk::Result<uint64_t, std::string> delivered = co_await std::move(delivering);
      if (delivered) {
        outcome = *delivered;
      } else {
        outcome = lumerk::err(HandOverFailure{false, std::move(delivered.error())});
      }
    }
  }
  co_return outcome;
}

void set_route_discovery_source(MessengerServiceState& state, std::string_view text) {
  std::string copy(text);
  state.last_route_discovery_source.with([&](std::optional<std::string>& source) { source = std::move(copy); });
}

}  // namespace messenger
