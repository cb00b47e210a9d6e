#include "src/lumerk_service/testing/paired_identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/accounts/vault/vault_entries.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/statements.h"

namespace messenger::testing {

void pair_identity(MessengerServiceState& from, MessengerServiceState& to) {
  const SecureContext context = *from.context.get();
  auto key = read_identity_key(from, context.user_id);
  ASSERT_TRUE(key && *key);
  std::array<uint8_t, 32> secret{};
  std::copy((*key)->begin(), (*key)->end(), secret.begin());
  ASSERT_TRUE(write_identity_key(to, context.user_id, secret));
  ASSERT_TRUE(write_identity_record_key(to, context.user_id, context.identity_record_key.value()));
  ASSERT_TRUE(write_identity_owner_key(to, context.user_id, context.identity_owner_keypair.value()));
  auto connection = open_local_database(to.database_path);
  ASSERT_TRUE(connection) << connection.error();
  ASSERT_TRUE(execute_cached(**connection,
                             "INSERT INTO local_identities(user_id,username,created_at,updated_at) VALUES(?,?,'t','t')",
                             {context.user_id, context.username}));
  auto loaded = load_identity_key(to, LocalIdentity{context.username, "online", "", "{}", context.user_id});
  ASSERT_TRUE(loaded) << loaded.error();
}

}  // namespace messenger::testing
