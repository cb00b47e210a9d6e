// The start of the contacts' tests between two users on the simulated
// network: the world's public cores and devices 0 and 1 with their routes,
// a new identity signed up on each device, and the second user's directory
// and rendezvous record published from device 1. A failed step fails the
// calling test (check HasFatalFailure after the call).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "src/lumerk_service/testing/device_world.h"
#include "src/secure_service/accounts/identities/identities.h"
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

}  // namespace messenger::trust_testing
