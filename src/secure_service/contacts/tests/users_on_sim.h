// Users on devices of the simulated network, for the tests between them:
// the world's public cores and its first devices with their routes, a new
// identity signed up on each device and its records (identity directory and
// rendezvous record) published; and buddies, as an accepted contact leaves
// them: the buddy row, the pinned key (under the buddy's user name) and
// where the buddy's directory is. A failed step fails the calling test
// (check HasFatalFailure after the call).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/lumerk_service/testing/device_world.h"
#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/contacts/tests/contacts_test_support.h"
#include "src/secure_service/directory/identity_publication.h"
#include "src/secure_service/directory/peer_lookup.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/trust/peer_security.h"

namespace messenger::trust_testing {

using RouteBlobs = std::vector<std::optional<std::vector<uint8_t>>>;

// The public cores and devices 0 to `count` - 1, each device's route going
// to `blobs`.
inline void start_devices(testing::DeviceWorld& w, RouteBlobs& blobs, std::size_t count) {
  ASSERT_TRUE(w.start_public_cores());
  for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(w.start_device(i));
  for (std::size_t i = 0; i < count; ++i) {
    blobs.push_back(w.wait_for_route(i));
    ASSERT_TRUE(blobs.back()) << "no route:" << w.readiness_text();
  }
}

// Device `i`'s records published with its route.
inline void publish_records(testing::DeviceWorld& w, const RouteBlobs& blobs, std::size_t i) {
  auto published = w.run(publish_identity_directory(blobs.at(i), w.device(i).state, w.device(i).service));
  ASSERT_TRUE(published) << published.error();
}

// Device `i`'s next route, once it hands over one other than the route
// `blobs` holds for it (a route test lost while the device was cut off has
// the old one given up), taken into `blobs` and published as the program's
// route registration does: the publication throttle cleared, then the
// records published with it.
inline void publish_next_route(testing::DeviceWorld& w, RouteBlobs& blobs, std::size_t i, uint32_t limit_ms = 60'000) {
  const auto another = [&] {
    const auto routes = w.device(i).seen->route_copies();
    return !routes.empty() && routes.back() != blobs.at(i);
  };
  ASSERT_TRUE(w.cores().run_until(another, limit_ms, 500)) << "no new route:" << w.readiness_text();
  blobs.at(i) = w.device(i).seen->route_copies().back();
  w.device(i).state->publication_marker.set(std::nullopt);
  publish_records(w, blobs, i);
}

// start_devices for names.size() devices, one user a device, each device's
// records published.
inline void start_users(testing::DeviceWorld& w, RouteBlobs& blobs, const std::vector<std::string_view>& names) {
  start_devices(w, blobs, names.size());
  if (::testing::Test::HasFatalFailure()) return;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto user = sign_up_local_identity(*w.device(i).state, names[i]);
    ASSERT_TRUE(user) << user.error();
    publish_records(w, blobs, i);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The start of the contacts' tests: devices 0 and 1 with a new identity
// signed up on each, and only the second user's records published (from
// device 1).
inline void start_two_users(testing::DeviceWorld& w, RouteBlobs& blobs, std::string_view first_name,
                            std::string_view second_name) {
  start_devices(w, blobs, 2);
  if (::testing::Test::HasFatalFailure()) return;
  auto first = sign_up_local_identity(*w.device(0).state, first_name);
  ASSERT_TRUE(first) << first.error();
  auto second = sign_up_local_identity(*w.device(1).state, second_name);
  ASSERT_TRUE(second) << second.error();
  publish_records(w, blobs, 1);
}

// Device `i`'s user takes device `j`'s as an accepted buddy: the buddy row,
// the pinned key and where the other's directory is.
inline void add_buddy(testing::DeviceWorld& w, std::size_t i, std::size_t j) {
  MessengerServiceState& state = *w.device(i).state;
  const SecureContext me = state.context.get().value();
  const SecureContext peer = w.device(j).state->context.get().value();
  const std::string peer_key = encode_base64(peer.identity_keypair->public_key);
  auto db = open_local_database(state.database_path);
  ASSERT_TRUE(db) << db.error();
  insert_buddy(**db, me.user_id, peer.user_id, peer.username, peer_key);
  auto pinned = pin_peer_key(state, peer.user_id, peer.username, peer_key);
  ASSERT_TRUE(pinned) << pinned.error();
  auto known = execute_cached(**db,
                              "INSERT INTO secure_peer_identity_records(account_user_id,peer_user_id,record_key,"
                              "updated_at) VALUES(?,?,?,?)",
                              {me.user_id, peer.user_id, *peer.identity_record_key, now_rfc3339()});
  ASSERT_TRUE(known) << known.error().to_string();
}

// add_buddy, then device `j`'s devices read from its directory into device
// `i`'s rendezvous cache.
inline void befriend(testing::DeviceWorld& w, std::size_t i, std::size_t j) {
  add_buddy(w, i, j);
  if (::testing::Test::HasFatalFailure()) return;
  const SecureContext peer = w.device(j).state->context.get().value();
  const std::string peer_key = encode_base64(peer.identity_keypair->public_key);
  auto cached = w.run(lookup_peer_identity_directory(peer_key, peer.user_id, w.device(i).state, w.device(i).service));
  ASSERT_TRUE(cached) << cached.error();
  ASSERT_GE(*cached, 1u);
}

// start_two_users, then the first user's records published too, and each
// user the other's buddy (add_buddy). The two signed-in contexts go to
// `first` and `second`.
inline void start_two_buddies(testing::DeviceWorld& w, RouteBlobs& blobs, std::string_view first_name,
                              std::string_view second_name, SecureContext& first, SecureContext& second) {
  start_two_users(w, blobs, first_name, second_name);
  if (::testing::Test::HasFatalFailure()) return;
  publish_records(w, blobs, 0);
  if (::testing::Test::HasFatalFailure()) return;
  first = *w.device(0).state->context.get();
  second = *w.device(1).state->context.get();
  for (auto [i, j] : {std::pair<std::size_t, std::size_t>{0, 1}, std::pair<std::size_t, std::size_t>{1, 0}}) {
    add_buddy(w, i, j);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace messenger::trust_testing
