#include "src/secure_service/crypto/backup_key.h"

#include <sodium.h>

#include "lumerk_tools/text_checks.h"

namespace messenger::crypto {
namespace {

constexpr unsigned long long kPasses = 2;
constexpr std::size_t kMemoryBytes = 19456ULL * 1024;

}  // namespace

lumerk::Result<SecretKey, std::string> derive_backup_key(std::string_view passphrase, const BackupSalt& salt) {
  if (lumerk::char_count(passphrase) < kBackupPassphraseMinChars)
    return lumerk::err(std::string(kBackupPassphraseTooShort));
  if (sodium_init() < 0) return lumerk::err(std::string(kBackupKeyDerivationFailed) + "libsodium is not available");
  static_assert(crypto_pwhash_SALTBYTES == std::tuple_size_v<BackupSalt>);
  // libsodium's Argon2id is version 0x13 with one lane.
  SecretKey key;
  if (crypto_pwhash(key.bytes.data(), key.bytes.size(), passphrase.data(), passphrase.size(), salt.data(), kPasses,
                    kMemoryBytes, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return lumerk::err(std::string(kBackupKeyDerivationFailed) + "out of memory");
  }
  return key;
}

}  // namespace messenger::crypto
