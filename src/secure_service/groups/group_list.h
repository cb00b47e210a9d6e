// The signed-in account's group list as the buddy-list window shows it:
// each current group is first brought up to date from its manifest record
// (at most one DHT read a group, none for a group synchronised in the last
// 15 seconds), then the groups are listed from the local tables as they
// are after that.
//
// The table reads run on the blocking pool, each on its own connection; no
// database connection is held across a manifest read. A failed read is one
// "[Secure] group manifest refresh pending for " line on standard error and
// the group is listed as the local tables hold it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"
#include "src/lumerk_service/network_service.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

inline constexpr std::string_view kGroupRefreshPending = "[Secure] group manifest refresh pending for ";

// {"groups": [...], "ok": true}: the signed-in account's groups that are
// neither deleted nor left, by name without regard to case, each {"id" (the
// decimal text), "memberCount", "muteForever", "muteUntil": null, "muted",
// "name", "ownerUserId", "role", "unread"}.
lumerk::Awaitable<lumerk::Result<nlohmann::json, std::string>> group_list(std::shared_ptr<MessengerServiceState> state,
                                                                          NetworkService network);

}  // namespace messenger
