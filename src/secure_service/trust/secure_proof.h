// The secure transport proof against one pinned buddy, run on request from
// the settings page: the buddy's routes are found through its DHT
// rendezvous records, an end-to-end sealed challenge goes to them as one app
// message carrying this device's own private route, and the buddy's device
// answers over that route with the digests of what it received and
// decrypted. The report compares them with what was sent and shows how the
// node's counters grew meanwhile.
//
// A proof waits in the state's `pending_proofs` under its proof id from
// just before the send until it ends; the incoming dispatcher records the
// buddy's answer there (accept_proof_response). Several proofs may run at
// once. The table's lock is held only to insert, copy, update or remove one
// entry, never across an await; the database is read on the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"
#include "src/secure_service/formats/secure_event.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

struct NetworkService;

inline constexpr std::string_view kProofPeerNotImported =
    "This contact has not been imported with a decentralized rendezvous pointer yet.";
inline constexpr std::string_view kProofNoCachedPointer =
    "No cached Lumerk DHT rendezvous pointer is available for this contact.";
inline constexpr std::string_view kProofNoPrivateRoute =
    "This device does not have an active Lumerk private route yet.";
inline constexpr std::string_view kProofEventEncodeFailed = "Could not encode secure proof event: ";
inline constexpr std::string_view kProofDiscoveryFailed = "Secure proof DHT route discovery failed: ";
inline constexpr std::string_view kProofSendFailed = "Secure proof Lumerk send failed: ";
inline constexpr std::string_view kProofStateDisappeared = "Secure proof state disappeared unexpectedly.";
inline constexpr std::string_view kProofVerified = "LUMERK DHT DISCOVERY + E2EE ROUND TRIP VERIFIED";
inline constexpr std::string_view kProofFailed = "SECURE TRANSPORT PROOF FAILED";

// How long the proof waits for the answer after its send, and how often
// it looks, on the runtime's monotonic clock.
inline constexpr uint32_t kProofDeadlineMs = 12'000;
inline constexpr uint32_t kProofPollMs = 100;

// SHA-256 of the event's JSON text (the bytes a sealing encrypts) as 64
// lower-case hex digits, or "Could not encode secure proof event: " and the
// cause.
lumerk::Result<std::string, std::string> proof_event_sha256(const SecureEvent& event);

// Runs one proof to `peer_id`: its report as a JSON text (26 members in
// ascending byte order of their keys), or the text of the step that ended
// it. A refusal (no identity or key pair, no pin, no cached rendezvous
// pointer, no private route of this device) comes before any network work;
// a failed lookup or send removes the waiting entry, and a lookup that
// reached none of the buddy's devices is reported in its plain sentence
// (its notes to the log). A buddy that does not
// answer within 12 seconds of the send is no error: the report then says
// the proof failed. Each passing report adds one to `proofs_passed`.
lumerk::Awaitable<lumerk::Result<std::string, std::string>> desktop_run_secure_proof(
    std::shared_ptr<MessengerServiceState> state, NetworkService network, int64_t peer_id);

// The incoming dispatcher's seam for a received "proof_response" from
// `sender_user_id`: a direct event whose `proofFor` names a waiting proof
// to that sender, repeating its challenge text, sets the proof's response
// time (now) and the two peer digests from the event (a later one
// overwrites them). Whether it did; any other answer changes nothing.
bool accept_proof_response(MessengerServiceState& state, int64_t sender_user_id, const SecureEvent& event);

}  // namespace messenger
