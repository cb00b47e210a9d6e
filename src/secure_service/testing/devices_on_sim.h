// The fixture of the tests between messenger devices on the simulated
// network: the device world (its seed, devices and public cores given by
// the test), each device's state and service, the routes its devices were
// handed, and the users signed up on them with their contexts, identity
// keys and an open history database each; beside them the steps those
// tests share (buddies both ways, a direct message waiting for its
// hand-over, SQL on a device's database, its DHT traffic). A failed step
// fails the calling test (check HasFatalFailure after the call).
//
// The world is a member of this base, so it outlives whatever a test's
// fixture adds (forwarders, callbacks), which goes first.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/lumerk_service/testing/device_world.h"
#include "src/secure_service/chat_events/chat_events.h"
#include "src/secure_service/contacts/tests/users_on_sim.h"
#include "src/secure_service/delivery/delivery_state.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/history/local_history.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/statements.h"
#include "src/secure_service/testing/table_rows.h"

namespace messenger::testing {

// Public: the tests' own helper classes reach the fixture's parts.
class DevicesOnSim : public ::testing::Test {
 public:
  explicit DevicesOnSim(DeviceWorldOptions options) : w(std::move(options)) {}

  MessengerServiceState& state(std::size_t i) { return *w.device(i).state; }
  NetworkService& service(std::size_t i) { return w.device(i).service; }
  // The user on device `i` (taken by take_users).
  int64_t id(std::size_t i) const { return contexts.at(i).user_id; }

  // The public cores and devices 0 to names.size() - 1 with their routes
  // (in `blobs`), `names[i]` signed up on device `i` with its records
  // published; then take_users.
  void start_users(const std::vector<std::string_view>& names) {
    trust_testing::start_users(w, blobs, names);
    if (HasFatalFailure()) return;
    take_users(names.size());
  }
  // The signed-in users of devices 0 to `count` - 1 into `contexts`, their
  // identity keys into `keys` and their history databases, opened, into
  // `dbs`.
  void take_users(std::size_t count) {
    for (std::size_t i = contexts.size(); i < count; ++i) {
      contexts.push_back(state(i).context.get().value());
      keys.push_back(encode_base64(contexts[i].identity_keypair->public_key));
      auto connection = open_local_database(state(i).database_path);
      ASSERT_TRUE(connection) << connection.error();
      dbs.push_back(std::move(*connection));
    }
  }
  // Each of the users on devices `i` and `j` the other's buddy, with the
  // other's devices read from its directory (trust_testing::befriend).
  void befriend_both(std::size_t i, std::size_t j) {
    trust_testing::befriend(w, i, j);
    if (HasFatalFailure()) return;
    trust_testing::befriend(w, j, i);
  }

  // The user of device `from`'s own direct message to the user of `to`,
  // stored with its delivery row as a send leaves it; its wire id.
  std::string store_direct_message(std::size_t from, std::size_t to, std::string body) {
    const SecureContext& sender = contexts.at(from);
    const int64_t peer = contexts.at(to).user_id;
    const SecureEvent e = new_message_event(sender, "dm", peer, std::move(body), std::nullopt);
    auto stored = store_local_message(state(from), sender, e, peer, true);
    EXPECT_TRUE(stored) << stored.error();
    auto tracked = init_delivery_tracking(state(from), sender, e.wire_id, peer);
    EXPECT_TRUE(tracked) << tracked.error();
    return e.wire_id;
  }

  // On device `i`'s history database.
  void sql(std::size_t i, const std::string& statement, const SqlValues& values = {}) {
    auto done = execute_cached(*dbs.at(i), statement, values);
    ASSERT_TRUE(done) << done.error().to_string() << " in " << statement;
  }
  std::string text(std::size_t i, const std::string& query, const SqlValues& values = {}) {
    return table_rows::text(*dbs.at(i), query, values);
  }
  int64_t count(std::size_t i, const std::string& query, const SqlValues& values = {}) {
    return table_rows::count(*dbs.at(i), query, values);
  }

  // The DHT reads and writes of device `i`'s service.
  uint64_t reads(std::size_t i) { return service(i).network_metrics_snapshot().dht_reads; }
  uint64_t writes(std::size_t i) { return service(i).network_metrics_snapshot().dht_writes; }

  DeviceWorld w;
  trust_testing::RouteBlobs blobs;
  std::vector<SecureContext> contexts;
  std::vector<std::string> keys;
  std::vector<std::unique_ptr<Connection>> dbs;
};

}  // namespace messenger::testing
