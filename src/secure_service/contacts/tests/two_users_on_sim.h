// The start of the contacts' tests between two users on the simulated
// network: the world's public cores and devices 0 and 1 with their routes,
// a new identity signed up on each device, and the second user's directory
// and rendezvous record published from device 1; or two buddies, each
// with both records published. A failed step fails the calling test (check
// HasFatalFailure after the call).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "src/lumerk_service/testing/device_world.h"
#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/contacts/tests/contacts_test_support.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/messaging/peer_security.h"
#include "src/secure_service/network/identity_publication.h"

namespace messenger::trust_testing {

// The route blobs of devices 0 and 1 go to `blobs`.
inline void start_two_users(testing::DeviceWorld& w, std::vector<std::optional<std::vector<uint8_t>>>& blobs,
                            std::string_view first_name, std::string_view second_name) {
  ASSERT_TRUE(w.start_public_cores());
  for (std::size_t i = 0; i < 2; ++i) ASSERT_TRUE(w.start_device(i));
  for (std::size_t i = 0; i < 2; ++i) {
    blobs.push_back(w.wait_for_route(i));
    ASSERT_TRUE(blobs.back()) << "no route:" << w.readiness_text();
  }
  auto first = sign_up_local_identity(*w.device(0).state, first_name);
  ASSERT_TRUE(first) << first.error();
  auto second = sign_up_local_identity(*w.device(1).state, second_name);
  ASSERT_TRUE(second) << second.error();
  auto published = w.run(publish_identity_directory(blobs[1], w.device(1).state, w.device(1).service));
  ASSERT_TRUE(published) << published.error();
}

// start_two_users, then the first user's records published too, and each
// user the other's buddy on its device: the buddy row, the pinned key and
// where the other's directory is. The two signed-in contexts go to `first`
// and `second`.
inline void start_two_buddies(testing::DeviceWorld& w, std::vector<std::optional<std::vector<uint8_t>>>& blobs,
                              std::string_view first_name, std::string_view second_name, SecureContext& first,
                              SecureContext& second) {
  start_two_users(w, blobs, first_name, second_name);
  if (::testing::Test::HasFatalFailure()) return;
  auto published = w.run(publish_identity_directory(blobs[0], w.device(0).state, w.device(0).service));
  ASSERT_TRUE(published) << published.error();
  first = *w.device(0).state->context.get();
  second = *w.device(1).state->context.get();
  for (auto [i, self, peer] : {std::tuple{std::size_t{0}, &first, &second}, std::tuple{std::size_t{1}, &second, &first}}) {
    MessengerServiceState& state = *w.device(i).state;
    const std::string key = encode_base64(peer->identity_keypair->public_key);
    auto db = open_local_database(state.database_path);
    ASSERT_TRUE(db) << db.error();
    insert_buddy(**db, self->user_id, peer->user_id, peer->username, key);
    auto pinned = pin_peer_key(state, peer->user_id, peer->username, key);
    ASSERT_TRUE(pinned) << pinned.error();
    auto known = execute_cached(**db,
                                "INSERT INTO secure_peer_identity_records(account_user_id,peer_user_id,record_key,"
                                "updated_at) VALUES(?,?,?,?)",
                                {self->user_id, peer->user_id, *peer->identity_record_key, now_rfc3339()});
    ASSERT_TRUE(known) << known.error().to_string();
  }
}

}  // namespace messenger::trust_testing
