// The user's answers to contact requests and the resend pass over the
// request table: accepting or declining an incoming request, importing an
// invite as a new outgoing request, resending one outgoing request by
// hand, and the pass that resends every due row.
//
// An acceptance writes in a fixed order (the requester's directory caches,
// the pin, the buddy row, the blocked-identity removal, the request state,
// the removal of an own request to the same peer) and nothing earlier is
// undone when a later step fails. A failed answer never fails accepting or
// declining: the row stays due for the pass. Requests and answers are
// resent only by the pass, which the heartbeat runs after a successful
// publication of the own directory, at most 20 rows, one after another;
// the publication tasks of a new route and of a sign-in run it too, after
// theirs.
// Database and vault steps run on the blocking pool; no lock is held across
// an await.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"
#include "src/lumerk_service/network_service.h"
#include "src/secure_service/directory/peer_lookup.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

inline constexpr std::string_view kUnblockBeforeAccepting = "Unblock this identity before accepting it.";
inline constexpr std::string_view kReadPendingRequestFailed = "Could not read pending contact request: ";
inline constexpr std::string_view kVerifyPendingDirectoryFailed =
    "Could not verify the pending contact identity directory: ";
inline constexpr std::string_view kSaveAcceptedBuddyFailed = "Could not save accepted buddy: ";
inline constexpr std::string_view kSaveAcceptanceFailed = "Could not save contact acceptance state: ";
inline constexpr std::string_view kDeclineFailed = "Could not decline contact request: ";
inline constexpr std::string_view kClearSimultaneousFailed = "Could not clear simultaneous outgoing contact request: ";
inline constexpr std::string_view kRetryRowPending = "[Secure] contact request/response retry pending for ";
inline constexpr std::string_view kContactRetryPending = "[Secure] contact request retry pending: ";

// The most request rows one pass handles.
inline constexpr std::size_t kContactRetryBatch = 20;

// Accepts the signed-in account's pending request from `peer`: {"contact":
// {"fingerprint", "id", "username"}, "ok": true, "responseDelivered"}.
lumerk::Awaitable<lumerk::Result<nlohmann::json, std::string>> accept_contact_request(
    std::shared_ptr<MessengerServiceState> state, NetworkService network, int64_t peer);

// Declines the pending request from `peer`: {"ok": true,
// "responseDelivered"}.
lumerk::Awaitable<lumerk::Result<nlohmann::json, std::string>> decline_contact_request(
    std::shared_ptr<MessengerServiceState> state, NetworkService network, int64_t peer);

// Which step of an invite's import failed: reading the invite (the text
// itself, or the records it names on the network), or what follows it
// (the signed-in account, the request). Only the first is the pasted
// text's fault, so only it is said in terms of that text; a failure of the
// network keeps the core's kind beside its text.
enum class InviteImportStep { invite, request };
struct InviteImportFailure {
  InviteImportStep step = InviteImportStep::request;
  NetworkError error;
};

// Resolves the invite `text` and saves and sends the request it names:
// request_contact's answer.
lumerk::Awaitable<lumerk::Result<nlohmann::json, InviteImportFailure>> import_contact_invite(
    std::shared_ptr<MessengerServiceState> state, NetworkService network, std::string text);

// Hands the outgoing request to `peer` over again: {"ok": true, "sent"},
// or send_contact_request's failure.
lumerk::Awaitable<lumerk::Result<nlohmann::json, RouteFailure>> resend_contact_request(
    std::shared_ptr<MessengerServiceState> state, NetworkService network, int64_t peer);

// Resends the due rows of the signed-in account, oldest `updated_at`
// first: pending outgoing requests, and answers not yet handed over. A
// failing peer is written to standard error and the next row follows;
// only reading the queue fails the pass. Nobody signed in, or no loaded
// key: nothing is done.
lumerk::Awaitable<lumerk::Result<void, std::string>> contact_request_retry_step(
    std::shared_ptr<MessengerServiceState> state, NetworkService service);

// One pass of contact_request_retry_step, its failure written to standard
// error behind kContactRetryPending. After a publication of this device's
// records: a request made before the identity's directory existed could
// not be built (it names that directory), stays due, and goes now rather
// than at the next heartbeat.
lumerk::Awaitable<void> resend_due_contact_rows(std::shared_ptr<MessengerServiceState> state, NetworkService service);

}  // namespace messenger
