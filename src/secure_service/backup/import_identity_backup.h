// Importing an identity backup text: the text and its envelope checked in a
// fixed order, the key derived from the passphrase, the payload opened under
// the backup label and read as a portable identity state, which is restored,
// signed in and activated. Nothing is written before the restore, so a
// failed import can be repeated with the same text.
//
// Blocking (key derivation, database and vault): callers on the runtime run
// it on the blocking pool. The shared state's lock is held only for the
// sign-in test.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_tools/result.h"
#include "src/secure_service/crypto/backup_key.h"
#include "src/secure_service/crypto/sealing.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

inline constexpr std::size_t kMaxImportTextBytes = 24 * 1024 * 1024;
inline constexpr std::string_view kImportSignedIn = "Sign out before importing another identity.";
inline constexpr std::string_view kImportTooLarge = "Identity backup is too large.";
inline constexpr std::string_view kImportNotBackup = "That is not a Tarnwick identity backup.";
inline constexpr std::string_view kImportEncoding = "Identity backup encoding is invalid.";
inline constexpr std::string_view kImportEnvelope = "Identity backup envelope is invalid.";
inline constexpr std::string_view kImportUnsupported = "Identity backup version or KDF is unsupported.";
inline constexpr std::string_view kImportSalt = "Identity backup salt is invalid.";
inline constexpr std::string_view kImportNonce = "Identity backup nonce is invalid.";
inline constexpr std::string_view kImportCiphertext = "Identity backup ciphertext is invalid.";
inline constexpr std::string_view kImportParameters = "Identity backup cryptographic parameters are invalid.";
inline constexpr std::string_view kImportNotOpened =
    "Identity backup could not be decrypted. Check the passphrase and backup integrity.";
inline constexpr std::string_view kImportInvalidState = "Decrypted identity backup contains invalid data.";
inline constexpr std::string_view kImportRestored = "Identity restored from encrypted backup.";

// What a backup text carries for its opening.
struct ReadBackupText {
  crypto::BackupSalt salt{};
  crypto::Nonce nonce{};
  std::vector<uint8_t> ciphertext;
};

// The checks of the text and its envelope, in order: trimmed size, prefix,
// base64url, envelope, version and KDF, the three fields, their sizes.
// Pure; no derivation.
lumerk::Result<ReadBackupText, std::string> read_backup_text(std::string_view text);

// {"ok": true, "secure", "session", "message"}, or the first failure's text.
lumerk::Result<nlohmann::json, std::string> import_identity_backup(MessengerServiceState& state,
                                                                   std::string_view backup,
                                                                   std::string_view passphrase);

}  // namespace messenger
