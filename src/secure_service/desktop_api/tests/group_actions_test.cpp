// The group lifecycle actions through the page's command on a real history
// file with a signed-in account and no network: the member id cleaner, the
// refusals of each action in their order, the transaction around a
// creation's rows, and the undo of each change whose manifest cannot be
// published.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lumerk_tools/runtime.h"
#include "src/secure_service/contacts/tests/contacts_test_support.h"
#include "src/secure_service/desktop_api/desktop_api.h"
#include "src/secure_service/groups/bootstrap_queue.h"
#include "src/secure_service/desktop_api/group_actions.h"
#include "src/secure_service/groups/local_groups.h"

namespace messenger::group_actions_tests {
namespace {

using nlohmann::json;
using trust_testing::kAccount;
using trust_testing::kOld;

constexpr int64_t kGroup = 501;
constexpr int64_t kNewGroup = 9001;
// What the manifest publication answers here: the vault's text when no
// keyring is reachable, else the missing node's.
bool publication_failure(const std::string& answer) {
  return answer == "error: " + std::string(kNetworkNotReady) ||
         answer.rfind("error: Credential vault is unavailable: ", 0) == 0;
}

// A service that holds no node: every network step fails as it does
// before the network has started.
NetworkService offline_service() {
  NetworkService service;
  service.node = std::make_shared<Cell<std::optional<NodeHandle>>>();
  service.stopping = std::make_shared<std::atomic<bool>>(false);
  service.metrics = std::make_shared<Cell<NetworkMetrics>>();
  service.record_locks = make_dht_record_locks();
  return service;
}

TEST(CleanMemberIds, CountsIntegersAndDecimalTextsWithoutTheOwnIdSortedOnce) {
  const struct {
    json ids;
    std::vector<int64_t> cleaned;
  } cases[] = {
      {json::parse(R"([0, -3, 9, "7", 7, "x"])"), {7}},
      {json::parse(R"([9])"), {}},
      {json::parse(R"([5, "+3", 5.0, 3, true, null, [4], "-2", "12 ", 9223372036854775807])"),
       {3, 5, 9223372036854775807}},
      {json::parse(R"([18446744073709551615, "99999999999999999999"])"), {}},
      {json::parse(R"({"a": 4})"), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_member_ids(c.ids, 9), c.cleaned) << c.ids.dump();
}

class GroupActions : public trust_testing::BuddyTables {
 protected:
  void SetUp() override {
    BuddyTables::SetUp();
    table_ = ActionTable::standard();
    for (ActionRow& row : group_action_rows([] { return kNewGroup; })) table_.install(row.name, std::move(row.handler));
  }

  std::string call(std::string action, json body) {
    ApiAnswer answer = runtime_.block_on(
        dispatch_action(table_, flights_, state_, offline_service(), std::move(action), std::move(body), std::nullopt));
    return answer ? *answer : "error: " + answer.error();
  }

  int64_t revision() { return count("SELECT revision FROM local_groups WHERE group_id=?", {kGroup}); }
  int64_t active(int64_t peer) {
    return count("SELECT active FROM local_group_members WHERE group_id=? AND peer_user_id=?", {kGroup, peer});
  }

  // The account's group kGroup at revision 3 with the given role, its own
  // member row and the buddies `members` as active members.
  void group(const std::string& role, int64_t owner, const std::vector<int64_t>& members) {
    exec("INSERT INTO local_groups VALUES(?,?,'Club',?,?,'',3,0,0,0,?,?,NULL)",
         {kAccount, kGroup, owner, role, std::string(kOld), std::string(kOld)});
    exec("INSERT INTO local_group_members VALUES(?,?,?,'Olga',?,?,1,?)",
         {kAccount, kGroup, kAccount, key_, role, std::string(kOld)});
    for (int64_t m : members) {
      buddy(m, "b" + std::to_string(m), key_);
      exec("INSERT INTO local_group_members VALUES(?,?,?,?,?,'member',1,?)",
           {kAccount, kGroup, m, "b" + std::to_string(m), key_, std::string(kOld)});
    }
  }

  lumerk::Runtime runtime_{2, 2};
  ActionTable table_;
  SingleFlight flights_;
};

TEST_F(GroupActions, CreateRefusesInOrderAndWritesNothing) {
  buddy(20, "Bea", key_);
  buddy(21, "Cal", key_, 1);
  buddy(22, "Dov", "not a key");
  request(30, "incoming", "Pia", key_);
  blocked_identity(23, "Eli", key_);
  buddy(23, "Eli", key_);
  json many = json::array();
  for (int64_t id = 100; id < 121; ++id) {
    buddy(id, "m" + std::to_string(id), key_);
    many.push_back(id);
  }
  const std::string name_text = "error: Group name must be between 1 and 80 characters.";
  const std::string count_text = "error: " + std::string(kCreateMemberCount);
  const struct {
    json body;
    std::string answer;
  } cases[] = {
      {{{"memberIds", {20}}}, "error: Missing or invalid name."},
      {{{"name", "Club"}}, "error: Missing group members."},
      {{{"name", "Club"}, {"memberIds", {{"a", 20}}}}, "error: Missing group members."},
      {{{"name", "   "}, {"memberIds", {20}}}, name_text},
      {{{"name", std::string(81, 'x')}, {"memberIds", {20}}}, name_text},
      {{{"name",
         [] {
           std::string s;
           for (int i = 0; i < 81; ++i) s += "\xc3\xa9";
           return s;
         }()},
        {"memberIds", {20}}},
       name_text},
      {{{"name", "Club"}, {"memberIds", {kAccount, 0}}}, count_text},
      {{{"name", "Club"}, {"memberIds", many}}, count_text},
      {{{"name", "Club"}, {"memberIds", {20, 30}}}, "error: Every group member must already be a local buddy."},
      {{{"name", "Club"}, {"memberIds", {20, 21}}}, "error: Cal is blocked and cannot be added to a group."},
      {{{"name", "Club"}, {"memberIds", {23}}}, "error: Eli is blocked and cannot be added to a group."},
      {{{"name", "Club"}, {"memberIds", {22}}}, "error: Secure public key is invalid."},
  };
  for (const auto& c : cases) EXPECT_EQ(call("group_create", c.body), c.answer) << c.body.dump();
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_groups"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_group_members"), 0);
}

TEST_F(GroupActions, CreateWhosePublicationFailsLeavesNoRows) {
  buddy(20, "Bea", key_);
  buddy(24, "Fay", key_);
  std::string name;
  for (int i = 0; i < 80; ++i) name += "\xe2\x82\xac";  // 80 euro signs
  const std::string answer = call("group_create", {{"name", "  " + name + " "}, {"memberIds", {"24", 20, 20}}});
  EXPECT_TRUE(publication_failure(answer)) << answer;
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_groups"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_group_members"), 0);
}

TEST_F(GroupActions, WriteFailureAtTheSecondMemberLeavesNoGroupRow) {
  buddy(20, "Bea", key_);
  buddy(24, "Fay", key_);
  exec("CREATE TRIGGER fail_second BEFORE INSERT ON local_group_members WHEN NEW.peer_user_id=24 "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::string answer = call("group_create", {{"name", "Club"}, {"memberIds", {20, 24}}});
  EXPECT_EQ(answer.rfind("error: Could not save local group member: ", 0), 0u) << answer;
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_groups"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_group_members"), 0);
}

TEST_F(GroupActions, AddRefusalsNothingNewAndUndo) {
  group("owner", kAccount, {20});
  buddy(24, "Fay", key_);
  exec("INSERT INTO local_group_members VALUES(?,?,24,'Old name','old','member',0,?)",
       {kAccount, kGroup, std::string(kOld)});
  const auto add = [&](json ids) { return call("group_add_members", {{"groupId", kGroup}, {"memberIds", ids}}); };
  EXPECT_EQ(add({20, kAccount}), R"({"added":0,"ok":true,"pendingBootstrapCount":0})");
  EXPECT_EQ(add({kAccount, -1}), "error: Select at least one buddy to add.");
  EXPECT_EQ(add({30}), "error: Every added group member must already be an accepted buddy.");
  EXPECT_EQ(revision(), 3);

  // The publication fails: the former member goes back to inactive and the
  // revision back to 3.
  const std::string failed = add({24});
  EXPECT_TRUE(publication_failure(failed)) << failed;
  EXPECT_EQ(revision(), 3);
  EXPECT_EQ(active(24), 0);
  EXPECT_EQ(active(20), 1);

  exec("UPDATE local_groups SET left_locally=1");
  EXPECT_EQ(add({24}), "error: This group is no longer active on this device.");
}

TEST_F(GroupActions, AddStopsAtTwentyOneActiveMembers) {
  std::vector<int64_t> members;
  for (int64_t id = 100; id < 120; ++id) members.push_back(id);
  group("owner", kAccount, members);
  buddy(24, "Fay", key_);
  EXPECT_EQ(call("group_add_members", {{"groupId", kGroup}, {"memberIds", {24}}}),
            "error: Groups can contain at most 21 members.");
  exec("UPDATE local_group_members SET active=0 WHERE peer_user_id=100");
  buddy(25, "Gus", key_);
  EXPECT_EQ(call("group_add_members", {{"groupId", kGroup}, {"memberIds", {24, 25}}}),
            "error: Groups can contain at most 21 members.");
}

TEST_F(GroupActions, RemoveRefusalsAndUndoRequeuesAPendingMember) {
  group("owner", kAccount, {20, 21});
  exec("UPDATE local_group_members SET active=0 WHERE peer_user_id=21");
  const auto remove = [&](int64_t id) { return call("group_remove_member", {{"groupId", kGroup}, {"userId", id}}); };
  EXPECT_EQ(remove(kAccount), "error: The group owner cannot remove themselves.");
  EXPECT_EQ(remove(21), "error: That identity is not an active member of this group.");
  EXPECT_EQ(remove(55), "error: That identity is not an active member of this group.");

  ASSERT_TRUE(queue_group_bootstrap_delivery(s(), kGroup, 20, 3));
  const std::string failed = remove(20);
  EXPECT_TRUE(publication_failure(failed)) << failed;
  EXPECT_EQ(active(20), 1);
  EXPECT_EQ(revision(), 3);
  auto pending = pending_group_bootstrap_members(s(), kGroup);
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_EQ(*pending, std::set<int64_t>{20});

  exec("UPDATE local_groups SET role='member', owner_user_id=20");
  EXPECT_EQ(remove(20), "error: Only the group owner can remove members.");
}

TEST_F(GroupActions, DeleteKeepsTheRaisedRevisionWhenThePublicationFails) {
  group("owner", kAccount, {20});
  const std::string failed = call("group_delete", {{"groupId", kGroup}});
  EXPECT_TRUE(publication_failure(failed)) << failed;
  EXPECT_EQ(revision(), 4);
  EXPECT_EQ(count("SELECT deleted FROM local_groups"), 0);
  exec("UPDATE local_groups SET role='member', owner_user_id=20");
  EXPECT_EQ(call("group_delete", {{"groupId", kGroup}}), "error: Only the group owner can delete this group.");
  EXPECT_EQ(call("group_delete", {{"groupId", 4}}), "error: That group does not exist on this device.");
}

TEST_F(GroupActions, LeaveRefusalsAndAGroupNoLongerActive) {
  group("owner", kAccount, {20});
  EXPECT_EQ(call("group_leave", {{"groupId", kGroup}}),
            "error: The group owner must delete the group instead of leaving it.");
  exec("UPDATE local_groups SET role='member', owner_user_id=20");
  EXPECT_EQ(call("group_leave", {{"groupId", kGroup}}), "error: Group owner identity is unavailable locally.");
  // Pinned but unreachable: the group stays active.
  pin(20, key_);
  const std::string unreachable = call("group_leave", {{"groupId", kGroup}});
  EXPECT_EQ(unreachable.rfind("error: ", 0), 0u) << unreachable;
  EXPECT_EQ(count("SELECT left_locally FROM local_groups"), 0);
  for (const char* mark : {"left_locally", "deleted"}) {
    exec("UPDATE local_groups SET left_locally=0, deleted=0");
    exec("UPDATE local_groups SET " + std::string(mark) + "=1");
    EXPECT_EQ(call("group_leave", {{"groupId", kGroup}}), R"({"ok":true})") << mark;
  }
}

}  // namespace
}  // namespace messenger::group_actions_tests
