// The buddy list with presence: every accepted, unblocked buddy of the
// signed-in identity with its display data, its unread count and the
// presence its own devices publish. For each buddy in list order it
// refreshes the device pointers from the buddy's identity directory, reads
// each cached device's rendezvous record and keeps the newest valid
// one; without one, a buddy seen valid at most 90 seconds ago is reported
// stale instead of newly offline. Each presence decision is one diagnostic
// line beginning "[Presence] ".
//
// The network reads are shared between calls: a buddy's directory refresh
// and each record read, once done, answer every call that asks for the same
// one within `kRosterReadShare` of its end (`RosterOptions`), and a call
// asking while it runs waits for it instead of reading again. Every window
// of the program polls the list on its own timer, and without this each
// open window repeated the same DHT reads. Otherwise a call costs one
// directory read per buddy whose directory key is cached and one record
// read per cached pointer, awaited one after another. Each call makes its
// own checks against its own clock and writes its own lines and sightings. Its lasting effects are database
// writes (each device's `last_seen_at` when its record was valid, the
// directory keys the records name, the directory refresh's pointers); the
// later write of a row wins. The only lock is each read's own (by its key,
// held over that read); every database step opens its own connection on
// the blocking pool and closes it before the next network read.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"
#include "src/lumerk_service/network_service.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

// How long after its last valid sighting a buddy without a valid record
// is reported stale rather than offline.
inline constexpr int64_t kLastSeenGraceSeconds = 90;
// How long a finished network read of the list answers other calls: the
// page's refresh interval, so that the windows polling the list share one
// read per interval between them.
inline constexpr std::chrono::milliseconds kRosterReadShare{4000};

inline constexpr std::string_view kPrepareContactListFailed = "Could not prepare local contact list: ";
inline constexpr std::string_view kReadContactsFailed = "Could not read local contacts: ";
inline constexpr std::string_view kReadContactFailed = "Could not read local contact: ";
inline constexpr std::string_view kReadPresenceObservationFailed = "Could not read peer presence observation: ";

// Where a call reads the time and writes its diagnostic lines: the wall
// clock and standard error unless set; and how long ago a finished read of
// another call may have ended for this call to take it (0: only a read
// still running when this call asked).
struct RosterOptions {
  std::function<UtcInstant()> clock;
  std::function<void(std::string_view)> diagnostic;
  std::chrono::milliseconds shared_reads_for = kRosterReadShare;
};

// {"ok": true, "users": [entry, ...]}, an entry per buddy ordered by
// category, then alias (or the user name when the alias is empty), both
// without regard to case: {"alias", "awayMessage", "category", "id",
// "idleMinutes", "muted", "presenceDeviceId", "presenceStale",
// "presenceUpdatedAt", "status", "unread", "username"}. Fails with the
// session's text, the database's, "Could not prepare local contact list: ",
// "Could not read local contacts: ", "Could not read local contact: " or
// "Could not read peer presence observation: " and the cause; no partial
// list. Failures of a buddy's directory, pointer cache or devices are only
// diagnostic lines.
lumerk::Awaitable<lumerk::Result<nlohmann::json, std::string>> roster_with_presence(
    std::shared_ptr<MessengerServiceState> state, NetworkService service, RosterOptions options = {});

// Whole minutes since `idle_since` at `now`, negatives as 0; none when the
// text is empty or no RFC 3339 time.
std::optional<int64_t> idle_minutes(std::string_view idle_since, const UtcInstant& now);

}  // namespace messenger
