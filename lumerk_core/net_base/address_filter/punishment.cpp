#include "lumerk_core/net_base/address_filter/punishment.h"

#include <array>

namespace lumerk {

namespace {
struct ReasonForms {
  std::string_view name;
  std::string_view text;
  std::string_view code;
};

constexpr std::array<ReasonForms, kPunishmentReasonCount> kReasons = {{
    {"Manual", "Manual", "PMANUL"},
    {"FailedToDecryptEnvelopeBody", "Failed to decrypt envelope body", "PCRYPT"},
    {"FailedToDecodeEnvelope", "Failed to decode envelope", "PDECEN"},
    {"ShortPacket", "Short packet", "PSHORT"},
    {"InvalidFraming", "Invalid framing", "PFRAME"},
    {"FailedToDecodeOperation", "Failed to decode operation", "PDECOP"},
    {"WrongSenderPeerInfo", "Wrong sender peer info", "PSPBAD"},
    {"FailedToRegisterSenderPeerInfo", "Failed to register sender peer info", "PSPREG"},
}};

const ReasonForms& forms(PunishmentReason r) {
  const auto i = static_cast<std::size_t>(r);
  return kReasons[i < kReasons.size() ? i : 0];
}
}  // namespace

std::string_view punishment_reason_name(PunishmentReason r) { return forms(r).name; }
std::string_view to_string(PunishmentReason r) { return forms(r).text; }
std::string_view punishment_reason_code(PunishmentReason r) { return forms(r).code; }

std::optional<PunishmentReason> punishment_reason_from_value(uint8_t v) {
  if (v >= kPunishmentReasonCount) return std::nullopt;
  return static_cast<PunishmentReason>(v);
}

std::string Punishment::debug_text() const {
  return "Punishment { timestamp: " + std::to_string(timestamp) +
         ", reason: " + std::string(punishment_reason_name(reason)) + " }";
}

}  // namespace lumerk
