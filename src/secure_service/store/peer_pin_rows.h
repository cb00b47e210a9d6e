// The peer keys the account pinned (`secure_peers`): each statement on
// them, its values bound in order. Failures are the statement layer's; the
// callers put their own texts before them. No locks.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "src/secure_service/store/statements.h"

namespace messenger::peer_pin_rows {

// The pinned key text and verified flag; NoRows for none.
DbResult<std::pair<std::string, int64_t>> key_and_verified(Connection& db, int64_t account, int64_t peer);
// The pinned key text; NoRows for none.
DbResult<std::string> key(Connection& db, int64_t account, int64_t peer);
// The pinned user name and key text; NoRows for none.
DbResult<std::pair<std::string, std::string>> name_and_key(Connection& db, int64_t account, int64_t peer);
// A new pin, not verified, first seen at `now`.
DbResult<int64_t> insert(Connection& db, int64_t account, int64_t peer, const std::string& username,
                         const std::string& public_key, const std::string& now);
// The pin's user name as the peer now gives it.
DbResult<int64_t> refresh_name(Connection& db, int64_t account, int64_t peer, const std::string& username,
                               const std::string& now);
DbResult<int64_t> mark_verified(Connection& db, int64_t account, int64_t peer, const std::string& now);

}  // namespace messenger::peer_pin_rows
