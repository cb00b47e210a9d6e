// The program's incoming callback between two buddies' devices on the
// simulated network (six public cores; Ann on device 0, Ben on device 1):
// each device's received app messages go through incoming_message_callback
// with the handlers the program installs (program_incoming_handlers), its
// follow-up hook recording what starts, in order. Real messages: a chat
// message to Ben while he is away (attention, away reply, acknowledgement),
// a transport proof (the proof response only), a refused message (nothing)
// and a member's leave request at the group's owner (the leave task only).
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "credential_store/testing/private_secret_service.h"
#include "lumerk_tools/spawn.h"
#include "src/lib/setup/network_callbacks.h"
#include "src/lumerk_service/testing/device_world.h"
#include "src/lumerk_service/testing/incoming_forwarder.h"
#include "src/secure_service/accounts/database/history_database.h"
#include "src/secure_service/accounts/database/queries.h"
#include "src/secure_service/accounts/presence/presence.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/contacts/tests/users_on_sim.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/formats/wire_sealing.h"
#include "src/secure_service/messaging/chat_events.h"
#include "src/secure_service/messaging/local_history.h"
#include "src/secure_service/messaging/retry_queue.h"
#include "src/secure_service/messaging/secure_proof.h"

namespace tarnwick_app::incoming_follow_ups_testing {
namespace {

using messenger::MessengerServiceState;
using messenger::NetworkService;
using messenger::SecureContext;
using messenger::SecureEvent;
using messenger::testing::DeviceWorld;
using messenger::testing::DeviceWorldOptions;
using messenger::testing::IncomingForwarder;
using Bytes = std::vector<uint8_t>;

constexpr int64_t kGroup = 5150;

// What one device's callback started, in order, and how many of its tasks
// have ended.
struct FollowUps {
  std::mutex mutex;
  std::vector<std::string> started;
  int running = 0;
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(started, {});
  }
  bool idle() {
    std::lock_guard lock(mutex);
    return running == 0;
  }
};

lumerk::Awaitable<void> counted(std::shared_ptr<FollowUps> seen, lumerk::Awaitable<void> task) {
  co_await std::move(task);
  std::lock_guard lock(seen->mutex);
  --seen->running;
}

class IncomingFollowUpsOnSim : public ::testing::Test {
 protected:
  void start() {
    messenger::trust_testing::start_users(w, blobs, {"Ann", "Ben"});
    if (HasFatalFailure()) return;
    messenger::trust_testing::befriend(w, 0, 1);
    messenger::trust_testing::befriend(w, 1, 0);
    if (HasFatalFailure()) return;
    for (std::size_t i = 0; i < 2; ++i) {
      contexts.push_back(state(i).context.get().value());
      auto connection = messenger::open_local_database(state(i).database_path);
      ASSERT_TRUE(connection) << connection.error();
      dbs[i] = std::move(*connection);
    }
    for (std::size_t i = 0; i < 2; ++i) {
      auto seen = std::make_shared<FollowUps>();
      IncomingHandlers handlers =
          program_incoming_handlers(w.cores().runtime().executor(), [](std::string_view, int64_t) {});
      handlers.on_follow_up = [seen](std::string_view name) {
        std::lock_guard lock(seen->mutex);
        seen->started.emplace_back(name);
      };
      handlers.spawn = [seen, spawn = handlers.spawn](std::string_view name, lumerk::Awaitable<void> task) {
        {
          std::lock_guard lock(seen->mutex);
          ++seen->running;
        }
        spawn(name, counted(seen, std::move(task)));
      };
      NetworkServiceSlot slot = make_network_service_slot();
      slot->set(service(i));
      messenger::IncomingMessageCallback callback =
          incoming_message_callback(std::move(handlers), w.device(i).state, slot);
      follow_ups.push_back(seen);
      forwarders.push_back(
          std::make_unique<IncomingForwarder>(w, i, [callback](Bytes message) { (*callback)(std::move(message)); }));
    }
  }

  MessengerServiceState& state(std::size_t i) { return *w.device(i).state; }
  NetworkService& service(std::size_t i) { return w.device(i).service; }
  int64_t user(std::size_t i) { return contexts.at(i).user_id; }
  int64_t count(std::size_t i, const std::string& sql, const messenger::SqlValues& values = {}) {
    auto n = messenger::queries::query_integer(*dbs[i], sql, values);
    return n ? *n : -1;
  }
  void exec(std::size_t i, const std::string& sql, const messenger::SqlValues& values) {
    auto done = messenger::execute_cached(*dbs[i], sql, values);
    ASSERT_TRUE(done) << done.error().to_string() << " in " << sql;
  }

  // Sends `event` sealed from device `from`'s identity to device `to`.
  void send(std::size_t from, std::size_t to, const SecureEvent& event) {
    auto sealed = messenger::encode_wire_envelope(contexts[from], contexts[to].identity_keypair->public_key, event);
    ASSERT_TRUE(sealed) << sealed.error();
    auto sent = w.run(service(from).send_app_message(*blobs[to], Bytes(sealed->begin(), sealed->end())));
    ASSERT_TRUE(sent) << sent.error();
  }
  // Until device `i` has handed on `n` more messages than `from` and its
  // follow-up tasks have ended.
  bool settled(std::size_t i, std::size_t from, std::size_t n) {
    return w.cores().run_until([&] { return forwarders[i]->forwarded() >= from + n && follow_ups[i]->idle(); },
                               60'000);
  }

  DeviceWorld w{DeviceWorldOptions{71, 2, 6}};
  std::vector<std::optional<Bytes>> blobs;
  std::vector<SecureContext> contexts;
  std::unique_ptr<messenger::Connection> dbs[2];
  std::vector<std::shared_ptr<FollowUps>> follow_ups;
  // Last: gone before the world.
  std::vector<std::unique_ptr<IncomingForwarder>> forwarders;
};

TEST_F(IncomingFollowUpsOnSim, RealMessagesStartTheirFollowUpsInTheCallbacksOrder) {
  lumerk::testing::PrivateSecretService keyring(lumerk::testing::PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start();
  if (HasFatalFailure()) return;
  using Lines = std::vector<std::string>;

  // A chat message from Ann, handed over by her retry queue, while Ben is
  // away: attention, then the away reply, then the acknowledgement. Ann's
  // device stores the reply (attention, acknowledgement) and takes the
  // acknowledgement, which marks her message delivered.
  ASSERT_TRUE(messenger::update_presence_status(state(1), "away", "brb"));
  const SecureEvent chat = messenger::new_message_event(contexts[0], "dm", user(1), "hello Ben", std::nullopt);
  ASSERT_TRUE(messenger::store_local_message(state(0), contexts[0], chat, user(1), true));
  ASSERT_TRUE(messenger::init_delivery_tracking(state(0), contexts[0], chat.wire_id, user(1)));
  exec(0, "UPDATE secure_delivery_receipts SET next_attempt_at=NULL", {});
  std::size_t at_ben = forwarders[1]->forwarded(), at_ann = forwarders[0]->forwarded();
  w.run(messenger::run_retry_cycle(w.device(0).state, service(0)));
  ASSERT_TRUE(settled(1, at_ben, 1));
  EXPECT_EQ(follow_ups[1]->take(), (Lines{"attention", "away_reply", "delivery_ack"}));
  ASSERT_TRUE(settled(0, at_ann, 2));
  EXPECT_EQ(follow_ups[0]->take(), (Lines{"attention", "delivery_ack"}));
  EXPECT_EQ(count(0, "SELECT COUNT(*) FROM secure_delivery_receipts WHERE wire_id=? AND delivered_at IS NOT NULL",
                  {chat.wire_id}),
            1);
  EXPECT_EQ(count(0, "SELECT COUNT(*) FROM secure_messages WHERE is_self=0"), 1);
  // Ben's device takes the acknowledgement of his reply: nothing follows.
  ASSERT_TRUE(settled(1, at_ben, 2));
  EXPECT_EQ(follow_ups[1]->take(), Lines{});
  ASSERT_TRUE(messenger::update_presence_status(state(1), "online", ""));

  // Ann's transport proof: Ben's device starts the proof response only;
  // Ann's takes the answer into the waiting proof, which passes.
  at_ben = forwarders[1]->forwarded();
  at_ann = forwarders[0]->forwarded();
  auto proved = w.run(messenger::desktop_run_secure_proof(w.device(0).state, service(0), user(1)));
  ASSERT_TRUE(proved) << proved.error();
  EXPECT_EQ(nlohmann::json::parse(*proved)["ok"], true) << *proved;
  ASSERT_TRUE(settled(1, at_ben, 1));
  EXPECT_EQ(follow_ups[1]->take(), Lines{"proof_response"});
  ASSERT_TRUE(settled(0, at_ann, 1));
  EXPECT_EQ(follow_ups[0]->take(), Lines{});

  // A message Ben's device refuses (addressed to another account): filed,
  // and nothing follows.
  at_ben = forwarders[1]->forwarded();
  const int64_t filed = count(1, "SELECT COUNT(*) FROM secure_quarantine");
  send(0, 1, messenger::new_message_event(contexts[0], "dm", user(1) + 1, "not for you", std::nullopt));
  ASSERT_TRUE(settled(1, at_ben, 1));
  EXPECT_EQ(follow_ups[1]->take(), Lines{});
  EXPECT_EQ(count(1, "SELECT COUNT(*) FROM secure_quarantine"), filed + 1);

  // Ben asks to leave Ann's group: at her device, the owner's, the leave
  // task only (no acknowledgement), which marks him inactive.
  const std::string old(messenger::trust_testing::kOld);
  exec(0, "INSERT INTO local_groups VALUES(?,?,'Band',?,'owner','',1,0,0,0,?,?,NULL)",
       {user(0), kGroup, user(0), old, old});
  for (std::size_t m = 0; m < 2; ++m)
    exec(0, "INSERT INTO local_group_members VALUES(?,?,?,?,?,?,1,?)",
         {user(0), kGroup, user(m), contexts[m].username,
          messenger::encode_base64(contexts[m].identity_keypair->public_key), std::string(m == 0 ? "owner" : "member"),
          old});
  at_ann = forwarders[0]->forwarded();
  send(1, 0, messenger::new_group_event(contexts[1], "group_leave_request", kGroup, ""));
  ASSERT_TRUE(settled(0, at_ann, 1));
  EXPECT_EQ(follow_ups[0]->take(), Lines{"group_leave"});
  EXPECT_EQ(count(0, "SELECT active FROM local_group_members WHERE group_id=? AND peer_user_id=?", {kGroup, user(1)}),
            0);
}

}  // namespace
}  // namespace tarnwick_app::incoming_follow_ups_testing
