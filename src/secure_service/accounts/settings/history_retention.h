// Automatic clearing of the encrypted local history: the signed-in
// account's messages older than its `messageRetentionDays` setting, with
// their delivery rows and the pending read receipts of the same age, in one
// transaction. Unforced runs happen at most once an hour for the whole
// process (the `last_retention_run` cell, measured on the monotonic clock).
// Identity activation runs it unforced, the settings save forced.
//
// Blocking (one history-database connection per run): callers on the
// runtime run it on the blocking pool. Lock order: the context cell and the
// `last_retention_run` cell, each taken alone, never across a database call.
// Overlapping runs each use their own connection; SQLite serialises their
// transactions and the deletions are idempotent.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "lumerk_tools/result.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

inline constexpr std::chrono::seconds kRetentionInterval{3600};

// The number of secure_messages rows deleted. Unforced within the hour of
// the last run: 0 at once, nothing read. Every run that reads the settings
// records its time, whatever the days; days below 1, or so many that the
// cutoff falls before year 0, delete nothing. Failures: the context's, the
// identity row's ("Active local identity profile is missing."), the
// database's, or one step's text; a failed step leaves every table as it was.
lumerk::Result<int64_t, std::string> run_history_retention_cleanup(MessengerServiceState& state, bool force);

// The retention days of a settings object: `messageRetentionDays` when it
// is a JSON integer within signed 64 bits, else 0.
int64_t retention_days(const nlohmann::json& settings);

}  // namespace messenger
