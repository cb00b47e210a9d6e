// The network callbacks: the incoming message's follow-ups in their order
// (a table of dispatcher outcomes, the spawn hook recording what starts),
// nothing started while the slot is empty, and a new route published only
// once the slot holds the service (read back by another device on the
// simulated network).
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "credential_store/testing/private_secret_service.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/testing/test_support.h"
#include "src/lib/setup/network_callbacks.h"
#include "src/lumerk_service/testing/device_world.h"
#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/formats/rendezvous_record.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"

namespace tarnwick_app {
namespace {

using lumerk::testing::PrivateSecretService;
using messenger::MessengerServiceState;
using messenger::NetworkService;
using Bytes = std::vector<uint8_t>;

lumerk::Awaitable<void> nothing() { co_return; }

// What the handlers were asked for, in order: "attention dm 7",
// "spawn away_reply", ...; each task maker's own line comes before its
// spawn's.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
};

IncomingHandlers recording_handlers(const std::shared_ptr<Recorder>& seen, IncomingOutcome outcome) {
  IncomingHandlers h;
  h.dispatch = [seen, outcome](std::shared_ptr<MessengerServiceState>, Bytes message) {
    seen->add("dispatch " + std::to_string(message.size()));
    return outcome;
  };
  h.group_leave = [seen](auto, NetworkService, int64_t group, int64_t member) {
    seen->add("group_leave " + std::to_string(group) + " " + std::to_string(member));
    return nothing();
  };
  h.proof_response = [seen](auto, NetworkService, ProofChallenge challenge) {
    seen->add("proof_response " + challenge.wire_id);
    return nothing();
  };
  h.away_reply = [seen](auto, NetworkService, std::string text, int64_t peer) {
    seen->add("away_reply " + text + " " + std::to_string(peer));
    return nothing();
  };
  h.delivery_ack = [seen](auto, NetworkService, IncomingDelivered d) {
    seen->add("delivery_ack " + d.wire_id);
    return nothing();
  };
  h.attention = [seen](std::string_view kind, int64_t id) {
    seen->add("attention " + std::string(kind) + " " + std::to_string(id));
  };
  h.nudge = [seen](std::string_view kind, int64_t id, bool new_row) {
    seen->add("nudge " + std::string(kind) + " " + std::to_string(id) + (new_row ? " row" : ""));
  };
  h.spawn = [seen](std::string_view name, lumerk::Awaitable<void>) { seen->add("spawn " + std::string(name)); };
  return h;
}

IncomingDelivered chat(bool new_row, std::optional<std::string> away) {
  IncomingDelivered d;
  d.conversation_type = "dm";
  d.wire_id = "w-1";
  d.away_reply = std::move(away);
  d.conversation_id = 7;
  d.sender_user_id = 7;
  d.new_row = new_row;
  return d;
}

TEST(IncomingFollowUps, StartInTheirOrderAndOnlyWithAService) {
  IncomingDelivered challenged = chat(true, "brb");
  challenged.wire_id = "";
  challenged.proof_challenge = ProofChallenge{"p-9", "challenge", "key", Bytes{1, 2}, "aa", "bb", 7};
  IncomingDelivered group = chat(true, std::nullopt);
  group.conversation_type = "group";
  group.conversation_id = 12;
  struct Case {
    const char* name;
    IncomingOutcome outcome;
    bool slot_filled;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"chat with notify and away", chat(true, "brb"), true,
       {"dispatch 3", "nudge dm 7 row", "attention dm 7", "away_reply brb 7", "spawn away_reply",
        "delivery_ack w-1", "spawn delivery_ack"}},
      {"chat without a new row", chat(false, std::nullopt), true,
       {"dispatch 3", "nudge dm 7", "delivery_ack w-1", "spawn delivery_ack"}},
      {"group chat", group, true,
       {"dispatch 3", "nudge group 12 row", "attention group 12", "delivery_ack w-1", "spawn delivery_ack"}},
      {"proof challenge", challenged, true, {"dispatch 3", "proof_response p-9", "spawn proof_response"}},
      {"leave request", GroupLeaveRequested{12, 40}, true, {"dispatch 3", "group_leave 12 40", "spawn group_leave"}},
      {"refused message", IncomingDone{}, true, {"dispatch 3"}},
      {"typing, acknowledgement or deletion", IncomingDone{"group", 12}, false, {"dispatch 3", "nudge group 12"}},
      {"contact request or answer", IncomingDone{"dm", 7, true}, false, {"dispatch 3", "nudge dm 7 row"}},
      {"chat before the slot is filled", chat(true, "brb"), false, {"dispatch 3", "nudge dm 7 row", "attention dm 7"}},
      {"leave before the slot is filled", GroupLeaveRequested{12, 40}, false, {"dispatch 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = std::make_shared<Recorder>();
    NetworkServiceSlot slot = make_network_service_slot();
    if (c.slot_filled) slot->set(messenger::make_network_service(nullptr, nullptr, nullptr));
    boost::asio::thread_pool pool(1);
    auto callback = incoming_message_callback(recording_handlers(seen, c.outcome), nullptr, slot,
                                              messenger::IncomingQueue::make(pool.get_executor()));
    (*callback)(Bytes{1, 2, 3});
    pool.join();
    EXPECT_EQ(seen->lines, c.expected);
  }
}

// The messenger's dispatcher drops a payload while no identity is signed
// in: nothing follows.
TEST(IncomingFollowUps, ADroppedMessageStartsNothing) {
  lumerk::testing::TempDir dir;
  auto state = messenger::init_local_schema((dir.path() / "secure-history.sqlite3").string());
  ASSERT_TRUE(state) << state.error();
  IncomingHandlers h = recording_handlers(std::make_shared<Recorder>(), chat(true, "brb"));
  h.dispatch = &dispatch_incoming;
  auto seen = std::make_shared<Recorder>();
  h.spawn = [seen](std::string_view name, lumerk::Awaitable<void>) { seen->add(std::string(name)); };
  h.attention = [seen](std::string_view, int64_t) { seen->add("attention"); };
  NetworkServiceSlot slot = make_network_service_slot();
  slot->set(messenger::make_network_service(nullptr, nullptr, nullptr));
  boost::asio::thread_pool pool(1);
  (*incoming_message_callback(h, *state, slot, messenger::IncomingQueue::make(pool.get_executor())))(Bytes{9});
  pool.join();
  EXPECT_TRUE(seen->lines.empty());
}

TEST(RouteRegistrationOnSim, PublishesOnlyOnceTheSlotHoldsTheService) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  messenger::testing::DeviceWorld w(messenger::testing::DeviceWorldOptions{44, 2, 6});
  ASSERT_TRUE(w.start_public_cores());
  for (std::size_t i = 0; i < w.device_count(); ++i) ASSERT_TRUE(w.start_device(i));
  for (std::size_t i = 0; i < w.device_count(); ++i) ASSERT_TRUE(w.wait_for_route(i)) << i << w.readiness_text();
  messenger::testing::Device& d = w.device(0);
  ASSERT_TRUE(messenger::sign_up_local_identity(*d.state, "Router"));

  struct Spawned {
    std::mutex mutex;
    int started = 0;
    int finished = 0;
  };
  auto spawned = std::make_shared<Spawned>();
  auto counted = [](std::shared_ptr<Spawned> s, lumerk::Awaitable<void> task) -> lumerk::Awaitable<void> {
    co_await std::move(task);
    std::lock_guard lock(s->mutex);
    ++s->finished;
  };
  auto runtime = w.cores().runtime().executor();
  auto spawn = [spawned, counted, runtime](std::string_view name, lumerk::Awaitable<void> task) {
    {
      std::lock_guard lock(spawned->mutex);
      ++spawned->started;
    }
    lumerk::spawn_unjoined_on(runtime, name, counted(spawned, std::move(task)));
  };
  auto finished = [&] {
    std::lock_guard lock(spawned->mutex);
    return spawned->finished;
  };

  NetworkServiceSlot slot = make_network_service_slot();
  auto callback = route_registration_callback(d.state, slot, spawn);
  const uint64_t writes_before = d.service.network_metrics_snapshot().dht_writes;
  (*callback)(d.service.current_route_blob().value());
  w.cores().run_until([] { return false; }, 2'000, 100);
  EXPECT_EQ(spawned->started, 0);
  EXPECT_EQ(d.service.network_metrics_snapshot().dht_writes, writes_before);
  ASSERT_TRUE(d.state->context.get());
  EXPECT_FALSE(d.state->context.get()->rendezvous_record_key);

  slot->set(d.service);
  (*callback)(d.service.current_route_blob().value());
  ASSERT_TRUE(w.cores().run_until([&] { return finished() == 1; }, 60'000, 100));
  const auto context = d.state->context.get();
  ASSERT_TRUE(context && context->rendezvous_record_key);
  auto read = w.run(w.device(1).service.read_dht_record_value(*context->rendezvous_record_key));
  ASSERT_TRUE(read) << read.error();
  const messenger::RendezvousRecord record = messenger::parse_rendezvous_record(read->data).value();
  EXPECT_EQ(record.device_id, context->device_id);
  EXPECT_EQ(record.status, "online");
  EXPECT_FALSE(record.route_blob.empty());
}

}  // namespace
}  // namespace tarnwick_app
