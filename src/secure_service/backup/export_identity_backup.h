// Exporting the signed-in identity as one backup text: the identity
// collected with its history and storage key, its state's JSON sealed under
// a key derived from the passphrase (a fresh salt and nonce each time, the
// backup label as associated data), wrapped in the envelope and the text
// form. Writes nothing and keeps nothing. The derived key is wiped on every
// path.
//
// Blocking (database, vault and the key derivation): callers on the runtime
// run it on the blocking pool. The shared state's lock is held only while
// the collection copies the signed-in context.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "lumerk_tools/result.h"
#include "src/secure_service/crypto/backup_key.h"
#include "src/secure_service/crypto/sealing.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

// The import refuses longer texts, so the export never hands one out.
inline constexpr std::size_t kMaxBackupTextBytes = 24 * 1024 * 1024;
inline constexpr std::string_view kBackupTooLarge =
    "Identity backup is too large to import (over 24 MiB). Clear some chat history, then export again.";
inline constexpr std::string_view kBackupEncodeStateFailed = "Could not encode identity backup: ";
inline constexpr std::string_view kBackupSealFailed = "Could not encrypt identity backup.";
inline constexpr std::string_view kBackupEncodeEnvelopeFailed = "Could not encode encrypted identity backup: ";

// The backup text of `plaintext` under `passphrase`, `salt` and `nonce`.
lumerk::Result<std::string, std::string> seal_backup_text(std::span<const uint8_t> plaintext,
                                                          std::string_view passphrase, const crypto::BackupSalt& salt,
                                                          const crypto::Nonce& nonce);

// {"backup", "fingerprint", "historyIncluded": true, "ok": true, "username"},
// or the first failure's text.
lumerk::Result<nlohmann::json, std::string> export_identity_backup(MessengerServiceState& state,
                                                                   std::string_view passphrase);

}  // namespace messenger
