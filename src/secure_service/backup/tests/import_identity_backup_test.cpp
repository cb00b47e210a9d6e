// The import's checks in their order, each with its text and the device
// unchanged after it, and the round trip of a whole identity from one device
// to a fresh one on real history files and a private Secret Service.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "credential_store/testing/private_secret_service.h"
#include "lumerk_tools/testing/test_support.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/accounts/vault/vault_entries.h"
#include "src/secure_service/backup/backup_envelope.h"
#include "src/secure_service/backup/collect_backup_rows.h"
#include "src/secure_service/backup/export_identity_backup.h"
#include "src/secure_service/backup/import_identity_backup.h"
#include "src/secure_service/backup/tests/backup_test_support.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/testing/crypto_vectors.h"

namespace messenger::import_identity_backup_tests {
namespace {

using messenger::test_vectors::messenger_crypto_vectors;

using lumerk::testing::PrivateSecretService;
using namespace messenger::backup_testing;

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string b64(std::string_view s) { return encode_base64url(bytes_of(s)); }
std::string b64_bytes(std::size_t n) { return encode_base64url(std::vector<uint8_t>(n, 0x5a)); }
std::string text_of(const std::string& envelope_json) { return "tkmbak1:" + b64(envelope_json); }
std::string envelope(const std::string& v, const std::string& kdf, const std::string& salt, const std::string& nonce,
                     const std::string& ciphertext) {
  return text_of("{\"v\":" + v + ",\"kdf\":\"" + kdf + "\",\"salt\":\"" + salt + "\",\"nonce\":\"" + nonce +
                 "\",\"ciphertext\":\"" + ciphertext + "\"}");
}

std::vector<int64_t> counts(History& h) {
  std::vector<int64_t> out;
  for (const char* t : {"local_identities", "local_contacts", "secure_messages", "local_groups", "local_meta"}) {
    out.push_back(h.count(std::string("SELECT COUNT(*) FROM ") + t));
  }
  return out;
}

const std::string kPassphrase = "a long enough phrase";

TEST(ImportIdentityBackup, ChecksInOrderLeaveTheDeviceUnchanged) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  const auto v = messenger_crypto_vectors();
  const std::string pinned = v["backup_text"][1]["backup_text"];
  const std::string pinned_pass = v["backup_text"][1]["passphrase"];
  const std::string salt = b64_bytes(16), nonce = b64_bytes(24), cipher = b64_bytes(40);
  // A text of exactly the limit (before the white space round it) and one
  // byte more, the latter with a wrong prefix too.
  std::string at_limit = "tkmbak1:";
  at_limit += std::string(kMaxImportTextBytes - at_limit.size(), 'A');
  std::string over = "TKMBAK1:" + std::string(kMaxImportTextBytes - 7, 'A');
  std::string canonical = b64("{}");                         // "e30"
  std::string non_canonical = canonical.substr(0, 2) + "1";  // trailing bits set

  struct Case {
    std::string text;
    std::string passphrase;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {" \n" + at_limit + "\t ", kPassphrase, "Identity backup envelope is invalid."},  // zero bytes, not JSON
      {" \n" + over + "\t ", kPassphrase, "Identity backup is too large."},
      {"TKMBAK1:" + b64("{}"), kPassphrase, "That is not a Tarnwick identity backup."},
      {"tkmbak1", kPassphrase, "That is not a Tarnwick identity backup."},
      {"tkmbak1:", kPassphrase, "Identity backup envelope is invalid."},
      {"tkmbak1:" + b64("[1,\"argon2id\",\"\",\"\",\"\"]") + "==", kPassphrase, "Identity backup encoding is invalid."},
      {"tkmbak1:" + non_canonical, kPassphrase, "Identity backup encoding is invalid."},
      {"tkmbak1:" + b64("{\"v\":1}"), kPassphrase, "Identity backup envelope is invalid."},
      {envelope("1", "Argon2id", salt, nonce, cipher), kPassphrase, "Identity backup version or KDF is unsupported."},
      {envelope("2", "argon2id", salt, nonce, cipher), kPassphrase, "Identity backup version or KDF is unsupported."},
      {envelope("1", "argon2id", salt + "=", nonce, cipher), kPassphrase, "Identity backup salt is invalid."},
      {envelope("1", "argon2id", salt, "*" + nonce, cipher), kPassphrase, "Identity backup nonce is invalid."},
      {envelope("1", "argon2id", salt, nonce, cipher + "+"), kPassphrase, "Identity backup ciphertext is invalid."},
      {envelope("1", "argon2id", b64_bytes(15), nonce, cipher), kPassphrase,
       "Identity backup cryptographic parameters are invalid."},
      {envelope("1", "argon2id", salt, b64_bytes(23), cipher), kPassphrase,
       "Identity backup cryptographic parameters are invalid."},
      {pinned, "abcdefghijk", crypto::kBackupPassphraseTooShort},
      {pinned, "abcdefghijkl", "Identity backup could not be decrypted. Check the passphrase and backup integrity."},
      {pinned, pinned_pass, "Decrypted identity backup contains invalid data."},
  };
  History h;
  const auto before = counts(h);
  for (const auto& c : cases) {
    auto got = import_identity_backup(h.s(), c.text, c.passphrase);
    ASSERT_FALSE(got) << c.text.substr(0, 80);
    EXPECT_EQ(got.error(), c.error) << c.text.substr(0, 80);
    EXPECT_EQ(counts(h), before) << c.text.substr(0, 80);
    auto read = read_backup_text(c.text);
    // The pinned backup's text reads; its passphrase or state is refused.
    if (c.text == pinned) {
      EXPECT_TRUE(read) << c.text.substr(0, 80);
    } else {
      EXPECT_EQ(read.error(), c.error);
    }
  }
  // Signed in: refused before the text is looked at.
  h.add_identity(7, "Alice");
  h.sign_in(7, "Alice");
  EXPECT_EQ(import_identity_backup(h.s(), "", "").error(), "Sign out before importing another identity.");
}

TEST(ImportIdentityBackup, RoundTripToAFreshDevice) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  History a("import-from");
  a.add_identity(7, "Alice");
  a.add_rows(7);
  a.sign_in(7, "Alice");
  ASSERT_TRUE(write_identity_record_key(a.s(), 7, "dir-record-7"));
  ASSERT_TRUE(write_identity_owner_key(a.s(), 7, "dir-owner-7"));
  ASSERT_TRUE(write_group_record_key(a.s(), 7, -2, "group-record-7"));
  ASSERT_TRUE(write_group_owner_key(a.s(), 7, -2, "group-owner-7"));
  auto collected = collect_backup_rows(a.s(), true, true);
  ASSERT_TRUE(collected) << collected.error();
  auto exported = export_identity_backup(a.s(), kPassphrase);
  ASSERT_TRUE(exported) << exported.error();
  const std::string text = (*exported)["backup"];

  History b("import-to");
  const auto before = counts(b);
  EXPECT_EQ(import_identity_backup(b.s(), "\n" + text + " ", kPassphrase + "x").error(),
            "Identity backup could not be decrypted. Check the passphrase and backup integrity.");
  EXPECT_EQ(counts(b), before);
  auto imported = import_identity_backup(b.s(), "\n" + text + " ", kPassphrase);
  ASSERT_TRUE(imported) << imported.error();
  const nlohmann::json& answer = *imported;
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["message"], "Identity restored from encrypted backup.");
  EXPECT_TRUE(answer["secure"].is_object());
  EXPECT_TRUE(answer["session"].is_object());
  auto context = active_secure_context(b.s());
  ASSERT_TRUE(context);
  EXPECT_EQ(context->user_id, 7);
  EXPECT_EQ(context->username, "Alice");
  auto again = collect_backup_rows(b.s(), true, true);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *collected);
  EXPECT_EQ(again->fingerprint, (*exported)["fingerprint"]);

  // Already there: refused by the restore, the device unchanged.
  clear_session_state(b.s());
  const auto restored = counts(b);
  EXPECT_EQ(import_identity_backup(b.s(), text, kPassphrase).error(),
            "That cryptographic identity already exists on this device.");
  EXPECT_EQ(counts(b), restored);
}

}  // namespace
}  // namespace messenger::import_identity_backup_tests
