// The delivery retry queue on a real history file with the wall clock held
// still: the recording of attempts (back-off, giving up, counters, the
// error cut, rows left alone, an acknowledgement between read and update),
// the rebuilt event, which rows a cycle takes, the busy flag, a recording
// that fails mid-cycle, and the loop's pace on the runtime's timers. The
// rows of these cycles have no message in the history, so each attempt is
// recorded without reaching the network.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumerk_tools/runtime.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/testing/manual_clock.h"
#include "lumerk_tools/testing/test_support.h"
#include "src/lumerk_service/network_service.h"
#include "src/secure_service/conversations/retry_queue.h"
#include "src/secure_service/delivery/delivery_state.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/history/local_history.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/testing/signed_in_history.h"
#include "src/secure_service/testing/table_rows.h"

namespace messenger::retry_queue_testing {
namespace {

constexpr int64_t kMe = 7;
constexpr int64_t kOther = 8;
constexpr int64_t kBuddy = 42;
// The held wall clock: 2023-11-14T22:13:20Z.
constexpr int64_t kStartSeconds = 1'700'000'000;
const std::string kNoRow = "Could not load pending encrypted message: query returned no rows";

std::string at(int64_t offset) { return format_rfc3339_utc(kStartSeconds + offset); }

crypto::Key filled(uint8_t byte) {
  crypto::Key k{};
  k.fill(byte);
  return k;
}

class RetryQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.username = "Olga";
    context_.user_id = kMe;
    context_.device_id = "device-1";
    context_.storage_key = crypto::SecretKey(filled(9));
    context_.identity_keypair = IdentityKeyPair{crypto::SecretKey(filled(1)), crypto::x25519_public_key(filled(1))};
    ASSERT_TRUE(history_.sign_in(context_));
  }

  void exec(std::string_view sql, const SqlValues& values = {}) {
    auto done = execute_cached(*db_, sql, values);
    ASSERT_TRUE(done) << done.error().to_string() << " in " << sql;
  }

  // A delivery row; `next` none stores null.
  void row(const std::string& wire_id, std::optional<std::string> next, int64_t attempts = 0, int64_t account = kMe,
           int64_t failed = 0, std::optional<std::string> delivered_at = std::nullopt) {
    exec("INSERT INTO secure_delivery_receipts(account_user_id,wire_id,recipient_user_id,attempt_count,"
         "next_attempt_at,failed,delivered_at) VALUES(?,?,?,?,?,?,?)",
         {account, wire_id, kBuddy, attempts, next ? SqlValue(*next) : SqlValue(Null{}), failed,
          delivered_at ? SqlValue(*delivered_at) : SqlValue(Null{})});
  }

  // "count|next|failed|handoff|error|delivered" of the row, or "<none>".
  std::string dump(const std::string& wire_id, int64_t account = kMe) {
    return table_rows::text(*db_,
                            "SELECT attempt_count||'|'||quote(next_attempt_at)||'|'||failed||'|'||"
                            "last_handoff_ok||'|'||quote(last_error)||'|'||quote(delivered_at) FROM "
                            "secure_delivery_receipts WHERE account_user_id=? AND wire_id=?",
                            {account, wire_id});
  }
  int64_t attempts(const std::string& wire_id, int64_t account = kMe) {
    return table_rows::count(*db_,
                             "SELECT attempt_count FROM secure_delivery_receipts WHERE account_user_id=? AND wire_id=?",
                             {account, wire_id});
  }

  lumerk::Result<void, std::string> record(const std::string& wire_id, bool ok, std::optional<std::string_view> error) {
    return record_delivery_attempt(*state_, context_, wire_id, kBuddy, ok, error);
  }

  // One cycle; what it wrote to standard error.
  std::string cycle() {
    ::testing::internal::CaptureStderr();
    runtime_.block_on(run_retry_cycle(state_, NetworkService{}));
    return ::testing::internal::GetCapturedStderr();
  }

  SecureEvent own_event(std::string wire_id, std::string type, int64_t target, std::optional<MessageFormat> format) {
    SecureEvent e;
    e.v = 1;
    e.kind = "message";
    e.wire_id = std::move(wire_id);
    e.sender_user_id = kMe;
    e.sender_username = "Olga";
    e.conversation_type = std::move(type);
    e.target_id = target;
    e.created_at = "2026-01-02T03:04:05Z";
    e.body = "hello \u00e9t\u00e9";
    e.format = std::move(format);
    return e;
  }

  lumerk::testing::ScopedManualClock clock_{kStartSeconds * 1'000'000};
  history_testing::SignedInHistory history_;
  // The names the tests use.
  std::shared_ptr<MessengerServiceState>& state_ = history_.state;
  SecureContext context_;
  std::unique_ptr<Connection>& db_ = history_.db;
  lumerk::Runtime runtime_{1, 2};
};

TEST_F(RetryQueue, RecordingFollowsTheBackOffTable) {
  // Attempts already recorded → what the next recording stores.
  const struct {
    int64_t before;
    std::string next;
    std::string failed;
  } table[] = {
      {0, at(3), "0"},  {1, at(6), "0"},  {2, at(12), "0"}, {3, at(25), "0"},
      {4, at(45), "0"}, {5, at(60), "0"}, {6, at(60), "0"}, {7, "NULL", "1"},
  };
  uint64_t retries = 0, failures = 0;
  for (const auto& c : table) {
    const std::string wire = "w" + std::to_string(c.before);
    row(wire, at(-1), c.before);
    ASSERT_TRUE(record(wire, false, "Lumerk delivery failed."));
    const std::string next = c.next == "NULL" ? c.next : "'" + c.next + "'";
    EXPECT_EQ(dump(wire),
              std::to_string(c.before + 1) + "|" + next + "|" + c.failed + "|0|'Lumerk delivery failed.'|NULL")
        << c.before;
    if (c.before > 0) ++retries;
    if (c.before == 7) ++failures;
    EXPECT_EQ(state_->retries.load(), retries) << c.before;
    EXPECT_EQ(state_->failed_deliveries.load(), failures) << c.before;
  }
  EXPECT_EQ(delivery_retry_delay(0), std::nullopt);
  EXPECT_EQ(delivery_retry_delay(8), std::nullopt);

  // A success: the same count and time, the hand-off set, no error left.
  row("ok", at(-1), 2);
  exec("UPDATE secure_delivery_receipts SET last_error='before' WHERE wire_id='ok'");
  ASSERT_TRUE(record("ok", true, std::nullopt));
  EXPECT_EQ(dump("ok"), "3|'" + at(12) + "'|0|1|NULL|NULL");

  // 500 scalars of one, two, three and four bytes: the first 300 kept.
  std::string long_error;
  const char* letters[] = {"a", "\u00e9", "\u20ac", "\U0001F600"};
  for (int k = 0; k < 500; ++k) long_error += letters[k % 4];
  std::string first_300;
  for (int k = 0; k < 300; ++k) first_300 += letters[k % 4];
  row("long", at(-1));
  ASSERT_TRUE(record("long", false, long_error));
  EXPECT_EQ(table_rows::text(*db_, "SELECT last_error FROM secure_delivery_receipts WHERE wire_id='long'", {}),
            first_300);
  EXPECT_EQ(state_->retries.load(), retries + 1);
}

TEST_F(RetryQueue, DeliveredFailedAndMissingRowsAreNotWritten) {
  row("delivered", std::nullopt, 2, kMe, 0, at(-5));
  row("failed", std::nullopt, 8, kMe, 1);
  // A given-up row at 7 attempts (written by hand) is left alone as well.
  row("failed7", std::nullopt, 7, kMe, 1);
  for (const char* wire : {"delivered", "failed", "failed7"}) {
    const std::string before = dump(wire);
    ASSERT_TRUE(record(wire, false, "Lumerk delivery failed.")) << wire;
    ASSERT_TRUE(record(wire, true, std::nullopt)) << wire;
    EXPECT_EQ(dump(wire), before) << wire;
  }
  EXPECT_EQ(state_->retries.load(), 0u);
  EXPECT_EQ(state_->failed_deliveries.load(), 0u);

  // Another identity's row is not this one's.
  row("theirs", std::nullopt, 0, kOther);
  auto missing = record("theirs", true, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Could not read secure delivery retry state: query returned no rows");
  EXPECT_EQ(dump("theirs", kOther), "0|NULL|0|0|NULL|NULL");

  exec("DROP TABLE secure_delivery_receipts");
  auto unread = record("theirs", true, std::nullopt);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().rfind("Could not read secure delivery retry state: no such table", 0), 0u) << unread.error();
}

TEST_F(RetryQueue, AnAcknowledgementBetweenReadAndUpdateSurvives) {
  ASSERT_TRUE(store_local_message(*state_, context_, own_event("acked", "dm", kBuddy, std::nullopt), kBuddy, true));
  row("acked", at(-1), 7);
  const DeliveryRowKey key{kMe, "acked", kBuddy};
  auto before = read_delivery_retry_state(*db_, key);
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(before->attempt_count, 7);
  EXPECT_FALSE(before->delivered);
  // The recipient's acknowledgement is committed by another connection.
  ASSERT_TRUE(save_delivery_ack(*state_, context_, "acked", kBuddy));
  const std::string acked = dump("acked");
  EXPECT_EQ(acked, "7|NULL|0|1|NULL|'" + at(0) + "'");
  ASSERT_TRUE(write_delivery_attempt(*state_, *db_, key, *before, false, "Lumerk delivery failed."));
  EXPECT_EQ(dump("acked"), acked);
  EXPECT_EQ(state_->retries.load(), 0u);
  EXPECT_EQ(state_->failed_deliveries.load(), 0u);
}

TEST_F(RetryQueue, PendingMessageIsTheStoredEventAgain) {
  const MessageFormat bold{1, {MessageFormatRun{0, 5, true}}};
  const SecureEvent direct = own_event("dm-1", "dm", kBuddy, bold);
  const SecureEvent group = own_event("group-1", "group", 9001, std::nullopt);
  for (const SecureEvent& e : {direct, group}) {
    ASSERT_TRUE(store_local_message(*state_, context_, e, e.target_id, true));
    auto loaded = load_pending_message(*state_, context_, e.wire_id);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->event, e) << e.wire_id;
    EXPECT_EQ(loaded->target_id, e.target_id);
  }

  // Not an own message, another identity's, none at all, a damaged body.
  SecureEvent received = own_event("in-1", "dm", kMe, std::nullopt);
  received.sender_user_id = kBuddy;
  ASSERT_TRUE(store_local_message(*state_, context_, received, kBuddy, false));
  SecureContext other = context_;
  other.user_id = kOther;
  for (const auto& [context, wire] :
       {std::pair{context_, "in-1"}, std::pair{other, "dm-1"}, std::pair{context_, "none"}}) {
    auto missing = load_pending_message(*state_, context, wire);
    ASSERT_FALSE(missing) << wire;
    EXPECT_EQ(missing.error(), kNoRow) << wire;
  }
  exec("UPDATE secure_messages SET created_at='2026-01-02T03:04:06Z' WHERE wire_id='dm-1'");
  auto damaged = load_pending_message(*state_, context_, "dm-1");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), "Local encrypted message history could not be authenticated.");
}

TEST_F(RetryQueue, ACycleTakesTheDueRowsOfTheSignedInIdentity) {
  row("due-now", at(0));
  row("due-null", std::nullopt);
  row("ahead", at(1));
  row("theirs", at(-10), 0, kOther);
  row("delivered", std::nullopt, 1, kMe, 0, at(-3));
  row("failed", std::nullopt, 8, kMe, 1);
  EXPECT_EQ(cycle(), "");
  // The taken rows' messages are gone: each attempt records why.
  EXPECT_EQ(dump("due-now"), "1|'" + at(3) + "'|0|0|'" + kNoRow + "'|NULL");
  EXPECT_EQ(dump("due-null"), "1|'" + at(3) + "'|0|0|'" + kNoRow + "'|NULL");
  EXPECT_EQ(attempts("ahead"), 0);
  EXPECT_EQ(attempts("theirs", kOther), 0);
  EXPECT_EQ(attempts("delivered"), 1);
  EXPECT_EQ(attempts("failed"), 8);
  EXPECT_FALSE(state_->retry_cycle_busy.load());

  // A second later the row ahead is due; the others wait for their delay.
  clock_->advance_us(1'000'000);
  EXPECT_EQ(cycle(), "");
  EXPECT_EQ(attempts("ahead"), 1);
  EXPECT_EQ(attempts("due-now"), 1);
}

TEST_F(RetryQueue, TwentyOldestRowsACycle) {
  // Created in this order; their names sort the other way.
  std::vector<std::string> wires;
  for (int k = 0; k < 25; ++k) wires.push_back("row-" + std::string(1, static_cast<char>('z' - k)));
  for (const std::string& w : wires) row(w, std::nullopt);
  EXPECT_EQ(cycle(), "");
  for (int k = 0; k < 25; ++k) EXPECT_EQ(attempts(wires[k]), k < 20 ? 1 : 0) << wires[k];
  EXPECT_EQ(cycle(), "");
  for (const std::string& w : wires) EXPECT_EQ(attempts(w), 1) << w;
}

TEST_F(RetryQueue, BusyOrSignedOutCyclesDoNothing) {
  row("due", std::nullopt);
  // Another cycle holds the flag: this one reads nothing and leaves it set.
  state_->retry_cycle_busy = true;
  EXPECT_EQ(cycle(), "");
  EXPECT_EQ(attempts("due"), 0);
  EXPECT_TRUE(state_->retry_cycle_busy.load());
  state_->retry_cycle_busy = false;

  // Nobody signed in; a context without its key pair, with or without the
  // reason the key could not be loaded.
  SecureContext no_key = context_;
  no_key.identity_keypair.reset();
  SecureContext no_key_reason = no_key;
  no_key_reason.key_unavailable_reason = "Credential vault is unavailable: locked";
  for (const std::optional<SecureContext>& signed_in :
       {std::optional<SecureContext>(), std::optional(no_key), std::optional(no_key_reason)}) {
    state_->context.set(signed_in);
    EXPECT_EQ(cycle(), "");
    EXPECT_EQ(attempts("due"), 0);
    EXPECT_FALSE(state_->retry_cycle_busy.load());
  }

  // Two cycles started together on one runtime thread: the first takes the
  // flag before its first wait, the second finds it taken; every row gets
  // one attempt.
  state_->context.set(context_);
  for (int k = 0; k < 19; ++k) row("more-" + std::to_string(k), std::nullopt);
  ::testing::internal::CaptureStderr();
  auto first = lumerk::spawn_on(runtime_.executor(), "first cycle", run_retry_cycle(state_, NetworkService{}));
  auto second = lumerk::spawn_on(runtime_.executor(), "second cycle", run_retry_cycle(state_, NetworkService{}));
  runtime_.block_on(first.join());
  runtime_.block_on(second.join());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(attempts("due"), 1);
  for (int k = 0; k < 19; ++k) EXPECT_EQ(attempts("more-" + std::to_string(k)), 1) << k;
  EXPECT_FALSE(state_->retry_cycle_busy.load());
}

TEST_F(RetryQueue, AFailedRecordingEndsTheCycle) {
  for (const char* wire : {"r1", "r2", "r3"}) row(wire, std::nullopt, 1);
  exec("CREATE TRIGGER refuse_r2 BEFORE UPDATE ON secure_delivery_receipts WHEN OLD.wire_id='r2' "
       "BEGIN SELECT RAISE(ABORT,'refused by the test'); END");
  EXPECT_EQ(cycle(), "[Secure] delivery retry loop: Could not update secure delivery retry state: refused by the "
                     "test (code 1811)\n");
  EXPECT_EQ(attempts("r1"), 2);
  EXPECT_EQ(attempts("r2"), 1);
  EXPECT_EQ(attempts("r3"), 1);
  // Only the recorded attempt counts.
  EXPECT_EQ(state_->retries.load(), 1u);
  EXPECT_FALSE(state_->retry_cycle_busy.load());

  // The next cycle starts again from the first due row.
  exec("DROP TRIGGER refuse_r2");
  EXPECT_EQ(cycle(), "");
  EXPECT_EQ(attempts("r1"), 2);
  EXPECT_EQ(attempts("r2"), 2);
  EXPECT_EQ(attempts("r3"), 2);

  // The queue's own read failing: one line, nothing else.
  exec("ALTER TABLE secure_delivery_receipts RENAME TO moved_receipts");
  const std::string line = cycle();
  EXPECT_EQ(line.rfind("[Secure] delivery retry loop: Could not prepare secure retry queue: no such table", 0), 0u)
      << line;
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  EXPECT_FALSE(state_->retry_cycle_busy.load());
}

TEST_F(RetryQueue, TheLoopRunsACycleEveryTwoSecondsUntilShutDown) {
  // Each cycle's update of the one row is dropped by the trigger after it
  // logged the next time the cycle computed (its own time + 3 s), so the
  // row stays due and every cycle leaves one line in the log.
  row("due", std::nullopt);
  exec("CREATE TABLE cycle_log(next TEXT)");
  exec("CREATE TRIGGER log_cycle BEFORE UPDATE ON secure_delivery_receipts BEGIN INSERT INTO cycle_log "
       "VALUES(NEW.next_attempt_at); SELECT RAISE(IGNORE); END");
  auto logged = [&] { return table_rows::texts(*db_, "SELECT next FROM cycle_log ORDER BY rowid"); };
  {
    // Simulated time: the clock jumps to the next timer whenever the
    // runtime waits with nothing else to do.
    lumerk::Runtime rt(1, 2, clock_->gated_auto_advance());
    lumerk::spawn_unjoined_on(rt.executor(), "retry queue", retry_queue_loop(state_, NetworkService{}));
    bool three = false;
    for (int k = 0; k < 6000 && !three; ++k) {
      three = logged().size() >= 3;
      if (!three) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(three);
  }
  // The runtime is gone, and the loop with it.
  EXPECT_EQ(state_.use_count(), 1);
  EXPECT_FALSE(state_->retry_cycle_busy.load());
  const std::vector<std::string> times = logged();
  for (std::size_t k = 0; k < times.size(); ++k) EXPECT_EQ(times[k], at(2 * static_cast<int64_t>(k + 1) + 3)) << k;
  EXPECT_EQ(attempts("due"), 0);
}

}  // namespace
}  // namespace messenger::retry_queue_testing
