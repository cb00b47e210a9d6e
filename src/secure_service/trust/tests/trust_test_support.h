// The fixture of the trust tests: a real history file in a temporary folder
// and a signed-in account whose identity key pair is loaded, with helpers
// for peer keys and for reading secure_peers rows whole.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "lumerk_tools/testing/test_support.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/testing/signed_in_history.h"
#include "src/secure_service/testing/table_rows.h"

namespace messenger::trust_testing {

inline constexpr int64_t kAccount = 7;
inline constexpr int64_t kPeer = 42;
inline constexpr std::string_view kOld = "2020-01-01T00:00:00Z";

inline bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

inline crypto::Key filled_key(uint8_t byte) {
  crypto::Key k{};
  k.fill(byte);
  return k;
}

inline crypto::Key key_of_hex(const std::string& hex) {
  crypto::Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return k;
}

inline std::string key_text(const crypto::Key& k) { return encode_base64(k); }

// The signed-in context of `user_id` whose public key is `own_public`.
inline SecureContext signed_in_context(int64_t user_id, const crypto::Key& own_public) {
  SecureContext context;
  context.username = "Olga";
  context.user_id = user_id;
  context.device_id = "device-1";
  IdentityKeyPair keys;
  keys.secret_key = crypto::SecretKey(filled_key(0x33));
  keys.public_key = own_public;
  context.identity_keypair = keys;
  return context;
}

class TrustStore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(history_.sign_in(signed_in_context(kAccount, filled_key(0x01)))); }

  MessengerServiceState& s() { return *state_; }

  void exec(std::string_view sql, const SqlValues& values = {}) { history_.exec(sql, values); }

  // Every column of the peer's row as one text, or "<none>".
  std::string peer_row(int64_t peer, int64_t account = kAccount) {
    return table_rows::text(*db_,
                            "SELECT username||'|'||quote(public_key)||'|'||verified||'|'||first_seen_at||'|'||"
                            "updated_at FROM secure_peers WHERE account_user_id=? AND peer_user_id=?",
                            {account, peer});
  }

  std::string column(std::string_view name, int64_t peer) {
    return table_rows::text(
        *db_,
        "SELECT CAST(" + std::string(name) + " AS TEXT) FROM secure_peers WHERE account_user_id=? AND peer_user_id=?",
        {kAccount, peer});
  }

  int64_t count(std::string_view sql, const SqlValues& values = {}) { return history_.count(sql, values); }

  history_testing::SignedInHistory history_;
  // The names the tests use.
  std::shared_ptr<MessengerServiceState>& state_ = history_.state;
  std::unique_ptr<Connection>& db_ = history_.db;
};

}  // namespace messenger::trust_testing
