// Buddies on devices of the simulated network, as an accepted contact
// leaves them: one user signed up on each of the world's first devices with
// its directory and rendezvous record published, and for each pair asked
// for the buddy row, the pinned key (under the buddy's user name), the
// buddy's directory pointer and the rendezvous pointers read from that
// directory. A failed step fails the calling test (check HasFatalFailure
// after the call).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/lumerk_service/testing/device_world.h"
#include "src/secure_service/accounts/database/history_database.h"
#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/contacts/tests/contacts_test_support.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/network/identity_publication.h"
#include "src/secure_service/network/peer_lookup.h"

namespace messenger::trust_testing {

// The public cores and devices 0 to names.size() - 1 with their routes
// (into `blobs`), one user a device, each device's records published.
inline void start_users(testing::DeviceWorld& w, std::vector<std::optional<std::vector<uint8_t>>>& blobs,
                        const std::vector<std::string_view>& names) {
  ASSERT_TRUE(w.start_public_cores());
  for (std::size_t i = 0; i < names.size(); ++i) ASSERT_TRUE(w.start_device(i));
  for (std::size_t i = 0; i < names.size(); ++i) {
    blobs.push_back(w.wait_for_route(i));
    ASSERT_TRUE(blobs.back()) << "no route:" << w.readiness_text();
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto user = sign_up_local_identity(*w.device(i).state, names[i]);
    ASSERT_TRUE(user) << user.error();
    auto published = w.run(publish_identity_directory(blobs[i], w.device(i).state, w.device(i).service));
    ASSERT_TRUE(published) << published.error();
  }
}

// Device `i`'s user takes device `j`'s as an accepted buddy.
inline void befriend(testing::DeviceWorld& w, std::size_t i, std::size_t j) {
  const SecureContext me = w.device(i).state->context.get().value();
  const SecureContext peer = w.device(j).state->context.get().value();
  const std::string peer_key = encode_base64(peer.identity_keypair->public_key);
  auto connection = open_local_database(w.device(i).state->database_path);
  ASSERT_TRUE(connection) << connection.error();
  insert_buddy(**connection, me.user_id, peer.user_id, peer.username, peer_key);
  const auto exec = [&](std::string_view sql, const SqlValues& values) {
    auto done = execute_cached(**connection, sql, values);
    EXPECT_TRUE(done) << done.error().to_string() << " in " << sql;
  };
  exec("INSERT INTO secure_peers VALUES(?,?,?,?,0,?,?)",
       {me.user_id, peer.user_id, peer.username, peer_key, now_rfc3339(), now_rfc3339()});
  exec("INSERT INTO secure_peer_identity_records(account_user_id,peer_user_id,record_key,updated_at) VALUES(?,?,?,?)",
       {me.user_id, peer.user_id, *peer.identity_record_key, now_rfc3339()});
  auto cached = w.run(lookup_peer_identity_directory(peer_key, peer.user_id, w.device(i).state, w.device(i).service));
  ASSERT_TRUE(cached) << cached.error();
  ASSERT_GE(*cached, 1u);
}

}  // namespace messenger::trust_testing
