// The bootstrap delivery queue on one real history file, the owner's
// device with a network service that has no node: a served row's notice
// then fails (its members have no cached devices), which the pass records
// like any failed delivery. Deliveries between whole devices are in
// group_devices_test.cpp.
#include "src/secure_service/groups/bootstrap_queue.h"

#include <gtest/gtest.h>

#include <string>

#include "credential_store/testing/private_secret_service.h"
#include "lumerk_tools/runtime.h"
#include "src/secure_service/accounts/vault/vault_entries.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/groups/tests/groups_test_support.h"

namespace messenger::bootstrap_queue_tests {
namespace {

using groups_testing::GroupDevice;
using groups_testing::public_key_text;
using lumerk::testing::PrivateSecretService;

constexpr int64_t kMe = 7;
constexpr int64_t kClub = 1;
constexpr int64_t kBob = 50;

int64_t at(const std::string& text) { return parse_rfc3339(text).value().seconds; }
// Later than any real "now" the rows are queued at, so queued rows are due.
const int64_t kNoon = at("2030-05-01T12:00:00Z");

class BootstrapQueue : public ::testing::Test {
 protected:
  GroupDevice d{kMe, "Olga", 0x11, "tarnwick.messenger.test.bootstrap"};
  NetworkService service = make_network_service(nullptr, nullptr, nullptr);
  lumerk::Runtime runtime{2, 2};

  // An owned, published group with the owner and `members` members, user
  // ids from 100.
  void owned_group(int64_t group, int members, const std::string& record_key = "LMK0:club") {
    d.group(group, "G" + std::to_string(group), kMe, "owner", 1);
    d.exec("UPDATE local_groups SET manifest_record_key=? WHERE group_id=?", {record_key, group});
    d.member(group, kMe, "Olga", d.key, "owner");
    for (int i = 0; i < members; ++i)
      d.member(group, 100 + i, "m" + std::to_string(100 + i), public_key_text(static_cast<uint8_t>(0x20 + i)));
  }
  // "attempts|next|error|delivered?" of a row.
  std::string row(int64_t group, int64_t peer) {
    return d.text("SELECT attempt_count||'|'||COALESCE(next_attempt_at,'-')||'|'||COALESCE(last_error,'-')||'|'||"
                  "CASE WHEN delivered_at IS NULL THEN 'pending' ELSE 'delivered' END||'|'||required_revision FROM "
                  "local_group_bootstrap_delivery WHERE account_user_id=? AND group_id=? AND peer_user_id=?",
                  {kMe, group, peer});
  }
  std::string dump() {
    return d.text("SELECT COALESCE(group_concat(r, ';'), '') FROM (SELECT account_user_id||','||group_id||','||"
                  "peer_user_id||','||required_revision||','||quote(delivered_at)||','||attempt_count||','||"
                  "quote(next_attempt_at)||','||quote(last_error)||','||updated_at AS r FROM "
                  "local_group_bootstrap_delivery ORDER BY r)");
  }
  lumerk::Result<void, std::string> pass(int64_t now) {
    return runtime.block_on(group_bootstrap_retry_pass_at(d.state, service, now));
  }
  lumerk::Result<void, std::string> failed(int64_t group, int64_t peer, int64_t now,
                                           std::optional<std::string> error = "offline") {
    return record_group_bootstrap_attempt_at(d.s(), group, peer, false, std::move(error), now);
  }
  lumerk::Result<void, std::string> delivered(int64_t group, int64_t peer, int64_t now) {
    return record_group_bootstrap_attempt_at(d.s(), group, peer, true, std::nullopt, now);
  }
};

TEST_F(BootstrapQueue, OneRowThroughItsStates) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  ASSERT_TRUE(write_rendezvous_record_key(d.s(), kMe, "device-7", "LMK0:own-rv"));
  owned_group(kClub, 1);
  const int64_t peer = 100;

  // Queued: pending and due at once.
  ASSERT_TRUE(queue_group_bootstrap_delivery(d.s(), kClub, peer, 3));
  EXPECT_EQ(d.count("SELECT COUNT(*) FROM local_group_bootstrap_delivery WHERE next_attempt_at=updated_at AND "
                    "delivered_at IS NULL AND last_error IS NULL AND attempt_count=0"),
            1);
  EXPECT_EQ(*count_pending_group_bootstrap(d.s(), kClub), 1);

  // Failed at noon: due again at 12:00:30 and not a second earlier.
  ASSERT_TRUE(failed(kClub, peer, kNoon));
  EXPECT_EQ(row(kClub, peer), "1|2030-05-01T12:00:30Z|offline|pending|3");
  const std::string before = dump();
  ASSERT_TRUE(pass(kNoon + 29));
  EXPECT_EQ(dump(), before);
  ASSERT_TRUE(pass(kNoon + 30));
  // Served: its notice found no route, the failure recorded at :30.
  EXPECT_EQ(row(kClub, peer).substr(0, 23), "2|2030-05-01T12:01:00Z|");
  EXPECT_FALSE(row(kClub, peer).ends_with("|-|pending|3")) << row(kClub, peer);

  // A third failure, then a delivery: four attempts, nothing scheduled.
  ASSERT_TRUE(failed(kClub, peer, kNoon + 60, std::nullopt));
  EXPECT_EQ(row(kClub, peer), "3|2030-05-01T12:01:30Z|-|pending|3");
  ASSERT_TRUE(delivered(kClub, peer, kNoon + 90));
  EXPECT_EQ(row(kClub, peer), "4|-|-|delivered|3");
  EXPECT_EQ(d.text("SELECT delivered_at FROM local_group_bootstrap_delivery"), "2030-05-01T12:01:30Z");
  EXPECT_EQ(*count_pending_group_bootstrap(d.s(), kClub), 0);

  // Queued again for a new revision: pending, counters cleared.
  ASSERT_TRUE(queue_group_bootstrap_delivery(d.s(), kClub, peer, 4));
  EXPECT_EQ(row(kClub, peer).substr(0, 2), "0|");
  EXPECT_EQ(row(kClub, peer).substr(22), "|-|pending|4");

  // A 1000-character failure keeps its first 300 scalar values, a two-byte
  // character at the cut kept whole.
  const std::string long_error = std::string(299, 'a') + "\xC3\xA9" + std::string(700, 'b');
  ASSERT_TRUE(failed(kClub, peer, kNoon));
  ASSERT_TRUE(failed(kClub, peer, kNoon, long_error));
  const std::string kept = d.text("SELECT last_error FROM local_group_bootstrap_delivery");
  EXPECT_EQ(kept, std::string(299, 'a') + "\xC3\xA9");
  EXPECT_EQ(d.count("SELECT length(last_error) FROM local_group_bootstrap_delivery"), 300);
}

TEST_F(BootstrapQueue, OutcomesWithoutPendingRowsAndTheCounters) {
  owned_group(kClub, 3);
  owned_group(2, 1);
  ASSERT_TRUE(queue_group_bootstrap_delivery(d.s(), kClub, 100, 1));
  ASSERT_TRUE(queue_group_bootstrap_delivery(d.s(), kClub, 101, 1));
  ASSERT_TRUE(queue_group_bootstrap_delivery(d.s(), kClub, 102, 1));
  ASSERT_TRUE(queue_group_bootstrap_delivery(d.s(), 2, 100, 1));
  ASSERT_TRUE(delivered(kClub, 102, kNoon));
  // Another account's pending row of the same group id.
  d.exec("INSERT INTO local_group_bootstrap_delivery VALUES(99,?,103,1,NULL,0,NULL,NULL,?)",
         {kClub, std::string(groups_testing::kOld)});

  auto pending = pending_group_bootstrap_members(d.s(), kClub);
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_EQ(*pending, (std::set<int64_t>{100, 101}));
  EXPECT_EQ(*count_pending_group_bootstrap(d.s(), kClub), 2);
  EXPECT_EQ(*count_pending_group_bootstrap(d.s(), 3), 0);
  EXPECT_TRUE(pending_group_bootstrap_members(d.s(), 3)->empty());

  // Outcomes for a member never queued, an already delivered one and
  // another account's: nothing written.
  const std::string before = dump();
  for (int64_t peer : {int64_t{104}, int64_t{102}, int64_t{103}}) {
    ASSERT_TRUE(failed(kClub, peer, kNoon + 5)) << peer;
    ASSERT_TRUE(delivered(kClub, peer, kNoon + 5)) << peer;
  }
  EXPECT_EQ(dump(), before);

  // Signed out: the context's own text.
  d.s().context.set(std::nullopt);
  EXPECT_EQ(queue_group_bootstrap_delivery(d.s(), kClub, 100, 1).error(),
            "Secure messaging is not initialized for this account.");
  EXPECT_EQ(count_pending_group_bootstrap(d.s(), kClub).error(),
            "Secure messaging is not initialized for this account.");
  // And the pass does nothing.
  ASSERT_TRUE(pass(kNoon + 3600));
  EXPECT_EQ(dump(), before);
}

TEST_F(BootstrapQueue, DatabaseFailuresNameTheirStep) {
  owned_group(kClub, 1);
  d.exec("DROP TABLE local_group_bootstrap_delivery");
  const struct {
    std::string got;
    std::string prefix;
  } cases[] = {
      {queue_group_bootstrap_delivery(d.s(), kClub, 100, 1).error(), "Could not queue group bootstrap delivery: "},
      {pending_group_bootstrap_members(d.s(), kClub).error(), "Could not prepare pending group bootstrap query: "},
      {count_pending_group_bootstrap(d.s(), kClub).error(), "Could not count pending group bootstrap deliveries: "},
      {failed(kClub, 100, kNoon).error(), "Could not inspect pending group bootstrap delivery: "},
      {pass(kNoon).error(), "Could not prepare group bootstrap retry queue: "},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.got.starts_with(c.prefix)) << c.got;
    EXPECT_NE(c.got.find("no such table"), std::string::npos) << c.got;
  }
}

TEST_F(BootstrapQueue, PassServesTwentyOldestAndDropsRowsThatNoLongerApply) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  ASSERT_TRUE(write_rendezvous_record_key(d.s(), kMe, "device-7", "LMK0:own-rv"));
  // 25 due rows over two groups (a manifest lists at most 21), each updated
  // a second after the one before, in an order that mixes the groups.
  owned_group(kClub, 13);
  owned_group(2, 12);
  for (int i = 0; i < 25; ++i) {
    const int64_t group = i % 2 == 0 ? kClub : 2;
    const int64_t peer = 100 + i / 2;
    ASSERT_TRUE(queue_group_bootstrap_delivery(d.s(), group, peer, 1));
    d.exec("UPDATE local_group_bootstrap_delivery SET updated_at=? WHERE group_id=? AND peer_user_id=?",
           {format_rfc3339_utc(kNoon - 1000 + i), group, peer});
  }
  ASSERT_EQ(d.count("SELECT COUNT(*) FROM local_group_bootstrap_delivery"), 25);
  const std::string served = "SELECT COUNT(*) FROM local_group_bootstrap_delivery WHERE attempt_count=1";
  ASSERT_TRUE(pass(kNoon));
  EXPECT_EQ(d.count(served), 20);
  // The 20 least recently updated.
  EXPECT_EQ(d.count("SELECT COUNT(*) FROM local_group_bootstrap_delivery WHERE attempt_count=1 AND updated_at=?",
                    {format_rfc3339_utc(kNoon)}),
            20);
  EXPECT_EQ(d.text("SELECT MIN(updated_at) FROM local_group_bootstrap_delivery WHERE attempt_count=0"),
            format_rfc3339_utc(kNoon - 1000 + 20));
  // The next pass serves the other five; the twenty are not due yet.
  ASSERT_TRUE(pass(kNoon + 1));
  EXPECT_EQ(d.count(served), 25);

  // Rows that no longer apply are deleted without sending; the kept row
  // shows that the pass went on past them.
  d.exec("DELETE FROM local_group_bootstrap_delivery");
  owned_group(3, 1);
  owned_group(4, 1);
  owned_group(5, 1);
  owned_group(6, 1, "  ");
  owned_group(7, 1);
  owned_group(8, 2);
  d.exec("UPDATE local_groups SET deleted=1 WHERE group_id=3");
  d.exec("UPDATE local_groups SET left_locally=1 WHERE group_id=4");
  d.exec("UPDATE local_groups SET owner_user_id=40 WHERE group_id=5");
  d.exec("UPDATE local_groups SET role='member' WHERE group_id=7");
  d.exec("UPDATE local_group_members SET active=0 WHERE group_id=8 AND peer_user_id=100");
  for (int64_t group : {3, 4, 5, 6, 7, 8, 9}) ASSERT_TRUE(queue_group_bootstrap_delivery(d.s(), group, 100, 1));
  ASSERT_TRUE(queue_group_bootstrap_delivery(d.s(), 8, 101, 1));
  ASSERT_TRUE(pass(kNoon));
  EXPECT_EQ(d.text("SELECT group_concat(group_id||':'||peer_user_id||':'||attempt_count) FROM "
                   "local_group_bootstrap_delivery"),
            "8:101:1");
}

TEST_F(BootstrapQueue, PassFailuresEndItAndKeepTheRows) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  ASSERT_TRUE(write_rendezvous_record_key(d.s(), kMe, "device-7", "LMK0:own-rv"));
  owned_group(kClub, 3);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(queue_group_bootstrap_delivery(d.s(), kClub, 100 + i, 1));
    d.exec("UPDATE local_group_bootstrap_delivery SET updated_at=? WHERE peer_user_id=?",
           {format_rfc3339_utc(kNoon - 10 + i), int64_t{100 + i}});
  }
  // Recording the second row's outcome fails: the first was recorded, the
  // third is untouched.
  d.exec("CREATE TRIGGER refuse BEFORE UPDATE ON local_group_bootstrap_delivery WHEN old.peer_user_id=101 BEGIN "
         "SELECT RAISE(ABORT, 'refused'); END");
  const std::string third = row(kClub, 102);
  auto refused = pass(kNoon);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Could not update group bootstrap retry state: refused")) << refused.error();
  EXPECT_EQ(row(kClub, 100).substr(0, 2), "1|");
  EXPECT_EQ(row(kClub, 101).substr(0, 2), "0|");
  EXPECT_EQ(row(kClub, 102), third);
  d.exec("DROP TRIGGER refuse");

  // A group row that cannot be read (not a missing one) ends the pass and
  // keeps the row.
  d.exec("DELETE FROM local_group_bootstrap_delivery");
  ASSERT_TRUE(queue_group_bootstrap_delivery(d.s(), kClub, 100, 1));
  d.exec("UPDATE local_groups SET revision='many' WHERE group_id=?", {kClub});
  auto unreadable = pass(kNoon);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("Could not read local group state: ")) << unreadable.error();
  EXPECT_EQ(row(kClub, 100).substr(0, 2), "0|");
}

}  // namespace
}  // namespace messenger::bootstrap_queue_tests
