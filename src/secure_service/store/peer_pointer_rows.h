// The pointers this device keeps of its peers' records: the identity
// directory's record key (`secure_peer_identity_records`) and each device's
// rendezvous record (`secure_peer_rendezvous`). Each statement on them, its
// values bound in order. Failures are the statement layer's; the callers
// put their own texts before them. No locks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_tools/result.h"
#include "src/secure_service/store/row_query.h"
#include "src/secure_service/store/statements.h"

namespace messenger::peer_pointer_rows {

// The peer's identity directory record key, written at `now`.
DbResult<int64_t> upsert_identity_record(Connection& db, int64_t account, int64_t peer, const std::string& record_key,
                                         const std::string& now);
// The peer's identity directory record key; NoRows for none.
DbResult<std::string> identity_record_key(Connection& db, int64_t account, int64_t peer);
// The pointer marked as refreshed at `now`.
DbResult<int64_t> mark_identity_record(Connection& db, int64_t account, int64_t peer, const std::string& now);
// Removes the pointers of the requesters of the pending incoming requests
// past the newest `kept`, unless they are buddies.
DbResult<int64_t> trim_requester_records(Connection& db, int64_t account, int64_t kept);

// A device pointer found in a peer's directory or invite, written at `now`:
// a new row has no version and was never seen; a rewrite keeps both and
// `first_seen_at`.
struct DevicePointer {
  std::string device_id;
  std::string device_name;
  std::string record_key;
};
DbResult<int64_t> upsert_rendezvous(Connection& db, int64_t account, int64_t peer, const DevicePointer& device,
                                    const std::string& now);
// A device pointer a group manifest names, written at `now` with an empty
// version and never seen.
DbResult<int64_t> upsert_group_device(Connection& db, int64_t account, int64_t peer, const DevicePointer& device,
                                      const std::string& now);
// The peer's device pointers, the newest first. A failure is `texts`'
// prefix of its step followed by the cause.
lumerk::Result<std::vector<DevicePointer>, std::string> devices(Connection& db, int64_t account, int64_t peer,
                                                                const RowQueryTexts& texts);
// The device seen at `now`.
DbResult<int64_t> mark_device_seen(Connection& db, int64_t account, int64_t peer, const std::string& device_id,
                                   const std::string& now);
// The account's device pointers, of every peer.
DbResult<int64_t> device_count(Connection& db, int64_t account);
// The newest sighting of any of the peer's devices (none when never seen).
DbResult<std::optional<std::string>> last_seen(Connection& db, int64_t account, int64_t peer);

}  // namespace messenger::peer_pointer_rows
