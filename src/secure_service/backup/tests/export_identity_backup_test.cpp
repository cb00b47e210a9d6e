// The backup key against the shared reference values and the passphrase
// rule; the backup text of the reference entries and what must not open; the
// envelope reader's table of bad and odd inputs; the export of a signed-in
// identity on a real history file and a private Secret Service, and its size
// limit.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "credential_store/testing/private_secret_service.h"
#include "lumerk_tools/testing/test_support.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/backup/backup_envelope.h"
#include "src/secure_service/backup/collect_backup_rows.h"
#include "src/secure_service/backup/export_identity_backup.h"
#include "src/secure_service/backup/tests/backup_test_support.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/testing/crypto_vectors.h"

namespace messenger::export_identity_backup_tests {
namespace {

using messenger::test_vectors::from_hex;
using messenger::test_vectors::messenger_crypto_vectors;

using lumerk::testing::PrivateSecretService;
using namespace messenger::backup_testing;

template <std::size_t N>
std::array<uint8_t, N> fixed(const std::vector<uint8_t>& b) {
  std::array<uint8_t, N> a{};
  EXPECT_EQ(b.size(), N);
  std::copy_n(b.begin(), std::min(N, b.size()), a.begin());
  return a;
}
std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

const crypto::BackupSalt kSalt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A backup text taken apart: the envelope, its decoded salt, nonce and sealed
// payload.
struct Opened {
  std::string envelope_json;
  BackupEnvelope envelope;
  crypto::BackupSalt salt{};
  crypto::Nonce nonce{};
  std::vector<uint8_t> sealed;
};
Opened take_apart(const std::string& text) {
  Opened o;
  EXPECT_EQ(text.substr(0, 8), "tkmbak1:");
  auto json = decode_base64url(std::string_view(text).substr(8));
  EXPECT_TRUE(json);
  if (!json) return o;
  o.envelope_json.assign(json->begin(), json->end());
  auto env = parse_backup_envelope(*json);
  EXPECT_TRUE(env) << o.envelope_json;
  if (!env) return o;
  o.envelope = *env;
  o.salt = fixed<16>(decode_base64url(env->salt).value());
  o.nonce = fixed<24>(decode_base64url(env->nonce).value());
  o.sealed = decode_base64url(env->ciphertext).value();
  return o;
}
std::optional<std::vector<uint8_t>> open_text(const std::string& text, std::string_view passphrase) {
  Opened o = take_apart(text);
  auto key = crypto::derive_backup_key(passphrase, o.salt);
  if (!key) return std::nullopt;
  return crypto::open_local_body(key->bytes, o.nonce, o.sealed, bytes_of(kBackupLabel));
}

TEST(BackupKey, ReferenceValuesAndThePassphraseRule) {
  const auto v = messenger_crypto_vectors();
  ASSERT_EQ(v["argon2id_backup"].size(), 3u);
  for (const auto& e : v["argon2id_backup"]) {
    ASSERT_EQ(e["m_kib"], 19456);
    ASSERT_EQ(e["t"], 2);
    ASSERT_EQ(e["p"], 1);
    auto key = crypto::derive_backup_key(e["passphrase"].get<std::string>(), fixed<16>(from_hex(e["salt_hex"])));
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->bytes, fixed<32>(from_hex(e["key_hex"]))) << e["passphrase"];
  }
  // Characters are counted, not bytes or UTF-16 units.
  const std::string too_short = "abcdefghijk";
  EXPECT_EQ(crypto::derive_backup_key(too_short, kSalt).error(),
            "Identity-backup passphrase must be at least 12 characters.");
  std::string two_byte;
  for (int i = 0; i < 12; ++i) two_byte += "\xC3\xA4";  // ä
  EXPECT_TRUE(crypto::derive_backup_key(two_byte, kSalt));
  std::string eleven_two_byte = two_byte.substr(2);
  EXPECT_EQ(crypto::derive_backup_key(eleven_two_byte, kSalt).error(),
            "Identity-backup passphrase must be at least 12 characters.");
  std::string astral;
  for (int i = 0; i < 6; ++i) astral += "\xF0\x9F\x98\x80";  // 12 UTF-16 units, 24 bytes
  EXPECT_EQ(crypto::derive_backup_key(astral, kSalt).error(),
            "Identity-backup passphrase must be at least 12 characters.");
  // Untrimmed: spaces at either end enter the derivation.
  auto plain = crypto::derive_backup_key("correct horse battery", kSalt);
  auto leading = crypto::derive_backup_key("  correct horse battery", kSalt);
  auto trailing = crypto::derive_backup_key("correct horse battery ", kSalt);
  ASSERT_TRUE(plain && leading && trailing);
  EXPECT_NE(plain->bytes, leading->bytes);
  EXPECT_NE(plain->bytes, trailing->bytes);
}

TEST(BackupText, ReferenceTextsAndWhatMustNotOpen) {
  const auto v = messenger_crypto_vectors();
  ASSERT_FALSE(v["backup_text"].empty());
  for (const auto& e : v["backup_text"]) {
    ASSERT_EQ(e["ad_text"].get<std::string>(), kBackupLabel);
    const std::string passphrase = e["passphrase"];
    const std::string plaintext = e["plaintext"];
    const auto salt = fixed<16>(from_hex(e["salt_hex"]));
    const auto nonce = fixed<24>(from_hex(e["nonce_hex"]));
    auto text = seal_backup_text(bytes_of(plaintext), passphrase, salt, nonce);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, e["backup_text"].get<std::string>());
    Opened o = take_apart(*text);
    EXPECT_EQ(o.sealed, from_hex(e["ciphertext_hex"]));
    EXPECT_EQ(open_text(*text, passphrase), std::vector<uint8_t>(plaintext.begin(), plaintext.end()));

    auto key = crypto::derive_backup_key(passphrase, salt);
    ASSERT_TRUE(key);
    std::string label(kBackupLabel);
    for (std::size_t i : {std::size_t{0}, label.size() - 1}) {
      std::string changed = label;
      changed[i] ^= 1;
      EXPECT_FALSE(crypto::open_local_body(key->bytes, nonce, o.sealed, bytes_of(changed))) << i;
    }
    EXPECT_FALSE(crypto::open_local_body(key->bytes, nonce, o.sealed, {}));
    crypto::Nonce other_nonce = nonce;
    other_nonce[23] ^= 0x80;
    EXPECT_FALSE(crypto::open_local_body(key->bytes, other_nonce, o.sealed, bytes_of(label)));
    crypto::Key other_key = key->bytes;
    other_key[5] ^= 1;
    EXPECT_FALSE(crypto::open_local_body(other_key, nonce, o.sealed, bytes_of(label)));
    auto wrong = crypto::derive_backup_key(passphrase + " ", salt);
    ASSERT_TRUE(wrong);
    EXPECT_FALSE(crypto::open_local_body(wrong->bytes, nonce, o.sealed, bytes_of(label)));
  }
}

// The text is written in one pass, the ciphertext's characters streamed
// into the outer encoding: it must be the record writer's envelope in
// base64url for every length of the sealed payload modulo three and across
// the runs it is encoded in.
TEST(BackupText, SameTextAsTheEnvelopeRecordEncoded) {
  const crypto::Nonce nonce = crypto::random_nonce();
  for (std::size_t size : {0, 1, 2, 3 * 4096 - 17, 3 * 4096 - 16, 3 * 4096 - 15, 2 * 3 * 4096 + 100}) {
    std::string plaintext(size, '\0');
    for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<char>('a' + i % 26);
    auto text = seal_backup_text(bytes_of(plaintext), "twelve chars", kSalt, nonce);
    ASSERT_TRUE(text) << text.error();
    auto key = crypto::derive_backup_key("twelve chars", kSalt);
    ASSERT_TRUE(key);
    auto sealed = crypto::seal_local_body(key->bytes, nonce, bytes_of(plaintext), bytes_of(kBackupLabel));
    ASSERT_TRUE(sealed);
    auto json = write_backup_envelope(
        BackupEnvelope{1, "argon2id", encode_base64url(kSalt), encode_base64url(nonce), encode_base64url(*sealed)});
    ASSERT_TRUE(json);
    EXPECT_EQ(*text, "tkmbak1:" + encode_base64url(bytes_of(*json))) << size;
  }
}

TEST(BackupEnvelopeReader, BadAndOddInputs) {
  const BackupEnvelope full{1, "argon2id", "S", "N", "C"};
  struct Case {
    std::string input;
    std::optional<BackupEnvelope> reads;  // or else the error holds `error`
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"v":1,"kdf":"argon2id","salt":"S","nonce":"N","ciphertext":"C"})", full, ""},
      {R"({"ciphertext":"C","nonce":"N","salt":"S","kdf":"argon2id","v":1})", full, ""},
      {R"({"x":{"y":[1,null,{"z":"w"}]},"v":1,"kdf":"argon2id","salt":"S","q":true,"nonce":"N","ciphertext":"C"})",
       full, ""},
      {R"({"v":1,"kdf":"argon2id","salt":"S","nonce":"N","ciphertext":"C","v":1})", std::nullopt, "repeated key \"v\""},
      {R"({"v":1,"kdf":"argon2id","salt":"S","salt":"S","nonce":"N","ciphertext":"C"})", std::nullopt,
       "repeated key \"salt\""},
      {R"({"kdf":"argon2id","salt":"S","nonce":"N","ciphertext":"C"})", std::nullopt, "missing member \"v\""},
      {R"({"v":1,"salt":"S","nonce":"N","ciphertext":"C"})", std::nullopt, "missing member \"kdf\""},
      {R"({"v":1,"kdf":"argon2id","nonce":"N","ciphertext":"C"})", std::nullopt, "missing member \"salt\""},
      {R"({"v":1,"kdf":"argon2id","salt":"S","ciphertext":"C"})", std::nullopt, "missing member \"nonce\""},
      {R"({"v":1,"kdf":"argon2id","salt":"S","nonce":"N"})", std::nullopt, "missing member \"ciphertext\""},
      {R"({})", std::nullopt, "missing member \"v\""},
      {R"({"ciphertext":"C"})", std::nullopt, "missing member \"v\""},
      {R"({"v":"1","kdf":"argon2id","salt":"S","nonce":"N","ciphertext":"C"})", std::nullopt, ""},
      {R"({"v":256,"kdf":"argon2id","salt":"S","nonce":"N","ciphertext":"C"})", std::nullopt, "out of range"},
      {R"({"v":-1,"kdf":"argon2id","salt":"S","nonce":"N","ciphertext":"C"})", std::nullopt, "out of range"},
      {R"({"v":1.0,"kdf":"argon2id","salt":"S","nonce":"N","ciphertext":"C"})", std::nullopt, "not an integer"},
      {R"({"v":1e0,"kdf":"argon2id","salt":"S","nonce":"N","ciphertext":"C"})", std::nullopt, "not an integer"},
      {R"({"v":null,"kdf":"argon2id","salt":"S","nonce":"N","ciphertext":"C"})", std::nullopt, ""},
      {R"({"v":0,"kdf":"x","salt":"","nonce":"","ciphertext":""})", BackupEnvelope{0, "x", "", "", ""}, ""},
      {R"({"v":255,"kdf":"argon2id","salt":"S","nonce":"N","ciphertext":"C"})",
       BackupEnvelope{255, "argon2id", "S", "N", "C"}, ""},
      {R"({"v":1,"kdf":"argon2id","salt":16,"nonce":"N","ciphertext":"C"})", std::nullopt, ""},
      {R"({"v":1,"kdf":"argon2id","salt":"S","nonce":null,"ciphertext":"C"})", std::nullopt, ""},
      {R"({"v":1,"kdf":"argon2id","salt":"S","nonce":"N","ciphertext":["C"]})", std::nullopt, ""},
      {R"([1,"argon2id","S","N","C"])", full, ""},
      {" \t\r\n[1,\"argon2id\",\"S\",\"N\",\"C\"] \n", full, ""},
      {R"([1,"argon2id","S","N"])", std::nullopt, ""},
      {R"([1,"argon2id","S","N","C","extra"])", std::nullopt, ""},
      {R"([])", std::nullopt, ""},
      {R"("tkmbak1:")", std::nullopt, ""},
      {R"(1)", std::nullopt, ""},
      {R"(null)", std::nullopt, ""},
      {"", std::nullopt, ""},
      {R"({"v":1,"kdf":"argon2id","salt":"S","nonce":"N","ciphertext":"C"} x)", std::nullopt, "trailing characters"},
      {R"({"v":1,"kdf":"argon2id","salt":"S","nonce":"N","ciphertext":"C"}{})", std::nullopt, "trailing characters"},
      {R"({"v":1,"kdf":"argon2id","salt":"S","nonce":"N","ciphertext":"C")", std::nullopt, ""},
      {"{\"v\":1,\"kdf\":\"\xFF\",\"salt\":\"S\",\"nonce\":\"N\",\"ciphertext\":\"C\"}", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto got = parse_backup_envelope(bytes_of(c.input));
    if (c.reads) {
      ASSERT_TRUE(got) << c.input << ": " << got.error().to_string();
      EXPECT_EQ(*got, *c.reads) << c.input;
    } else {
      ASSERT_FALSE(got) << c.input;
      EXPECT_NE(got.error().to_string().find(c.error), std::string::npos) << c.input << ": " << got.error().to_string();
    }
  }
  // The writer: compact, keys in order.
  EXPECT_EQ(write_backup_envelope(full).value(), R"({"v":1,"kdf":"argon2id","salt":"S","nonce":"N","ciphertext":"C"})");
}

struct SignedIn : History {
  SignedIn() {
    add_identity(7, "Alice");
    add_rows(7);
    sign_in(7, "Alice");
  }
};

const std::string kPassphrase = "a long enough phrase";

TEST(ExportIdentityBackup, SignedInIdentity) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  SignedIn h;
  auto collected = collect_backup_rows(h.s(), true, true);
  ASSERT_TRUE(collected) << collected.error();
  std::string state_json;
  ASSERT_TRUE(write_portable_identity_state(*collected, state_json));

  auto first = export_identity_backup(h.s(), kPassphrase);
  ASSERT_TRUE(first) << first.error();
  const nlohmann::json& a = *first;
  EXPECT_EQ(a.size(), 5u);
  EXPECT_EQ(a["fingerprint"], collected->fingerprint);
  EXPECT_EQ(a["username"], "Alice");
  EXPECT_EQ(a["historyIncluded"], true);
  EXPECT_EQ(a["ok"], true);
  const std::string text = a["backup"];
  EXPECT_EQ(text.rfind("tkmbak1:", 0), 0u);
  EXPECT_EQ(text.find_first_of(" \t\r\n="), std::string::npos);

  Opened o = take_apart(text);
  EXPECT_EQ(o.envelope_json.find_first_of(" \t\r\n"), std::string::npos);
  EXPECT_EQ(o.envelope_json.rfind("{\"v\":1,\"kdf\":\"argon2id\",\"salt\":\"", 0), 0u) << o.envelope_json;
  EXPECT_LT(o.envelope_json.find("\"salt\""), o.envelope_json.find("\"nonce\""));
  EXPECT_LT(o.envelope_json.find("\"nonce\""), o.envelope_json.find("\"ciphertext\""));
  EXPECT_EQ(o.envelope.salt.size(), 22u);
  EXPECT_EQ(o.envelope.nonce.size(), 32u);
  EXPECT_EQ(o.sealed.size(), state_json.size() + 16);
  auto opened = open_text(text, kPassphrase);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), state_json);
  auto state = parse_portable_identity_state(*opened);
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, *collected);
  EXPECT_FALSE(open_text(text, kPassphrase + "!"));

  // A fresh salt and nonce each time; both open.
  auto second = export_identity_backup(h.s(), kPassphrase);
  ASSERT_TRUE(second) << second.error();
  const std::string text2 = (*second)["backup"];
  EXPECT_NE(text2, text);
  Opened o2 = take_apart(text2);
  EXPECT_NE(o2.envelope.salt, o.envelope.salt);
  EXPECT_NE(o2.envelope.nonce, o.envelope.nonce);
  auto opened2 = open_text(text2, kPassphrase);
  ASSERT_TRUE(opened2);
  EXPECT_EQ(*opened2, *opened);

  // Short passphrase on a signed-in device.
  EXPECT_EQ(export_identity_backup(h.s(), "short").error(),
            "Identity-backup passphrase must be at least 12 characters.");
  // Not signed in: the sign-in text comes before the passphrase's.
  clear_session_state(h.s());
  EXPECT_EQ(export_identity_backup(h.s(), "short").error(), "Secure messaging is not initialized for this account.");
  EXPECT_EQ(export_identity_backup(h.s(), kPassphrase).error(),
            "Secure messaging is not initialized for this account.");
}

TEST(ExportIdentityBackup, TextOverTheImportLimitIsRefused) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  SignedIn h;
  // Each stored body of 2 MiB grows 64/27 on its way into the text
  // (standard base64 in the state, base64url twice more): about 4.7 MiB.
  auto add_bodies = [&](int from, int count) {
    for (int i = from; i < from + count; ++i) {
      h.exec("INSERT INTO secure_messages(wire_id,account_user_id,conversation_type,target_id,sender_user_id,"
             "sender_username,body_nonce,body_cipher,created_at,is_self,read_at) VALUES('big-" +
             std::to_string(i) +
             "',7,'dm',42,42,'Carol',zeroblob(24),zeroblob(2097152),'2026-01-13T00:00:00Z',0,NULL)");
    }
  };
  add_bodies(0, 4);  // about 19 MiB of text: still fits
  auto fits = export_identity_backup(h.s(), kPassphrase);
  ASSERT_TRUE(fits) << fits.error();
  const std::size_t size = (*fits)["backup"].get<std::string>().size();
  EXPECT_GT(size, 18u * 1024 * 1024);
  EXPECT_LE(size, kMaxBackupTextBytes);
  add_bodies(4, 2);  // about 28 MiB
  auto over = export_identity_backup(h.s(), kPassphrase);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(),
            "Identity backup is too large to import (over 24 MiB). Clear some chat history, then export again.");
}

}  // namespace
}  // namespace messenger::export_identity_backup_tests
