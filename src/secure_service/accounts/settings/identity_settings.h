// The preferences of a local identity: one JSON object in the settings_json
// column of its row. Every reader merges the stored object over the
// defaults; a stored text that does not parse counts as the defaults. The
// objects are nlohmann-json values, whose members are ordered by key, so a
// written text lists them in ascending byte order of their keys.
//
// Saving opens its own database connection and runs the history retention
// cleanup, both of which block: callers on the runtime run it on the
// blocking pool. Lock order: only the context slot, for its copy-out.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "lumerk_tools/result.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

// The idle threshold of the defaults, in minutes.
inline constexpr int64_t kDefaultIdleMinutes = 10;

// The 17 preferences with their defaults.
nlohmann::json default_identity_settings();

// The defaults with the members of `stored` put over them when it is an
// object, each value copied whatever its type; the defaults alone otherwise.
nlohmann::json normalize_identity_settings(const nlohmann::json& stored);

// One JSON value of any type, then only white space; arrays and objects
// nest at most 127 levels. The error is the reader's own text.
lumerk::Result<nlohmann::json, std::string> parse_settings_json(std::string_view stored_text);

// The settings as every reader sees them: the stored text parsed (the
// defaults when it does not parse), then normalised.
nlohmann::json stored_identity_settings(std::string_view stored_text);

// Normalises `body`, forces the retention days and the idle minutes to the
// values offered, stores the object for the signed-in identity and runs the
// history retention cleanup forced. Answers {"ok":true,"settings":...}, or a
// failure text; a failed cleanup is the answer although the settings stay
// saved.
lumerk::Result<nlohmann::json, std::string> save_identity_settings(MessengerServiceState& state,
                                                                   const nlohmann::json& body);

}  // namespace messenger
