#include "src/secure_service/desktop_api/failure_sentences.h"

#include <algorithm>
#include <array>
#include <utility>

#include "src/lumerk_service/network_service.h"
#include "src/program_log/program_log.h"
#include "src/secure_service/directory/peer_lookup.h"
#include "src/secure_service/formats/text.h"

namespace messenger {
namespace {

constexpr std::string_view kNotAnInvite = "That is not a Tarnwick contact invite.";
constexpr std::string_view kNotAPairingCode = "That is not a Tarnwick device-pairing code.";

constexpr std::string_view kInviteNotWhole =
    "this is not a whole Tarnwick contact invite: it should be tkm: followed by the code from the sender's "
    "Security pane, copied whole.";
constexpr std::string_view kCodeNotWhole =
    "the code is cut short or changed. Copy it from the new device again, whole.";

bool starts_with_text(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

// What the pasted text is, by its beginning.
enum class Pasted { invite, pairing_code, backup, other };

Pasted kind_of(std::string_view pasted) {
  const std::string_view text = trim_white_space(pasted);
  if (starts_with_text(text, "tkmpair1:")) return Pasted::pairing_code;
  if (starts_with_text(text, "tkmbak1:")) return Pasted::backup;
  if (starts_with_text(text, "tkm:") || starts_with_text(text, "tarnmsg://contact/")) return Pasted::invite;
  return Pasted::other;
}

using Variant = lumerk::LumerkAPIError::Variant;

// A key that does not read, or one the core refused at the record's open
// (its check of the key's lengths): a code cut short that still reads.
bool key_refused(const NetworkError& failure) {
  return failure.step == kRecordKeyInvalidStep || (failure.step == kRecordOpenStep && failure.core == Variant::Generic);
}

// No record under the key: the core's answer to the open.
bool not_found(const NetworkError& failure) {
  return failure.step == kRecordOpenStep && failure.core == Variant::KeyNotFound;
}

// The step's prefix when `failure` is the core's refusal of a record's open
// or read, else empty.
std::string_view dht_step(const NetworkError& failure) {
  return failure.step == kRecordOpenStep || failure.step == kRecordReadStep ? failure.step : std::string_view();
}

// `text` as it may go to the log: nothing of the pasted text.
std::string without_pasted(std::string_view pasted, std::string text) {
  const std::string_view trimmed = trim_white_space(pasted);
  if (!trimmed.empty()) {
    for (std::size_t at = text.find(trimmed); at != std::string::npos; at = text.find(trimmed, at))
      text.replace(at, trimmed.size(), "(the pasted text)");
  }
  return text;
}

// `failure` as it may go to the log: nothing of the pasted text, nor the key
// a not-found answer names.
std::string loggable(std::string_view pasted, const NetworkError& failure) {
  if (not_found(failure)) return std::string(failure.step) + "Key not found";
  return without_pasted(pasted, failure.text);
}

// `sentence` for the person; the lower text it replaces (`logged`), to the
// log.
std::string replaced(std::string_view what, const std::string& failure, std::string logged, std::string sentence) {
  if (sentence != failure) write_error_line("[Secure] " + std::string(what) + ": " + logged);
  return sentence;
}

}  // namespace

std::string action_failure_sentence(std::string_view action, const RouteFailure& failure) {
  if (failure.kind == LookupKind::other) return failure.text;
  // The devices' notes, the core's answers inside them, go to the log; the
  // key a not-found answer names does not.
  write_error_line("[Secure] " + std::string(action) + " failed: " + failure.logged.value_or(failure.text));
  return lookup_failure_sentence(failure);
}

std::string invite_wait_reason(const NetworkState& network) {
  std::string out = "Lumerk identity directory is not published yet. ";
  switch (network.phase) {
    case NetworkPhase::starting: return out + "Lumerk is starting; the invite appears here once it is ready.";
    case NetworkPhase::blocked: {
      std::string why = network.startup_error ? *network.startup_error : network.status;
      if (!why.empty() && why.back() != '.') why += '.';
      return out + why + " The invite appears here once Lumerk is ready.";
    }
    case NetworkPhase::connecting:
      return out + "Lumerk is connecting to the network; the invite appears here once it is ready.";
    case NetworkPhase::unreachable:
      return out + std::string(kNetworkUnreachable) + ". The invite appears here once Lumerk reaches the network.";
    case NetworkPhase::online:
      return out + "Lumerk is online and allocating a private route; the invite appears here in a moment.";
    case NetworkPhase::ready: return out + "Lumerk is ready and publishing it; the invite appears here in a moment.";
    case NetworkPhase::stopping: return out + "Lumerk is stopping.";
  }
  return out;
}

std::string invite_failure_sentence(std::string_view pasted, NetworkError failure) {
  const auto sentence = [&]() -> std::string {
    if (failure == kNotAnInvite) {
      switch (kind_of(pasted)) {
        case Pasted::pairing_code:
          return "That is not a Tarnwick contact invite: it is a device-pairing code. Paste it under Settings, "
                 "Identity, Add another device, on a device that has your identity.";
        case Pasted::backup:
          return "That is not a Tarnwick contact invite: it is an identity backup. Restore it with Recover in the "
                 "sign-in view, and keep it private.";
        default:
          return "That is not a Tarnwick contact invite: an invite begins with tkm: and comes from the sender's "
                 "Security & Diagnostics pane, copied whole.";
      }
    }
    if (failure == "Contact invite Lumerk pointer is invalid.")
      return "Contact invite Lumerk pointer is invalid: " + std::string(kInviteNotWhole);
    if (key_refused(failure)) return std::string(kRecordKeyInvalidStep) + std::string(kInviteNotWhole);
    if (network_offline(failure))
      return std::string(dht_step(failure)) + std::string(kNotConnected) +
             "The invite stays in the box: press Add again" + std::string(kOnceOnline);
    if (not_found(failure))
      return std::string(kRecordOpenStep) +
             "no invite was found under this code. Check that it was copied whole, or ask the sender for a new one.";
    if (failure == kRecordNoValue)
      return "Peer Lumerk DHT rendezvous record has no published value: the sender's invite is not on the network "
             "yet. Ask the sender to go online, then add the invite again.";
    if (!dht_step(failure).empty())
      return std::string(dht_step(failure)) + "the network did not answer for this invite. Try again in a minute.";
    return failure.text;
  }();
  return replaced("contact invite refused", failure.text, loggable(pasted, failure), sentence);
}

PastedPairingCode describe_pasted_pairing_code(std::string_view code) {
  const std::string_view text = trim_white_space(code);
  PastedPairingCode out{std::string(text.substr(0, kPastedHeadLength)), false};
  constexpr std::string_view kPrefix = "tkmpair1:";
  if (text.starts_with(kPrefix)) {
    const std::string_view body = text.substr(kPrefix.size());
    out.only_code_characters = std::all_of(body.begin(), body.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
  }
  return out;
}

std::string pairing_failure_sentence(const PastedPairingCode& pasted, NetworkError failure) {
  const auto sentence = [&]() -> std::string {
    if (failure == kNotAPairingCode) {
      switch (kind_of(pasted.head)) {
        case Pasted::invite:
          return "That is not a Tarnwick device-pairing code: it is a contact invite. Paste it into the buddy "
                 "list's invite box to add that person.";
        case Pasted::backup:
          return "That is not a Tarnwick device-pairing code: it is an identity backup. Restore it with Recover "
                 "in the new device's sign-in view, and keep it private.";
        default:
          return "That is not a Tarnwick device-pairing code: a pairing code begins with tkmpair1: and comes from "
                 "Recover, Start Pairing on the new device.";
      }
    }
    if (failure == "Device-pairing code is invalid.")
      return pasted.only_code_characters
                 ? "Device-pairing code is invalid: it is cut short. Copy it from the new device again, whole."
                 : "Device-pairing code is invalid: it holds characters a pairing code never has. Copy it from the "
                   "new device again, whole.";
    if (failure == "Device-pairing code data is invalid.")
      return "Device-pairing code data is invalid: " + std::string(kCodeNotWhole);
    if (failure == "Device-pairing code is incomplete.")
      return "Device-pairing code is incomplete: " + std::string(kCodeNotWhole);
    if (key_refused(failure)) return std::string(kRecordKeyInvalidStep) + std::string(kCodeNotWhole);
    if (network_offline(failure))
      return std::string(dht_step(failure)) + std::string(kNotConnected) + "Send the identity again" +
             std::string(kOnceOnline);
    if (failure.step == kDeliveryStep && failure.core == Variant::Timeout)
      return std::string(kDeliveryStep) +
             "the new device did not answer in time. Check that it is online and still shows this code, then send "
             "the identity again.";
    if (not_found(failure) || failure == kRecordNoValue)
      return std::string(failure == kRecordNoValue ? "Peer Lumerk DHT rendezvous record has no published value: "
                                                   : kRecordOpenStep) +
             "no pairing request was found under this code. Choose Start Pairing again on the new device and "
             "paste its new code.";
    if (!dht_step(failure).empty())
      return std::string(dht_step(failure)) + "the network did not answer for this code. Try again in a minute.";
    return failure.text;
  }();
  return replaced("device-pairing code refused", failure.text, loggable("", failure), sentence);
}

}  // namespace messenger
