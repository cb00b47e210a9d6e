// Two devices on the simulated network: Ann builds chat events for Ben,
// seals them for his identity, finds his device's route through his
// published identity directory and sends them; each app message that
// reaches Ben's node goes through his incoming dispatcher.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "credential_store/testing/private_secret_service.h"
#include "src/lumerk_service/testing/device_world.h"
#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/chat_events/chat_events.h"
#include "src/secure_service/contacts/tests/contacts_test_support.h"
#include "src/secure_service/delivery/peer_delivery.h"
#include "src/secure_service/directory/identity_publication.h"
#include "src/secure_service/directory/peer_lookup.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/formats/wire_sealing.h"
#include "src/secure_service/history/local_history.h"
#include "src/secure_service/history/tests/page_json.h"
#include "src/secure_service/inbox/incoming_dispatcher.h"
#include "src/secure_service/testing/table_rows.h"
#include "src/secure_service/trust/peer_security.h"

namespace messenger::incoming_dispatch_sim_tests {
namespace {

using lumerk::testing::PrivateSecretService;
using testing::DeviceWorld;
using testing::DeviceWorldOptions;
using Bytes = std::vector<uint8_t>;

int64_t count_rows(MessengerServiceState& state, const std::string& sql, const SqlValues& values) {
  return table_rows::count(state, sql, values);
}

TEST(IncomingDispatchOnSim, AnnsMessageTypingAndDeleteReachBensHistory) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  DeviceWorld w(DeviceWorldOptions{61, 2, 6});
  ASSERT_TRUE(w.start_public_cores());
  for (std::size_t i = 0; i < 2; ++i) ASSERT_TRUE(w.start_device(i));
  std::vector<std::optional<Bytes>> blobs;
  for (std::size_t i = 0; i < 2; ++i) {
    blobs.push_back(w.wait_for_route(i));
    ASSERT_TRUE(blobs.back()) << "no route:" << w.readiness_text();
  }
  MessengerServiceState& ann_state = *w.device(0).state;
  MessengerServiceState& ben_state = *w.device(1).state;
  ASSERT_TRUE(sign_up_local_identity(ann_state, "Ann"));
  ASSERT_TRUE(sign_up_local_identity(ben_state, "Ben"));
  const SecureContext ann = *ann_state.context.get();
  ASSERT_TRUE(w.run(publish_identity_directory(blobs[1], w.device(1).state, w.device(1).service)));
  const SecureContext ben = *ben_state.context.get();
  ASSERT_TRUE(ben.identity_record_key);
  const std::string ann_key = encode_base64(ann.identity_keypair->public_key);
  const std::string ben_key = encode_base64(ben.identity_keypair->public_key);

  // Ann knows where Ben's directory is; Ben has Ann pinned as a buddy.
  {
    auto db = open_local_database(ann_state.database_path);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(execute_cached(**db,
                               "INSERT INTO secure_peer_identity_records(account_user_id,peer_user_id,record_key,"
                               "updated_at) VALUES(?,?,?,?)",
                               {ann.user_id, ben.user_id, *ben.identity_record_key, now_rfc3339()}));
  }
  ASSERT_TRUE(pin_peer_key(ben_state, ann.user_id, "Ann", ann_key));
  {
    auto db = open_local_database(ben_state.database_path);
    ASSERT_TRUE(db) << db.error();
    trust_testing::insert_buddy(**db, ben.user_id, ann.user_id, "Ann", ann_key);
  }

  auto routes = w.run(lookup_peer_rendezvous(w.device(0).state, w.device(0).service, ben.user_id, ben_key));
  ASSERT_TRUE(routes) << routes.error();
  ASSERT_EQ(routes->routes.size(), 1u);

  // Seals the event for Ben, sends it over his route and hands what his
  // node received to his dispatcher.
  const auto send = [&](const SecureEvent& event) -> IncomingOutcome {
    auto envelope = encode_wire_envelope(ann, ben.identity_keypair->public_key, event);
    EXPECT_TRUE(envelope) << envelope.error();
    if (!envelope) return IncomingDone{};
    const Bytes bytes(envelope->begin(), envelope->end());
    auto sent = w.run(deliver_to_peer(routes->routes, bytes, w.device(0).service));
    EXPECT_TRUE(sent) << sent.error();
    const auto arrived = [&] {
      for (const Bytes& m : w.device(1).seen->incoming_copies())
        if (m == bytes) return true;
      return false;
    };
    EXPECT_TRUE(w.cores().run_until(arrived, 60'000));
    if (!arrived()) return IncomingDone{};
    return dispatch_incoming_app_message(ben_state, bytes);
  };

  const SecureEvent message = new_message_event(ann, "dm", ben.user_id, "hello Ben", std::nullopt);
  IncomingDelivered delivered{"dm", message.wire_id, std::nullopt, std::nullopt, ann.user_id, ann.user_id, true};
  EXPECT_EQ(send(message), IncomingOutcome(delivered));
  const std::string stored =
      "SELECT COUNT(*) FROM secure_messages WHERE account_user_id=? AND wire_id=? AND sender_user_id=? AND is_self=0";
  EXPECT_EQ(count_rows(ben_state, stored, {ben.user_id, message.wire_id, ann.user_id}), 1);
  auto page = conversation_history_page(ben_state, "dm", ann.user_id, 0);
  ASSERT_TRUE(page) << page.error();
  nlohmann::json listed = messenger::testing::page_json(*page);
  ASSERT_EQ(listed["messages"].size(), 1u);
  EXPECT_EQ(listed["messages"][0]["body"], "hello Ben");

  EXPECT_EQ(send(new_typing_event(ann, "dm", ben.user_id, true)).index(), 0u);
  EXPECT_EQ(active_typing_users(ben_state.typing, "dm", ann.user_id), std::vector<std::string>{"Ann"});

  EXPECT_EQ(send(new_delete_event(ann, "dm", ben.user_id, message.wire_id)).index(), 0u);
  EXPECT_EQ(count_rows(ben_state, stored, {ben.user_id, message.wire_id, ann.user_id}), 0);
  EXPECT_EQ(count_rows(ben_state, "SELECT COUNT(*) FROM secure_quarantine", {}), 0);
  EXPECT_EQ(ben_state.authenticated_decrypts.load(), 3u);
  EXPECT_EQ(ben_state.decrypt_failures.load(), 0u);
}

}  // namespace
}  // namespace messenger::incoming_dispatch_sim_tests
