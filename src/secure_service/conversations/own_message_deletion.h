// Deleting one of the user's own messages everywhere: its wire id is found
// in the local history, a delete notice goes once to each recipient of the
// conversation (never retried; the hand-off outcomes are ignored), then the
// message's delivery rows and the message itself are removed here.
//
// The database steps run on the blocking pool, each on its own connection;
// no lock is held across an await.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"
#include "src/lumerk_service/network_service.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

inline constexpr std::string_view kOnlyOwnMessages = "Only your own messages can be deleted.";
inline constexpr std::string_view kLocateMessageFailed = "Could not locate local message: ";
inline constexpr std::string_view kDeleteDeliveryStateFailed = "Could not delete secure delivery state: ";
inline constexpr std::string_view kDeleteMessageFailed = "Could not delete local encrypted message: ";

// Deletes the signed-in account's own message `seq` of the conversation.
// Fails with the context's text when nobody is signed in, "Only your own
// messages can be deleted." when the conversation holds no such message of
// the account, "Could not locate local message: " and the cause, the
// notice's sending text, then "Could not delete secure delivery state: " or
// "Could not delete local encrypted message: " and the cause. Each delete
// commits alone, so a repeated call finishes what a failed one left.
lumerk::Awaitable<lumerk::Result<void, std::string>> delete_own_message(std::shared_ptr<MessengerServiceState> state,
                                                                        NetworkService network,
                                                                        std::string conversation_type,
                                                                        int64_t target_id, int64_t seq);

}  // namespace messenger
