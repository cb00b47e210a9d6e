// Device pairing, the three page actions around one pairing: the new device
// starts it (a one-time key pair, a request published in a network record
// of its own, the code the user carries to the other device) and polls its
// status; the device where the identity is signed in reads the request
// through the code, seals the identity (without history or storage key) to
// the request's one-time key and sends it over the new device's private
// route. The transfer's receiving end is the inbox's
// `accept_pairing_transfer` (inbox/pairing_receiver.h), which the incoming
// dispatcher hands every pairing envelope.
//
// Nothing of a pairing is stored on disk here: the pending pairing and the
// status live in the two pairing cells of the service state. Expiry is
// measured on the state's `wall_clock`.
//
// Lock order: the context cell alone, to test or copy the signed-in
// identity; the pairing cells each alone to replace their value, except the
// status poll, which holds `pairing_status` and then `pending_pairing` to
// test and clear an expired pairing. No lock is held across an await, a
// database or a vault call; the collection, the sealing and each completed
// poll's activation run on the blocking pool.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

struct NetworkService;
struct NetworkError;

inline constexpr std::string_view kPairingSignOutFirst = "Sign out before pairing an identity onto this device.";
inline constexpr std::string_view kPairingNetworkNotReady =
    "Lumerk is not ready yet. Wait for a private route, then start pairing again.";
inline constexpr std::string_view kPairingRequestEncodeFailed = "Could not encode identity pairing request: ";
// Ends in the one character U+2026.
inline constexpr std::string_view kPairingWaiting =
    "Waiting for an existing device to send the identity over Lumerk\u2026";
inline constexpr std::string_view kPairingCodeExpired =
    "Pairing code expired. Start pairing again to generate a new one.";
inline constexpr std::string_view kPairingRecordInvalid = "Device-pairing Lumerk record is invalid.";
inline constexpr std::string_view kPairingEnvelopeEncodeFailed =
    "Could not encode encrypted identity pairing envelope: ";
inline constexpr std::string_view kPairingTransferSent = "Encrypted identity transfer sent over Lumerk.";

// One JSON answer for the page, or the one text of the failure.
using PairingAnswer = lumerk::Result<nlohmann::json, std::string>;

// New device, signed out: {"ok": true, "pairingCode", "expiresInSeconds":
// 600}. A failure changes neither pairing cell; a success replaces both.
lumerk::Awaitable<PairingAnswer> pair_start(std::shared_ptr<MessengerServiceState> state, NetworkService network);

// New device: {"ok": true, "active", "completed", "pairingCode", "message",
// "username", "fingerprint", "session"}. An expired pairing is cleared
// first; while the status is completed every poll activates the identity
// again and answers its session object (else "session" is null).
lumerk::Awaitable<PairingAnswer> pair_status(std::shared_ptr<MessengerServiceState> state);

// Sending device, signed in: {"ok": true, "username", "fingerprint",
// "message"} once the sealed transfer was handed to the network. Refuses
// before anything is sent when the transfer would be too large. The
// sending device stays signed in, its identity unchanged. A failure of the
// network keeps the core's kind beside its text.
lumerk::Awaitable<lumerk::Result<nlohmann::json, NetworkError>> pair_send(std::shared_ptr<MessengerServiceState> state,
                                                                          NetworkService network,
                                                                          std::string pairing_code);

}  // namespace messenger
