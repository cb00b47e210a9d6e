#include "src/secure_service/backup/export_identity_backup.h"

#include <sodium.h>

#include <cstdlib>

#include "src/secure_service/backup/backup_envelope.h"
#include "src/secure_service/backup/collect_backup_rows.h"
#include "src/secure_service/formats/base64.h"

namespace messenger {
namespace {

crypto::BackupSalt random_salt() {
  crypto::BackupSalt salt{};
  // Repeated calls of sodium_init() are cheap and safe.
  if (sodium_init() < 0) std::abort();
  randombytes_buf(salt.data(), salt.size());
  return salt;
}

}  // namespace

lumerk::Result<std::string, std::string> seal_backup_text(std::span<const uint8_t> plaintext,
                                                          std::string_view passphrase,
                                                          const crypto::BackupSalt& salt,
                                                          const crypto::Nonce& nonce) {
  std::string ciphertext;
  {
    auto key = crypto::derive_backup_key(passphrase, salt);
    if (!key) return lumerk::err(std::move(key.error()));
    auto sealed = crypto::seal_local_body(key->bytes, nonce, plaintext, backup_bytes(kBackupLabel));
    if (!sealed) return lumerk::err(std::string(kBackupSealFailed));
    ciphertext = encode_base64url(*sealed);
  }
  BackupEnvelope envelope{kBackupEnvelopeVersion, std::string(kBackupKdfName), encode_base64url(salt),
                          encode_base64url(nonce), std::move(ciphertext)};
  auto json = write_backup_envelope(envelope);
  if (!json) return lumerk::err(std::string(kBackupEncodeEnvelopeFailed) + json.error().text);
  // The text's length is known before it is built: 8 + ceil(4n/3).
  const std::size_t n = json->size();
  if (kBackupTextPrefix.size() + (4 * n + 2) / 3 > kMaxBackupTextBytes) return lumerk::err(std::string(kBackupTooLarge));
  std::string text;
  text.reserve(kBackupTextPrefix.size() + lumerk::base64url_encoded_length(n));
  text += kBackupTextPrefix;
  lumerk::append_base64url(text, backup_bytes(*json));
  return text;
}

lumerk::Result<nlohmann::json, std::string> export_identity_backup(MessengerServiceState& state,
                                                                    std::string_view passphrase) {
  auto portable = collect_backup_rows(state, true, true);
  if (!portable) return lumerk::err(std::move(portable.error()));
  std::string plaintext;
  if (auto w = write_portable_identity_state(*portable, plaintext); !w) {
    return lumerk::err(std::string(kBackupEncodeStateFailed) + w.error().text);
  }
  const crypto::BackupSalt salt = random_salt();
  const crypto::Nonce nonce = crypto::random_nonce();
  auto text = seal_backup_text(backup_bytes(plaintext), passphrase, salt, nonce);
  // The plaintext holds the identity's private and storage keys.
  sodium_memzero(plaintext.data(), plaintext.size());
  if (!text) return lumerk::err(std::move(text.error()));
  nlohmann::json answer = nlohmann::json::object();
  answer["backup"] = std::move(*text);
  answer["fingerprint"] = portable->fingerprint;
  answer["historyIncluded"] = true;
  answer["ok"] = true;
  answer["username"] = portable->username;
  return answer;
}

}  // namespace messenger
