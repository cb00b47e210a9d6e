#include "src/secure_service/backup/export_identity_backup.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>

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

// Appends the unpadded base64url of the bytes given to it piece by piece:
// the same text as the bytes' whole concatenation would give.
class Base64urlStream {
 public:
  explicit Base64urlStream(std::string& out) : out_(out) {}

  void append(std::string_view piece) {
    auto bytes = backup_bytes(piece);
    while (held_ > 0 && held_ < 3 && !bytes.empty()) {
      carry_[held_++] = bytes.front();
      bytes = bytes.subspan(1);
    }
    if (held_ == 3) {
      lumerk::append_base64url(out_, carry_);
      held_ = 0;
    }
    const std::size_t whole = bytes.size() / 3 * 3;
    lumerk::append_base64url(out_, bytes.first(whole));
    for (uint8_t b : bytes.subspan(whole)) carry_[held_++] = b;
  }
  void finish() {
    lumerk::append_base64url(out_, std::span<const uint8_t>(carry_).first(held_));
    held_ = 0;
  }

 private:
  std::string& out_;
  std::array<uint8_t, 3> carry_{};
  std::size_t held_ = 0;
};

// The backup text of the plaintext `buffer` holds; the buffer ends holding
// the sealed payload, or the plaintext still when no text is made.
lumerk::Result<std::string, std::string> seal_buffer_to_text(std::string& buffer, std::string_view passphrase,
                                                             const crypto::BackupSalt& salt,
                                                             const crypto::Nonce& nonce) {
  // The envelope is written by its record writer with an empty ciphertext,
  // its last member; the ciphertext's base64url needs no escaping and goes
  // between the two quotes. Every length is known before anything is
  // sealed or encoded, so the text is checked against the limit first and
  // then written once, into a buffer of its exact size.
  auto empty = write_backup_envelope(BackupEnvelope{
      kBackupEnvelopeVersion, std::string(kBackupKdfName), encode_base64url(salt), encode_base64url(nonce), {}});
  if (!empty) return lumerk::err(std::string(kBackupEncodeEnvelopeFailed) + empty.error().text);
  constexpr std::string_view kLastMember = "\"ciphertext\":\"\"}";
  if (!std::string_view(*empty).ends_with(kLastMember)) return lumerk::err(std::string(kBackupSealFailed));
  const std::string_view head = std::string_view(*empty).substr(0, empty->size() - 2);
  const std::string_view tail = std::string_view(*empty).substr(empty->size() - 2);
  const std::size_t sealed_size = buffer.size() + crypto::kTagSize;
  const std::size_t json_size = head.size() + lumerk::base64url_encoded_length(sealed_size) + tail.size();
  const std::size_t text_size = kBackupTextPrefix.size() + lumerk::base64url_encoded_length(json_size);
  {
    auto key = crypto::derive_backup_key(passphrase, salt);
    if (!key) return lumerk::err(std::move(key.error()));
    if (text_size > kMaxBackupTextBytes) return lumerk::err(std::string(kBackupTooLarge));
    if (buffer.capacity() < sealed_size) {
      // Grown here so that no copy of the plaintext is left behind unwiped.
      std::string bigger;
      bigger.reserve(sealed_size);
      bigger.assign(buffer);
      sodium_memzero(buffer.data(), buffer.size());
      buffer.swap(bigger);
    }
    buffer.resize(sealed_size);
    if (!crypto::seal_local_body_in_place(key->bytes, nonce,
                                          std::span(reinterpret_cast<uint8_t*>(buffer.data()), sealed_size),
                                          backup_bytes(kBackupLabel))) {
      buffer.resize(sealed_size - crypto::kTagSize);
      return lumerk::err(std::string(kBackupSealFailed));
    }
  }
  std::string text;
  text.reserve(text_size);
  text += kBackupTextPrefix;
  Base64urlStream json(text);
  json.append(head);
  // The ciphertext's characters in runs a multiple of three bytes long, so
  // the runs' texts join into the text of the whole.
  constexpr std::size_t kRun = 3 * 4096;
  std::string run;
  run.reserve(lumerk::base64url_encoded_length(kRun));
  const std::span<const uint8_t> all = backup_bytes(buffer);
  for (std::size_t at = 0; at < all.size(); at += kRun) {
    run.clear();
    lumerk::append_base64url(run, all.subspan(at, std::min(kRun, all.size() - at)));
    json.append(run);
  }
  json.append(tail);
  json.finish();
  return text;
}

}  // namespace

lumerk::Result<std::string, std::string> seal_backup_text(std::span<const uint8_t> plaintext,
                                                          std::string_view passphrase, const crypto::BackupSalt& salt,
                                                          const crypto::Nonce& nonce) {
  std::string buffer;
  buffer.reserve(plaintext.size() + crypto::kTagSize);
  buffer.assign(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
  auto text = seal_buffer_to_text(buffer, passphrase, salt, nonce);
  sodium_memzero(buffer.data(), buffer.size());
  return text;
}

lumerk::Result<nlohmann::json, std::string> export_identity_backup(MessengerServiceState& state,
                                                                   std::string_view passphrase) {
  auto collected = write_backup_state(state);
  if (!collected) return lumerk::err(std::move(collected.error()));
  const crypto::BackupSalt salt = random_salt();
  const crypto::Nonce nonce = crypto::random_nonce();
  auto text = seal_buffer_to_text(collected->text, passphrase, salt, nonce);
  // The plaintext holds the identity's private and storage keys.
  sodium_memzero(collected->text.data(), collected->text.size());
  if (!text) return lumerk::err(std::move(text.error()));
  nlohmann::json answer = nlohmann::json::object();
  answer["backup"] = std::move(*text);
  answer["fingerprint"] = std::move(collected->fingerprint);
  answer["historyIncluded"] = true;
  answer["ok"] = true;
  answer["username"] = std::move(collected->username);
  return answer;
}

}  // namespace messenger
