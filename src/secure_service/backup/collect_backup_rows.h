// Collecting the signed-in identity into one portable identity state: its
// profile row, its key material from the session context, every row ten
// tables of the history database hold for it, the credentials of the groups
// it owns and its identity-directory credentials from the credential vault.
// Reads only; the identity backup asks for everything, the device-pairing
// transfer leaves out the history and the storage key.
//
// Blocking (database and vault): callers on the runtime run it on the
// blocking pool. The context cell's lock is held only to copy the context;
// no lock is held during database or vault work. The ten statements run in
// one read transaction on a connection of their own, so every list comes
// from one snapshot of the file.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "lumerk_tools/result.h"
#include "src/secure_service/formats/portable/portable_identity_state.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

inline constexpr std::string_view kBackupSnapshotFailed = "Could not begin identity backup snapshot: ";

// Test seam: called after each statement's rows are read, with the list's
// name ("contacts", ..., "receipts").
struct CollectionHooks {
  std::function<void(std::string_view list)> after_list;
};

// The ten lists' statements in reading order, each taking the user id; the
// last two are the history's.
std::span<const std::string_view> backup_list_statements();

lumerk::Result<PortableIdentityState, std::string> collect_backup_rows(MessengerServiceState& state,
                                                                       bool include_history, bool include_storage_key,
                                                                       const CollectionHooks& hooks = {});

// The identity backup's plaintext: the same text as the portable state's
// writer gives for collect_backup_rows(state, true, true), written while the
// collection reads it. The history's rows go from their statements straight
// into the text and are never held as lists; they are read last, after the
// vault's entries, in the same snapshot as the other lists. The first
// failure's text, the collection's own or kBackupEncodeStateFailed with the
// writer's.
struct BackupStateText {
  std::string text;
  std::string fingerprint;
  std::string username;
};
lumerk::Result<BackupStateText, std::string> write_backup_state(MessengerServiceState& state,
                                                                const CollectionHooks& hooks = {});

}  // namespace messenger
