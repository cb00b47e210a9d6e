// The retry queue between two buddies' devices on the simulated network
// (six public cores, Ann on device 0, Ben on device 1): a message whose
// first hand-off failed while Ben's device was away reaches him once it is
// back and is stored once although handed over again; a message missing
// from Ann's history and one too large for an app message are recorded
// with their texts on every attempt until they fail, while the younger
// message still goes out; a failed row acknowledged later is never taken
// again. Cycles are run directly, with every row made due before each.
//
// Ben's device stores what it is handed as the incoming dispatcher stores a
// chat message: opened with his identity, then stored by wire id.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "credential_store/testing/private_secret_service.h"
#include "src/lumerk_service/testing/device_world.h"
#include "src/secure_service/accounts/session/own_records.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/chat_events/chat_events.h"
#include "src/secure_service/contacts/tests/contacts_test_support.h"
#include "src/secure_service/contacts/tests/users_on_sim.h"
#include "src/secure_service/conversations/retry_queue.h"
#include "src/secure_service/delivery/delivery_state.h"
#include "src/secure_service/directory/identity_publication.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/rendezvous_record.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/formats/wire_sealing.h"
#include "src/secure_service/history/local_history.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/testing/devices_on_sim.h"
#include "src/secure_service/testing/secure_log_lines.h"
#include "src/secure_service/testing/table_rows.h"

namespace messenger::retry_queue_devices_testing {
namespace {

using messenger::testing::DeviceWorldOptions;

const std::string kMissingMessage = "Could not load pending encrypted message: query returned no rows";
const std::string kTooLarge = "Encrypted message is too large for a Lumerk AppMessage.";

class RetryQueueOnSim : public testing::DevicesOnSim {
 protected:
  RetryQueueOnSim() : DevicesOnSim(DeviceWorldOptions{23, 2, 6}) {}

  void start() {
    trust_testing::start_two_users(w, blobs, "Ann", "Ben");
    if (HasFatalFailure()) return;
    take_users(2);
    if (HasFatalFailure()) return;
    ann = contexts[0];
    ben = contexts[1];
    // Ann holds Ben as a pinned buddy and knows where his directory is.
    trust_testing::insert_buddy(*dbs[0], ann.user_id, ben.user_id, "Ben", keys[1]);
    trust_testing::insert_pin(*dbs[0], ann.user_id, ben.user_id, keys[1]);
    sql(0,
        "INSERT INTO secure_peer_identity_records(account_user_id,peer_user_id,record_key,updated_at) "
        "VALUES(?,?,?,?)",
        {ann.user_id, ben.user_id, *ben.identity_record_key, now_rfc3339()});
  }

  // Ann's own message to Ben, stored with its delivery row, due at once.
  std::string send(std::string body) { return store_direct_message(0, 1, std::move(body)); }

  // One cycle of Ann's queue with every waiting row due; its "[Secure] "
  // lines.
  std::string cycle() {
    sql(0, "UPDATE secure_delivery_receipts SET next_attempt_at=NULL WHERE next_attempt_at IS NOT NULL");
    ::testing::internal::CaptureStderr();
    w.run(run_retry_cycle(w.device(0).state, service(0)));
    return log_testing::secure_lines(::testing::internal::GetCapturedStderr());
  }

  // "count|handoff|error|failed|delivered" of Ann's row for the message.
  std::string row(const std::string& wire_id) {
    return text(0,
                "SELECT attempt_count||'|'||last_handoff_ok||'|'||COALESCE(last_error,'NULL')||"
                "'|'||failed||'|'||(delivered_at IS NOT NULL) FROM secure_delivery_receipts "
                "WHERE wire_id=?",
                {wire_id});
  }

  // Ben's delivery hook: every app message his device was handed since the
  // last call, opened and stored. Whether all of them were.
  bool receive() {
    const auto got = w.device(1).seen->incoming_copies();
    bool all = true;
    for (; handled < got.size(); ++handled) {
      auto opened = open_wire_envelope(ben, got[handled]);
      if (!opened) {
        ADD_FAILURE() << "Ben could not open an envelope: " << opened.error().reason;
        all = false;
        continue;
      }
      ++copies[opened->event.wire_id];
      auto stored = store_local_message(state(1), ben, opened->event, opened->event.sender_user_id, false);
      if (!stored) ADD_FAILURE() << stored.error();
      all = all && stored;
    }
    return all;
  }

  SecureContext ann, ben;
  std::size_t handled = 0;
  std::map<std::string, int> copies;
};

TEST_F(RetryQueueOnSim, MessagesReachABuddyBackFromAwayOrFailWithTheirReasons) {
  lumerk::testing::PrivateSecretService keyring(lumerk::testing::PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start();
  if (HasFatalFailure()) return;

  // Ben's device quits: its last rendezvous record says it has no route,
  // then its node goes off the network.
  {
    const int64_t now = parse_rfc3339(now_rfc3339()).value().seconds;
    auto offline = own_offline_rendezvous_record(state(1), ben, device_name(), *ben.identity_record_key,
                                                 RendezvousClock{now, now});
    ASSERT_TRUE(offline) << offline.error();
    auto json = serialize_rendezvous_record(*offline);
    ASSERT_TRUE(json);
    auto published = w.run(service(1).publish_own_dht_record(std::vector<uint8_t>(json->begin(), json->end()),
                                                             ben.rendezvous_record_key, ben.rendezvous_owner_keypair));
    ASSERT_TRUE(published) << published.error();
    ASSERT_TRUE(w.cores().detach(*w.device(1).core));
  }

  // Oldest first: a message too large for one app message, one whose
  // history row is gone, and the one Ben should get.
  const std::string big = send(std::string(30000, 'x'));
  const std::string ghost = send("deleted before it went out");
  sql(0, "DELETE FROM secure_messages WHERE wire_id=?", {ghost});
  const std::string hello = send("hello Ben");

  // The first hand-offs, while Ben is away, fail.
  EXPECT_EQ(cycle(), "");
  EXPECT_EQ(row(ghost), "1|0|" + kMissingMessage + "|0|0");
  for (const std::string& wire : {big, hello}) {
    const std::string r = row(wire);
    EXPECT_EQ(r.rfind("1|0|", 0), 0u) << r;
    EXPECT_EQ(r.find(kTooLarge), std::string::npos) << r;
  }
  receive();
  EXPECT_TRUE(copies.empty());

  // Ben's device is back with a route and publishes it.
  ASSERT_TRUE(w.cores().attach(*w.device(1).core));
  w.introduce_device(1);
  ASSERT_TRUE(w.cores().run_until([&] { return service(1).current_route_blob().has_value(); }, 120'000, 500))
      << w.readiness_text();
  state(1).publication_marker.set(std::nullopt);
  auto republished = w.run(publish_identity_directory(service(1).current_route_blob(), w.device(1).state, service(1)));
  ASSERT_TRUE(republished) << republished.error();

  // Each later cycle hands the message over (an app message may be lost on
  // the way), until Ben has been handed it twice; the other two rows keep
  // their reasons.
  int cycles = 1;
  while (cycles < 7 && copies[hello] < 2) {
    EXPECT_EQ(cycle(), "");
    ++cycles;
    EXPECT_EQ(row(hello), std::to_string(cycles) + "|1|NULL|0|0");
    EXPECT_EQ(row(big), std::to_string(cycles) + "|0|" + kTooLarge + "|0|0");
    EXPECT_EQ(row(ghost), std::to_string(cycles) + "|0|" + kMissingMessage + "|0|0");
    w.cores().run_until([&] { return !receive() || copies[hello] >= 2; }, 10'000);
  }
  ASSERT_GE(copies[hello], 2);
  EXPECT_EQ(copies.size(), 1u);
  auto ben_db = open_local_database(state(1).database_path);
  ASSERT_TRUE(ben_db);
  EXPECT_EQ(table_rows::count(**ben_db,
                              "SELECT COUNT(*) FROM secure_messages WHERE account_user_id=? AND wire_id=? AND "
                              "is_self=0 AND target_id=?",
                              {ben.user_id, hello, ann.user_id}),
            1);
  EXPECT_EQ(table_rows::count(**ben_db, "SELECT COUNT(*) FROM secure_messages", {}), 1);

  // The rows behind: given up at the eighth attempt, then never taken.
  while (cycles < 8) {
    EXPECT_EQ(cycle(), "");
    ++cycles;
  }
  EXPECT_EQ(row(ghost), "8|0|" + kMissingMessage + "|1|0");
  EXPECT_EQ(row(big), "8|0|" + kTooLarge + "|1|0");
  EXPECT_EQ(row(hello), "8|1|NULL|1|0");
  EXPECT_EQ(state(0).failed_deliveries.load(), 3u);
  EXPECT_EQ(state(0).retries.load(), 21u);

  // Ben's acknowledgement of the big message comes after it failed: it is
  // delivered, and the queue leaves it alone.
  ASSERT_TRUE(save_delivery_ack(state(0), ann, big, ben.user_id));
  EXPECT_EQ(row(big), "8|1|NULL|0|1");
  const uint64_t sent = service(0).network_metrics_snapshot().tx_app_messages;
  EXPECT_EQ(cycle(), "");
  EXPECT_EQ(row(big), "8|1|NULL|0|1");
  EXPECT_EQ(service(0).network_metrics_snapshot().tx_app_messages, sent);

  // However many copies reached Ben meanwhile, he holds one message.
  w.cores().run_for(5'000);
  EXPECT_TRUE(receive());
  EXPECT_EQ(table_rows::count(**ben_db, "SELECT COUNT(*) FROM secure_messages", {}), 1);
}

}  // namespace
}  // namespace messenger::retry_queue_devices_testing
