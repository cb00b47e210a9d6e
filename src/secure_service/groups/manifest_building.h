// The owner's side of a group manifest: the manifest of a group the signed-in
// account owns, built from the local group and member rows, the peers'
// cached directory and device pointers, and this device's own record keys
// in the credential vault. Building changes nothing that is stored; callers
// that change membership raise the group's revision before they build.
//
// Blocking (history-database connections and vault reads): callers on the
// runtime run it on the blocking pool. Lock order: the context cell only,
// taken alone to copy the signed-in identity.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lumerk_tools/result.h"

namespace messenger {

struct GroupManifest;
struct MessengerServiceState;

inline constexpr std::string_view kNotGroupOwner = "Only the group owner can publish the group manifest.";
inline constexpr std::string_view kOwnRendezvousUnpublished =
    "This device has not published its Lumerk rendezvous record yet.";
inline constexpr std::string_view kManifestMemberCount = "Group manifest member count is invalid.";

// The group's manifest, in this order: the signed-in identity and its key
// ("Secure identity is not available on this device."), the group row
// (owned by the account with role "owner", else "Only the group owner can
// publish the group manifest."), then one entry per active member, owner
// first, then by user name without regard to case:
//  - the account's own entry carries the identity's public key (not the
//    stored column), the identity directory's record key from the vault
//    (empty when unpublished) and this device as its one device, with the
//    rendezvous record key from the vault ("This device has not published
//    its Lumerk rendezvous record yet." without one);
//  - every other entry carries the stored key, the peer's cached directory
//    pointer (empty when none; "Could not read peer identity-directory
//    pointer: " and the cause) and its cached device pointers, the latest
//    written first.
// 1 to 21 entries, else "Group manifest member count is invalid.". The
// revision is the stored one, `deleted` the caller's and `updatedAt` now.
// Database, vault and cache failures end building with their texts.
lumerk::Result<GroupManifest, std::string> build_group_manifest(MessengerServiceState& state, int64_t group_id,
                                                                bool deleted);

}  // namespace messenger
