// The receive road's follow-ups: each dispatcher outcome's follow-ups in
// their order (a table of outcomes, the spawn hook recording what starts),
// nothing started while the slot is empty, and nothing after a message the
// messenger's dispatcher drops.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_tools/testing/test_support.h"
#include "src/secure_service/inbox/incoming_road.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {
namespace {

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
      {"chat with notify and away",
       chat(true, "brb"),
       true,
       {"dispatch 3", "nudge dm 7 row", "attention dm 7", "away_reply brb 7", "spawn away_reply", "delivery_ack w-1",
        "spawn delivery_ack"}},
      {"chat without a new row",
       chat(false, std::nullopt),
       true,
       {"dispatch 3", "nudge dm 7", "delivery_ack w-1", "spawn delivery_ack"}},
      {"group chat",
       group,
       true,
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
    if (c.slot_filled) slot->set(make_network_service(nullptr, nullptr, nullptr));
    boost::asio::thread_pool pool(1);
    auto callback = incoming_message_callback(recording_handlers(seen, c.outcome), nullptr, slot,
                                              IncomingQueue::make(pool.get_executor()));
    (*callback)(Bytes{1, 2, 3});
    pool.join();
    EXPECT_EQ(seen->lines, c.expected);
  }
}

// The messenger's dispatcher drops a payload while no identity is signed
// in: nothing follows.
TEST(IncomingFollowUps, ADroppedMessageStartsNothing) {
  lumerk::testing::TempDir dir;
  auto state = init_local_schema((dir.path() / "secure-history.sqlite3").string());
  ASSERT_TRUE(state) << state.error();
  IncomingHandlers h = recording_handlers(std::make_shared<Recorder>(), chat(true, "brb"));
  h.dispatch = &dispatch_incoming;
  auto seen = std::make_shared<Recorder>();
  h.spawn = [seen](std::string_view name, lumerk::Awaitable<void>) { seen->add(std::string(name)); };
  h.attention = [seen](std::string_view, int64_t) { seen->add("attention"); };
  NetworkServiceSlot slot = make_network_service_slot();
  slot->set(make_network_service(nullptr, nullptr, nullptr));
  boost::asio::thread_pool pool(1);
  (*incoming_message_callback(h, *state, slot, IncomingQueue::make(pool.get_executor())))(Bytes{9});
  pool.join();
  EXPECT_TRUE(seen->lines.empty());
}

}  // namespace
}  // namespace messenger
