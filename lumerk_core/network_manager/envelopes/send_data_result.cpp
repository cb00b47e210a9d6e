#include <variant>

#include "lumerk_core/network_manager/envelopes/services.h"

namespace lumerk {

std::optional<TransportKey> SendDataResult::transport_type() const {
  if (network_result.is_value()) {
    const Flow& flow = network_result.value().flow;
    return TransportKey{flow.protocol_type(), flow.address_type()};
  }
  const ContactMethod* method = node_contact_method_result.contact_method();
  if (!method) return std::nullopt;
  const DialInfo* dial_info = std::visit(
      [](const auto& m) -> const DialInfo* {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, ContactMethod::Existing>) {
          return nullptr;
        } else if constexpr (std::is_same_v<M, ContactMethod::Direct>) {
          return &m.target_di;
        } else {
          return &m.relay_di;
        }
      },
      method->variant());
  if (!dial_info) return std::nullopt;
  return TransportKey{dial_info->protocol_type(), dial_info->address_type()};
}

std::optional<DialInfo> SendDataResult::direct_target_dial_info() const {
  const ContactMethod* method = node_contact_method_result.contact_method();
  if (!method) return std::nullopt;
  if (const auto* direct = method->get_if<ContactMethod::Direct>()) return direct->target_di;
  return std::nullopt;
}

}  // namespace lumerk
