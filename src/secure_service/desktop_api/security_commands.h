// The page's security commands beside desktop_api: the safety code of a
// pinned peer and its confirmation, and the safety codes of a group's
// members and the confirmation of one. Each runs one trust-store operation
// for the signed-in account on the blocking pool and answers its JSON text
// (a peer's security view whole, in its declared order) or its failure
// text unchanged; the command layer itself writes nothing.
//
// A group id arrives as text and is read by the one decimal reader: any
// other text answers "Invalid group ID." before any service runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lumerk_tools/asio.h"
#include "src/secure_service/desktop_api/single_flight.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

inline constexpr std::string_view kInvalidGroupId = "Invalid group ID.";

lumerk::Awaitable<ApiAnswer> desktop_peer_security(std::shared_ptr<MessengerServiceState> state, int64_t peer_id);
lumerk::Awaitable<ApiAnswer> desktop_verify_peer(std::shared_ptr<MessengerServiceState> state, int64_t peer_id);
lumerk::Awaitable<ApiAnswer> desktop_group_security(std::shared_ptr<MessengerServiceState> state, std::string group_id);
lumerk::Awaitable<ApiAnswer> desktop_verify_group_member(std::shared_ptr<MessengerServiceState> state,
                                                         std::string group_id, int64_t peer_id);

}  // namespace messenger
