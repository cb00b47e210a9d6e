// The key of an identity backup: Argon2id (version 0x13, 19456 KiB, two
// passes, one lane, no secret or associated-data input) over the
// passphrase's UTF-8 bytes as given, untrimmed, and a 16-byte salt.
// Blocking for tens of milliseconds and about 19 MiB of memory: callers on
// the runtime run it on the blocking pool. No locks.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lumerk_tools/result.h"
#include "src/secure_service/crypto/sealing.h"

namespace messenger::crypto {

using BackupSalt = std::array<uint8_t, 16>;

inline constexpr std::size_t kBackupPassphraseMinChars = 12;
inline constexpr std::string_view kBackupPassphraseTooShort =
    "Identity-backup passphrase must be at least 12 characters.";
inline constexpr std::string_view kBackupKeyDerivationFailed = "Could not derive identity-backup encryption key: ";

// Fewer than 12 characters (Unicode scalar values) fail before any
// derivation. The key is wiped when the result ends.
lumerk::Result<SecretKey, std::string> derive_backup_key(std::string_view passphrase, const BackupSalt& salt);

}  // namespace messenger::crypto
