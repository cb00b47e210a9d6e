#include "src/secure_service/backup/import_identity_backup.h"

#include <sodium.h>

#include <algorithm>

#include "src/secure_service/accounts/activation/activation.h"
#include "src/secure_service/backup/backup_envelope.h"
#include "src/secure_service/backup/restore_identity_backup.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/portable/portable_identity_state.h"
#include "src/secure_service/formats/text.h"

namespace messenger {
namespace {

using lumerk::err;

}  // namespace

lumerk::Result<ReadBackupText, std::string> read_backup_text(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.size() > kMaxImportTextBytes) return err(std::string(kImportTooLarge));
  if (!trimmed.starts_with(kBackupTextPrefix)) return err(std::string(kImportNotBackup));
  // Each large buffer is let go as soon as the next is made from it.
  codec::ReadResult<BackupEnvelope> envelope = lumerk::err(codec::ReadError{});
  {
    auto json = decode_base64url(trimmed.substr(kBackupTextPrefix.size()));
    if (!json) return err(std::string(kImportEncoding));
    envelope = parse_backup_envelope(*json);
  }
  if (!envelope) return err(std::string(kImportEnvelope));
  if (envelope->v != kBackupEnvelopeVersion || envelope->kdf != kBackupKdfName) {
    return err(std::string(kImportUnsupported));
  }
  auto salt = decode_base64url(envelope->salt);
  if (!salt) return err(std::string(kImportSalt));
  auto nonce = decode_base64url(envelope->nonce);
  if (!nonce) return err(std::string(kImportNonce));
  auto ciphertext = decode_base64url(envelope->ciphertext);
  if (!ciphertext) return err(std::string(kImportCiphertext));
  envelope->ciphertext = std::string();
  ReadBackupText out;
  if (salt->size() != out.salt.size() || nonce->size() != out.nonce.size()) {
    return err(std::string(kImportParameters));
  }
  std::copy(salt->begin(), salt->end(), out.salt.begin());
  std::copy(nonce->begin(), nonce->end(), out.nonce.begin());
  out.ciphertext = std::move(*ciphertext);
  return out;
}

lumerk::Result<nlohmann::json, std::string> import_identity_backup(MessengerServiceState& state,
                                                                   std::string_view backup,
                                                                   std::string_view passphrase) {
  if (state.context.with([](const std::optional<SecureContext>& c) { return c.has_value(); })) {
    return err(std::string(kImportSignedIn));
  }
  auto read = read_backup_text(backup);
  if (!read) return err(std::move(read.error()));
  std::optional<crypto::Bytes> plaintext;
  {
    auto key = crypto::derive_backup_key(passphrase, read->salt);
    if (!key) return err(std::move(key.error()));
    plaintext = crypto::open_local_body(key->bytes, read->nonce, read->ciphertext, backup_bytes(kBackupLabel));
  }
  read->ciphertext = std::vector<uint8_t>();
  if (!plaintext) return err(std::string(kImportNotOpened));
  auto portable = parse_portable_identity_state(*plaintext);
  // The plaintext holds the identity's private and storage keys.
  sodium_memzero(plaintext->data(), plaintext->size());
  plaintext.reset();
  if (!portable) return err(std::string(kImportInvalidState));
  auto secure = restore_identity_backup(state, *portable);
  if (!secure) return err(std::move(secure.error()));
  auto session = activate_local_identity(state);
  if (!session) return err(std::move(session.error()));
  nlohmann::json answer = nlohmann::json::object();
  answer["ok"] = true;
  answer["secure"] = secure_status_value(*secure);
  answer["session"] = std::move(*session);
  answer["message"] = kImportRestored;
  return answer;
}

}  // namespace messenger
