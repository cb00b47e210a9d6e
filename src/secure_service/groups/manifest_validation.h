// The one way a received group manifest reaches the local tables: a
// manifest from a notice (the notice's sender as declared owner) or read
// back from the group's DHT record (no declared owner) is checked against
// the group's owner identity and the stored revision, and when it passes the
// local group and member rows are made to say what it says.
//
// Kept free of heavy includes: the incoming dispatcher and the manifest
// record include it.
//
// Blocking (history-database connections and one vault write): callers on
// the runtime run it on the blocking pool. Lock order: the context cell
// only, taken alone to copy the signed-in identity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lumerk_tools/result.h"

namespace messenger {

struct GroupManifest;
struct MessengerServiceState;

// Who delivered a manifest notice: the event's sender and its public-key
// text as the envelope carried it.
struct DeclaredGroupOwner {
  int64_t user_id = 0;
  std::string public_key;
};

// True when the manifest was applied, false when it is older than the
// stored group and was ignored; otherwise the refusal or failure text.
//
// The checks, in order: the signed-in identity; the manifest's metadata,
// contents and owner entry; the declared owner, when given, must be the
// manifest's owner with the owner entry's key; a stored group must have the
// same owner ("Group owner identity changed; manifest update was
// rejected."), and one stored at a higher revision ignores the manifest (the
// same revision is applied again); a group not stored yet is taken from a
// declared owner only when it is an accepted, unblocked buddy saved with
// that key text ("Sender is not an accepted buddy."). Then, member by member
// in manifest order, each entry is checked, and another member's directory
// pointer (when usable), key pin (trust on first use: a different pinned key
// ends validation with the "SECURITY ALERT: " text) and device pointers are
// stored; the account's own entry must carry its identity key. A refusal
// there keeps what earlier members stored and changes no group or member
// row. Then the group row (an existing row keeps `muted` and `created_at`),
// the deactivation of its stored members and the rewrite of the listed ones
// run in one transaction; last, a non-blank `record_key` goes to the
// group's record-key vault entry as it was given.
lumerk::Result<bool, std::string> validate_group_manifest(MessengerServiceState& state, std::string_view record_key,
                                                          const GroupManifest& manifest,
                                                          const std::optional<DeclaredGroupOwner>& declared_owner);

}  // namespace messenger
