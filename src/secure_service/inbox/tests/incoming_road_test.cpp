// The receive road's follow-ups: each dispatcher outcome's follow-ups in
// their order (a table of outcomes, the shell's port and the watch
// recording what is asked and what starts), nothing started while the slot
// is empty, and nothing after a message the messenger's dispatcher drops.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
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

// What the road was asked for, in order: "nudge dm 7 row", "start
// attention", "attention dm 7", "start away_reply", ...
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
};

// The shell's part, recorded.
class RecordingShell final : public IncomingShellPort {
 public:
  explicit RecordingShell(std::shared_ptr<Recorder> seen) : seen_(std::move(seen)) {}
  void request_chat_attention(std::string_view kind, int64_t id) override {
    seen_->add("attention " + std::string(kind) + " " + std::to_string(id));
  }
  void nudge_conversation_windows(std::string_view kind, int64_t id, bool new_row) override {
    seen_->add("nudge " + std::string(kind) + " " + std::to_string(id) + (new_row ? " row" : ""));
  }

 private:
  std::shared_ptr<Recorder> seen_;
};

// Records each follow-up as it starts; each task is dropped unrun, and
// nothing runs in its place.
class RecordingWatch final : public IncomingFollowUpWatch {
 public:
  explicit RecordingWatch(std::shared_ptr<Recorder> seen) : seen_(std::move(seen)) {}
  void starting(std::string_view name) override { seen_->add("start " + std::string(name)); }
  lumerk::Awaitable<void> task(std::string_view, lumerk::Awaitable<void>) override { return nothing(); }

 private:
  std::shared_ptr<Recorder> seen_;
};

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
       {"nudge dm 7 row", "start attention", "attention dm 7", "start away_reply", "start delivery_ack"}},
      {"chat without a new row", chat(false, std::nullopt), true, {"nudge dm 7", "start delivery_ack"}},
      {"group chat",
       group,
       true,
       {"nudge group 12 row", "start attention", "attention group 12", "start delivery_ack"}},
      {"proof challenge", challenged, true, {"start proof_response"}},
      {"leave request", GroupLeaveRequested{12, 40}, true, {"start group_leave"}},
      {"refused message", IncomingDone{}, true, {}},
      {"typing, acknowledgement or deletion", IncomingDone{"group", 12}, false, {"nudge group 12"}},
      {"contact request or answer", IncomingDone{"dm", 7, true}, false, {"nudge dm 7 row"}},
      {"chat before the slot is filled",
       chat(true, "brb"),
       false,
       {"nudge dm 7 row", "start attention", "attention dm 7"}},
      {"leave before the slot is filled", GroupLeaveRequested{12, 40}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = std::make_shared<Recorder>();
    NetworkServiceSlot slot = make_network_service_slot();
    if (c.slot_filled) slot->set(make_network_service(nullptr, nullptr, nullptr));
    boost::asio::io_context runtime;
    start_incoming_follow_ups(IncomingRoad{nullptr, slot, std::make_shared<RecordingShell>(seen),
                                           runtime.get_executor(), std::make_shared<RecordingWatch>(seen)},
                              c.outcome);
    runtime.run();
    EXPECT_EQ(seen->lines, c.expected);
  }
}

// Without the shell's part a delivered message still starts its tasks,
// and asks nobody for attention.
TEST(IncomingFollowUps, WithoutAShellOnlyTheTasksStart) {
  auto seen = std::make_shared<Recorder>();
  NetworkServiceSlot slot = make_network_service_slot();
  slot->set(make_network_service(nullptr, nullptr, nullptr));
  boost::asio::io_context runtime;
  start_incoming_follow_ups(
      IncomingRoad{nullptr, slot, nullptr, runtime.get_executor(), std::make_shared<RecordingWatch>(seen)},
      chat(true, "brb"));
  runtime.run();
  EXPECT_EQ(seen->lines, (std::vector<std::string>{"start away_reply", "start delivery_ack"}));
}

// The messenger's dispatcher drops a payload while no identity is signed
// in: nothing follows.
TEST(IncomingFollowUps, ADroppedMessageStartsNothing) {
  lumerk::testing::TempDir dir;
  auto state = init_local_schema((dir.path() / "secure-history.sqlite3").string());
  ASSERT_TRUE(state) << state.error();
  auto seen = std::make_shared<Recorder>();
  NetworkServiceSlot slot = make_network_service_slot();
  slot->set(make_network_service(nullptr, nullptr, nullptr));
  boost::asio::thread_pool pool(1);
  boost::asio::io_context runtime;
  auto callback =
      incoming_message_callback(IncomingRoad{*state, slot, std::make_shared<RecordingShell>(seen),
                                             runtime.get_executor(), std::make_shared<RecordingWatch>(seen)},
                                IncomingQueue::make(pool.get_executor()));
  (*callback)(Bytes{9});
  pool.join();
  runtime.run();
  EXPECT_TRUE(seen->lines.empty());
}

}  // namespace
}  // namespace messenger
