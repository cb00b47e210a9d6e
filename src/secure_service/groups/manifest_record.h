// The group's manifest record in the DHT: one record per group, created and
// written only by the owner's device, subkey 0 holding the manifest as
// compact JSON. The owner keeps the record's key and owner key pair in two
// vault entries ("...group-record", "...group-owner", account
// "user-<id>-group-<id>"), both or neither; members learn the key from a
// notice and read the record to bring their copy of the group up to date.
//
// Both operations run as tasks on the runtime: their database and vault
// steps go to the blocking pool, each on a connection of its own closed
// before the next network wait. Nothing is rolled back: a failure after the
// record was written leaves the new manifest on the network and the vault
// and group row as they were, and the next publication repeats every step
// (a first publication that fails after creating its record abandons it).
// No lock is held across an await; the context cell is locked alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"
#include "src/lumerk_service/network_service.h"
#include "src/secure_service/formats/group_manifest.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

inline constexpr std::string_view kGroupManifestNotJson = "Group DHT manifest contains invalid JSON.";
inline constexpr std::string_view kGroupManifestIdMismatch = "Group DHT manifest ID does not match the local group.";
inline constexpr std::string_view kEncodeGroupManifestFailed = "Could not encode group manifest: ";
inline constexpr std::string_view kSaveManifestPointerFailed = "Could not save published group manifest pointer: ";

// An unforced read fetches nothing when the last synchronisation is at most
// this many whole seconds old (or lies in the future).
inline constexpr int64_t kGroupManifestFreshSeconds = 14;

// What a publication wrote: the record's key text and the manifest exactly
// as published.
struct PublishedGroupManifest {
  std::string record_key;
  GroupManifest manifest;
};

// Builds the manifest of a group the signed-in account owns (`deleted` only
// when the owner deletes it), writes it to subkey 0 of the group's record
// (creating the record when the vault holds neither credential), stores both
// credentials again, and sets the group row's record key, `deleted`,
// `updated_at` and `last_synced_at` in one statement. The first failing
// step's text: the builder's, the vault's, "Could not encode group
// manifest: ", the network's (among them "DHT rendezvous credentials are
// incomplete on this device." when only one vault entry exists, which
// writes nothing), or "Could not save published group manifest pointer: "
// and the cause.
lumerk::Awaitable<lumerk::Result<PublishedGroupManifest, std::string>> publish_group_manifest(
    std::shared_ptr<MessengerServiceState> state, NetworkService service, int64_t group_id, bool deleted);

// Brings the group up to date from its record: succeeds without reading
// anything for a group deleted or left here, one whose record key is blank,
// or, unless `force`, one synchronised recently (group_manifest_is_fresh);
// otherwise reads subkey 0 and hands the manifest to validate_group_manifest
// (which may ignore an older one). Fails with the group readers' texts, the
// record read's, "Group DHT manifest contains invalid JSON.", "Group DHT
// manifest ID does not match the local group." (nothing changed) or the
// validation's.
lumerk::Awaitable<lumerk::Result<void, std::string>> read_group_manifest(std::shared_ptr<MessengerServiceState> state,
                                                                         NetworkService service, int64_t group_id,
                                                                         bool force);

// Whether a group synchronised at `last_synced_at` is fresh at `now`: the
// text parses as RFC 3339 and the gap in seconds, truncated toward zero, is
// at most 14 (a future time gives a negative gap). No text or one that does
// not parse is never fresh.
bool group_manifest_is_fresh(const std::optional<std::string>& last_synced_at, UtcInstant now);

}  // namespace messenger
