// The group lifecycle actions through the page's command between whole
// messenger devices on the simulated network (six public cores, four
// devices): Owen (device 0) owns the groups; Bea, Cal and Dov (devices 1
// to 3) are his accepted buddies, and he theirs. Further buddies of Owen's
// have no device on the network: their notices never go out, so their
// bootstrap stays pending. A device is taken offline as one that quits:
// its last record says it is offline and its core is cut off from every
// other host; it comes back joined again and publishing its current route,
// as its heartbeat does. What each device reads from and writes to the DHT
// and the app messages it sends are counted by its network metrics.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "credential_store/secure.h"
#include "credential_store/testing/private_secret_service.h"
#include "src/lumerk_service/testing/device_world.h"
#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/accounts/session/own_records.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/accounts/vault/vault_entries.h"
#include "src/secure_service/conversations/group_views.h"
#include "src/secure_service/desktop_api/desktop_api.h"
#include "src/secure_service/desktop_api/group_actions.h"
#include "src/secure_service/directory/identity_publication.h"
#include "src/secure_service/directory/peer_lookup.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/rendezvous_record.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/groups/bootstrap_queue.h"
#include "src/secure_service/groups/manifest_notices.h"
#include "src/secure_service/groups/manifest_record.h"
#include "src/secure_service/history/tests/page_json.h"
#include "src/secure_service/inbox/incoming_dispatcher.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/testing/devices_on_sim.h"
#include "src/secure_service/trust/peer_security.h"

namespace messenger::group_lifecycle_devices_tests {
namespace {

using lumerk::testing::PrivateSecretService;
using nlohmann::json;
using testing::DeviceWorldOptions;
using Bytes = std::vector<uint8_t>;

constexpr std::size_t kOwen = 0, kBea = 1, kCal = 2, kDov = 3;
constexpr const char* kNames[] = {"Owen", "Bea", "Cal", "Dov"};
constexpr const char* kOld = "2020-01-01T00:00:00Z";
// Group ids the tests hand the id source; the first shows that an id near
// 2^53 travels as text.
constexpr int64_t kClub = 9007199254740000;
constexpr int64_t kBig = 1002, kUndo = 1003, kDoomed = 1004;
// Owen's buddies without a device: kExtra, kExtra + 1, ...
constexpr int64_t kExtra = 5001;
constexpr int64_t kExtras = 21;
const std::string kIncomplete = "DHT rendezvous credentials are incomplete on this device.";

std::string key_text(uint8_t fill) {
  crypto::Key key{};
  key.fill(fill);
  return encode_base64(key);
}

class GroupLifecycleOnSim : public testing::DevicesOnSim {
 protected:
  GroupLifecycleOnSim() : DevicesOnSim(DeviceWorldOptions{47, 4, 6}) {}

  // The four devices with routes and signed-up identities that published
  // their records, the buddies on both sides (Owen's pins and what his
  // buddies' contacts told him of their directories and devices), and
  // Owen's buddies without a device.
  void start() {
    start_users(std::vector<std::string_view>(std::begin(kNames), std::end(kNames)));
    if (HasFatalFailure()) return;
    handled.assign(4, 0);
    for (std::size_t i : {kBea, kCal, kDov}) {
      buddy(kOwen, id(i), kNames[i], keys[i]);
      auto pinned = pin_peer_key(state(kOwen), id(i), kNames[i], keys[i]);
      ASSERT_TRUE(pinned) << pinned.error();
      sql(kOwen, "INSERT INTO secure_peer_identity_records VALUES(?,?,?,?)",
          {id(kOwen), id(i), *contexts[i].identity_record_key, std::string(kOld)});
      sql(kOwen, "INSERT INTO secure_peer_rendezvous VALUES(?,?,?,'Desk',?,'',NULL,?,?)",
          {id(kOwen), id(i), contexts[i].device_id, *contexts[i].rendezvous_record_key, std::string(kOld),
           std::string(kOld)});
      buddy(i, id(kOwen), "Owen", keys[kOwen]);
    }
    for (int64_t k = 0; k < kExtras; ++k)
      buddy(kOwen, kExtra + k, fmt::format("Extra{:02}", k), key_text(static_cast<uint8_t>(0x40 + k)));
    for (ActionRow& row : group_action_rows([next = next_id] { return next->load(); }))
      table.install(row.name, std::move(row.handler));
  }

  // DHT reads, DHT writes and app messages sent by device `i`.
  std::tuple<uint64_t, uint64_t, uint64_t> traffic(std::size_t i) {
    const NetworkMetrics m = service(i).network_metrics_snapshot();
    return {m.dht_reads, m.dht_writes, m.tx_app_messages};
  }

  // One page action on device `i`: its answer, or "error: " and its text.
  std::string act(std::size_t i, std::string action, json body) {
    ApiAnswer answer = w.run(dispatch_action(table, flights, w.device(i).state, service(i), std::move(action),
                                             std::move(body), std::nullopt));
    return answer ? *answer : "error: " + answer.error();
  }

  void buddy(std::size_t i, int64_t peer, const std::string& name, const std::string& key) {
    sql(i,
        "INSERT INTO local_contacts(account_user_id,peer_user_id,username,public_key,added_at,updated_at) "
        "VALUES(?,?,?,?,?,?)",
        {id(i), peer, name, key, std::string(kOld), std::string(kOld)});
  }
  // "revision|deleted|left" of a device's group row.
  std::string group_row(std::size_t i, int64_t group) {
    return text(i,
                "SELECT revision||'|'||deleted||'|'||left_locally FROM local_groups WHERE account_user_id=? AND "
                "group_id=?",
                {id(i), group});
  }
  // The group's member rows on a device as "name:active", by name.
  std::string members(std::size_t i, int64_t group) {
    return text(i,
                "SELECT COALESCE(group_concat(r), '') FROM (SELECT username||':'||active AS r FROM "
                "local_group_members WHERE account_user_id=? AND group_id=? ORDER BY username)",
                {id(i), group});
  }
  // The names of the group's members queued on the owner, by name.
  std::string queued(int64_t group) {
    return text(kOwen,
                "SELECT COALESCE(group_concat(r), '') FROM (SELECT m.username AS r FROM "
                "local_group_bootstrap_delivery q JOIN local_group_members m ON m.account_user_id=q.account_user_id "
                "AND m.group_id=q.group_id AND m.peer_user_id=q.peer_user_id WHERE q.group_id=? AND q.delivered_at "
                "IS NULL ORDER BY m.username)",
                {group});
  }
  // The owner's group page as "name:bootstrapPending" in page order.
  std::string pending_on_page(int64_t group) {
    auto page = group_conversation_page(state(kOwen), group, 0);
    if (!page) return "error: " + page.error();
    std::string out;
    json listed = messenger::testing::page_json(*page);
    for (const json& m : listed["group"]["members"])
      out += (out.empty() ? "" : ",") + m["username"].get<std::string>() + ":" +
             (m["bootstrapPending"].get<bool>() ? "1" : "0");
    return out;
  }
  // What device `i`'s page says of the group: "active", or the page's text.
  std::string page_state(std::size_t i, int64_t group) {
    auto page = group_conversation_page(state(i), group, 0);
    return page ? "active" : page.error();
  }

  // Runs until device `i` was handed `count` app messages more than were
  // handled, then a little longer (a second copy sent beside the first has
  // arrived by then; a later one is left to nothing_unhandled); dispatches
  // each new one as the device does and returns the outcomes.
  std::vector<IncomingOutcome> handle_incoming(std::size_t i, std::size_t count) {
    const std::size_t wanted = handled.at(i) + count;
    w.cores().run_until([&] { return w.device(i).seen->incoming_copies().size() >= wanted; }, 60'000);
    w.cores().run_until([] { return false; }, 500);
    const std::vector<Bytes> got = w.device(i).seen->incoming_copies();
    std::vector<IncomingOutcome> outcomes;
    for (; handled[i] < got.size(); ++handled[i])
      outcomes.push_back(dispatch_incoming_app_message(state(i), got[handled[i]]));
    EXPECT_EQ(outcomes.size(), count) << kNames[i];
    return outcomes;
  }

  // Once the network had three seconds more: no device was handed an app
  // message that handle_incoming did not take. Each message a step sent
  // beyond those it expected shows here if not at that step.
  void nothing_unhandled() {
    w.cores().run_until([] { return false; }, 3'000);
    for (std::size_t i = 0; i < handled.size(); ++i)
      EXPECT_EQ(w.device(i).seen->incoming_copies().size(), handled[i]) << kNames[i];
  }

  // The device's last record says it is offline (as at its quit), and its
  // core is cut off from every other host.
  void take_offline(std::size_t i) {
    const SecureContext& c = contexts[i];
    auto key = read_rendezvous_record_key(state(i), c.user_id, c.device_id);
    auto owner = rendezvous_owner_entry(state(i), c.user_id, c.device_id);
    ASSERT_TRUE(key && *key && owner && *owner);
    RendezvousClock clock;
    clock.updated_at = utc_now().seconds;
    clock.read_after = clock.updated_at;
    auto record = own_offline_rendezvous_record(state(i), c, device_name(), *c.identity_record_key, clock);
    ASSERT_TRUE(record) << record.error();
    const std::string value = serialize_rendezvous_record(*record).value();
    auto published = w.run(service(i).publish_own_dht_record(Bytes(value.begin(), value.end()), **key, **owner));
    ASSERT_TRUE(published) << published.error();
    w.cut_off_device(i);
  }
  // Joined again; publishes its directory and record with the route it
  // holds once the node has one again, and is reachable: another device's
  // look-up finds its route.
  void bring_back(std::size_t i) {
    w.reconnect_device(i);
    std::optional<Bytes> blob;
    ASSERT_TRUE(w.cores().run_until(
        [&] {
          blob = service(i).current_route_blob();
          return blob && !blob->empty();
        },
        120'000, 500))
        << kNames[i] << " holds no route:\n"
        << w.readiness_text();
    // A publication right after the last one is held off; this one, like
    // that of a new route, is not. Its first writes after the join may time
    // out while its links come back.
    const auto publish = [&] {
      state(i).publication_marker.set(std::nullopt);
      return w.run(publish_identity_directory(blob, w.device(i).state, service(i)));
    };
    auto published = publish();
    for (int attempt = 0; !published && attempt < 5; ++attempt) {
      w.cores().run_until([] { return false; }, 10'000);
      published = publish();
    }
    ASSERT_TRUE(published) << published.error();
    // The node holds the route it had before it was cut off, so holding one
    // says nothing of whether the network serves the record that names it.
    const std::size_t reader = i == kOwen ? kDov : kOwen;
    auto found = w.run(lookup_peer_rendezvous(w.device(reader).state, service(reader), id(i), keys[i]));
    for (int attempt = 0; !found && attempt < 30; ++attempt) {
      w.cores().run_until([] { return false; }, 1'000);
      found = w.run(lookup_peer_rendezvous(w.device(reader).state, service(reader), id(i), keys[i]));
    }
    ASSERT_TRUE(found) << kNames[reader] << " cannot reach " << kNames[i] << ": " << found.error();
  }

  std::vector<std::size_t> handled;
  std::shared_ptr<std::atomic<int64_t>> next_id = std::make_shared<std::atomic<int64_t>>(kClub);
  ActionTable table = ActionTable::standard();
  SingleFlight flights;
};

// Every acceptance case of the lifecycle actions that needs whole devices,
// in one world: the groups Club (Bea, Cal, Dov), Big (20 and 21 members),
// Undo and Doomed (publications made to fail) do not touch each other.
TEST_F(GroupLifecycleOnSim, CreateAddRemoveLeaveDeleteAndUndo) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start();
  if (HasFatalFailure()) return;
  const auto ids = [](std::initializer_list<json> list) {
    json out = json::array();
    for (const json& v : list) out.push_back(v);
    return out;
  };

  // --- Creation with Dov offline: his notice stays pending, the others
  // take the group from theirs. The answer's keys in byte order, the id as
  // text, the count with the owner.
  take_offline(kDov);
  if (HasFatalFailure()) return;
  next_id->store(kClub);
  ::testing::internal::CaptureStderr();
  const std::string created = act(
      kOwen, "group_create",
      {{"name", "  Club "}, {"memberIds", ids({id(kDov), std::to_string(id(kBea)), id(kCal), id(kCal), id(kOwen)})}});
  const std::string create_lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(created, fmt::format(R"({{"group":{{"id":"{}","memberCount":4,"name":"Club","ownerUserId":{},)"
                                 R"("role":"owner"}},"ok":true,"pendingBootstrapCount":1}})",
                                 kClub, id(kOwen)))
      << create_lines;
  EXPECT_EQ(group_row(kOwen, kClub), "1|0|0");
  EXPECT_EQ(members(kOwen, kClub), "Bea:1,Cal:1,Dov:1,Owen:1");
  EXPECT_EQ(pending_on_page(kClub), "Owen:0,Bea:0,Cal:0,Dov:1");
  for (std::size_t i : {kBea, kCal}) {
    handle_incoming(i, 1);
    EXPECT_EQ(group_row(i, kClub), "1|0|0") << kNames[i];
    EXPECT_EQ(members(i, kClub), "Bea:1,Cal:1,Dov:1,Owen:1") << kNames[i];
  }
  // Dov is back; the heartbeat's pass, once his entry is due, reaches him.
  bring_back(kDov);
  if (HasFatalFailure()) return;
  auto passed = w.run(group_bootstrap_retry_pass_at(w.device(kOwen).state, service(kOwen),
                                                    utc_now().seconds + kGroupBootstrapRetrySeconds + 1));
  ASSERT_TRUE(passed) << passed.error();
  EXPECT_EQ(pending_on_page(kClub), "Owen:0,Bea:0,Cal:0,Dov:0");
  handle_incoming(kDov, 1);
  EXPECT_EQ(group_row(kDov, kClub), "1|0|0");

  // --- The undo table: each publication fails for lack of the group's
  // owner key; each answers the publication's text.
  {
    // Creation, with an id whose owner-key entry exists beforehand: no rows.
    lumerk::SecureKeyring vault(state(kOwen).vault_application);
    ASSERT_TRUE(vault.set_value(kGroupOwnerService, group_account(id(kOwen), kDoomed), "stale owner key"));
    next_id->store(kDoomed);
    EXPECT_EQ(act(kOwen, "group_create", {{"name", "Doomed"}, {"memberIds", ids({id(kBea)})}}),
              "error: " + kIncomplete);
    EXPECT_EQ(text(kOwen, "SELECT ''||COUNT(*) FROM local_groups WHERE group_id=?", {kDoomed}), "0");
    EXPECT_EQ(text(kOwen, "SELECT ''||COUNT(*) FROM local_group_members WHERE group_id=?", {kDoomed}), "0");
    EXPECT_EQ(queued(kDoomed), "");

    // Undo: Bea and Extra00 (whose bootstrap stays pending), published
    // once; then its owner key goes.
    next_id->store(kUndo);
    EXPECT_EQ(act(kOwen, "group_create", {{"name", "Undo"}, {"memberIds", ids({id(kBea), kExtra})}}),
              fmt::format(R"({{"group":{{"id":"{}","memberCount":3,"name":"Undo","ownerUserId":{},)"
                          R"("role":"owner"}},"ok":true,"pendingBootstrapCount":1}})",
                          kUndo, id(kOwen)));
    handle_incoming(kBea, 1);
    ASSERT_TRUE(vault.delete_value(kGroupOwnerService, group_account(id(kOwen), kUndo)));
    const struct {
      const char* name;
      const char* action;
      json body;
      std::string row;  // "revision|deleted|left" after the undo
      std::string members;
      std::string queued;
    } cases[] = {
        {"addition",
         "group_add_members",
         {{"groupId", kUndo}, {"memberIds", ids({kExtra + 1})}},
         "1|0|0",
         "Bea:1,Extra00:1,Extra01:0,Owen:1",
         "Extra00"},
        {"removal of a pending member",
         "group_remove_member",
         {{"groupId", kUndo}, {"userId", kExtra}},
         "1|0|0",
         "Bea:1,Extra00:1,Extra01:0,Owen:1",
         "Extra00"},
        {"removal of a reached member",
         "group_remove_member",
         {{"groupId", kUndo}, {"userId", id(kBea)}},
         "1|0|0",
         "Bea:1,Extra00:1,Extra01:0,Owen:1",
         "Extra00"},
        {"deletion", "group_delete", {{"groupId", kUndo}}, "2|0|0", "Bea:1,Extra00:1,Extra01:0,Owen:1", "Extra00"},
    };
    for (const auto& c : cases) {
      const std::size_t bea_seen = w.device(kBea).seen->incoming_copies().size();
      EXPECT_EQ(act(kOwen, c.action, c.body), "error: " + kIncomplete) << c.name;
      EXPECT_EQ(group_row(kOwen, kUndo), c.row) << c.name;
      EXPECT_EQ(members(kOwen, kUndo), c.members) << c.name;
      EXPECT_EQ(queued(kUndo), c.queued) << c.name;
      w.cores().run_until([] { return false; }, 500);
      EXPECT_EQ(w.device(kBea).seen->incoming_copies().size(), bea_seen) << c.name;
    }
    EXPECT_EQ(group_row(kBea, kUndo), "1|0|0");
  }

  // --- Additions. Only ids that are members already: nothing written to
  // the DHT, the current pending count.
  {
    const uint64_t written = writes(kOwen);
    EXPECT_EQ(act(kOwen, "group_add_members",
                  {{"groupId", kClub}, {"memberIds", ids({id(kCal), std::to_string(id(kBea)), id(kOwen)})}}),
              R"({"added":0,"ok":true,"pendingBootstrapCount":0})");
    EXPECT_EQ(writes(kOwen), written);
    EXPECT_EQ(group_row(kOwen, kClub), "1|0|0");
  }
  {
    // Big: the owner and 19 others are 20; two more are too many, one is
    // taken; at 21 no one more is.
    json nineteen = json::array();
    for (int64_t k = 0; k < 19; ++k) nineteen.push_back(kExtra + k);
    next_id->store(kBig);
    const std::string big = act(kOwen, "group_create", {{"name", "Big"}, {"memberIds", nineteen}});
    EXPECT_NE(big.find(R"("memberCount":20)"), std::string::npos) << big;
    const std::string limit = "error: Groups can contain at most 21 members.";
    EXPECT_EQ(act(kOwen, "group_add_members", {{"groupId", kBig}, {"memberIds", ids({kExtra + 19, kExtra + 20})}}),
              limit);
    EXPECT_EQ(group_row(kOwen, kBig), "1|0|0");
    EXPECT_EQ(act(kOwen, "group_add_members", {{"groupId", kBig}, {"memberIds", ids({kExtra + 19})}}),
              R"({"added":1,"ok":true,"pendingBootstrapCount":20})");
    EXPECT_EQ(group_row(kOwen, kBig), "2|0|0");
    EXPECT_EQ(text(kOwen, "SELECT ''||COUNT(*) FROM local_group_members WHERE group_id=? AND active=1", {kBig}), "21");
    EXPECT_EQ(act(kOwen, "group_add_members", {{"groupId", kBig}, {"memberIds", ids({id(kBea)})}}), limit);
    EXPECT_EQ(group_row(kOwen, kBig), "2|0|0");
  }

  // --- Removal of Cal: the others are told; his device, once it applies
  // the next manifest, has the group left. A group left here is left
  // again without traffic.
  EXPECT_EQ(act(kOwen, "group_remove_member", {{"groupId", kClub}, {"userId", id(kCal)}}), R"({"ok":true})");
  EXPECT_EQ(group_row(kOwen, kClub), "2|0|0");
  EXPECT_EQ(members(kOwen, kClub), "Bea:1,Cal:0,Dov:1,Owen:1");
  for (std::size_t i : {kBea, kDov}) {
    handle_incoming(i, 1);
    EXPECT_EQ(members(i, kClub), "Bea:1,Cal:0,Dov:1,Owen:1") << kNames[i];
  }
  EXPECT_EQ(page_state(kCal, kClub), "active");
  auto cal_read = w.run(read_group_manifest(w.device(kCal).state, service(kCal), kClub, true));
  ASSERT_TRUE(cal_read) << cal_read.error();
  EXPECT_EQ(group_row(kCal, kClub), "2|0|1");
  EXPECT_EQ(page_state(kCal, kClub), std::string("This group is no longer active on this device."));
  {
    const auto before = traffic(kCal);
    EXPECT_EQ(act(kCal, "group_leave", {{"groupId", kClub}}), R"({"ok":true})");
    EXPECT_EQ(traffic(kCal), before);
  }

  // Cal comes back by upsert with the name and key his contact holds now,
  // not those his old row kept; Extra20 joins him and stays pending.
  sql(kOwen, "UPDATE local_group_members SET username='Old Cal', public_key=? WHERE group_id=? AND peer_user_id=?",
      {key_text(0x99), kClub, id(kCal)});
  sql(kOwen, "UPDATE local_contacts SET username='Calvin' WHERE peer_user_id=?", {id(kCal)});
  EXPECT_EQ(act(kOwen, "group_add_members", {{"groupId", kClub}, {"memberIds", ids({id(kCal), kExtra + 20})}}),
            R"({"added":2,"ok":true,"pendingBootstrapCount":1})");
  EXPECT_EQ(group_row(kOwen, kClub), "3|0|0");
  EXPECT_EQ(text(kOwen,
                 "SELECT username||'|'||role||'|'||active||'|'||(public_key=?) FROM local_group_members WHERE "
                 "group_id=? AND peer_user_id=?",
                 {keys[kCal], kClub, id(kCal)}),
            "Calvin|member|1|1");
  EXPECT_EQ(queued(kClub), "Extra20");
  for (std::size_t i : {kBea, kCal, kDov}) handle_incoming(i, 1);
  EXPECT_EQ(members(kBea, kClub), "Bea:1,Calvin:1,Dov:1,Extra20:1,Owen:1");

  // --- Leaving. The owner cannot.
  EXPECT_EQ(act(kOwen, "group_leave", {{"groupId", kClub}}),
            "error: The group owner must delete the group instead of leaving it.");
  // With the owner offline, Bea's request cannot be delivered: the page
  // is told so in a sentence, the look-up's own text goes to the log, and
  // the group stays active on her device.
  take_offline(kOwen);
  if (HasFatalFailure()) return;
  auto owner_lookup = w.run(lookup_peer_rendezvous(w.device(kBea).state, service(kBea), id(kOwen), keys[kOwen]));
  ASSERT_FALSE(owner_lookup);
  EXPECT_EQ(owner_lookup.error(), "Peer DHT rendezvous lookup failed: Desktop: DHT rendezvous route is invalid");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(act(kBea, "group_leave", {{"groupId", kClub}}),
            "error: Peer DHT rendezvous lookup failed: none of this person's devices can be reached on the network "
            "now. Try again in a minute.");
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("[Secure] group_leave failed: " + owner_lookup.error().text + "\n"), std::string::npos)
      << logged;
  EXPECT_EQ(group_row(kBea, kClub), "3|0|0");
  bring_back(kOwen);
  if (HasFatalFailure()) return;
  // Back: her request goes out and the group is left on her device; the
  // owner's processing of it drops her and tells the others.
  EXPECT_EQ(act(kBea, "group_leave", {{"groupId", kClub}}), R"({"ok":true})");
  EXPECT_EQ(group_row(kBea, kClub), "3|0|1");
  const std::vector<IncomingOutcome> at_owner = handle_incoming(kOwen, 1);
  ASSERT_EQ(at_owner.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<GroupLeaveRequested>(at_owner[0]));
  EXPECT_EQ(std::get<GroupLeaveRequested>(at_owner[0]), (GroupLeaveRequested{kClub, id(kBea)}));
  ::testing::internal::CaptureStderr();
  w.run(group_leave_task(w.device(kOwen).state, service(kOwen), kClub, id(kBea)));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(group_row(kOwen, kClub), "4|0|0");
  EXPECT_EQ(members(kOwen, kClub), "Bea:0,Calvin:1,Dov:1,Extra20:1,Owen:1");
  for (std::size_t i : {kCal, kDov}) {
    handle_incoming(i, 1);
    EXPECT_EQ(members(i, kClub), "Bea:0,Calvin:1,Dov:1,Extra20:1,Owen:1") << kNames[i];
  }

  // --- Deletion. A member cannot; the owner's reaches the members'
  // devices and empties his queue.
  EXPECT_EQ(act(kDov, "group_delete", {{"groupId", kClub}}), "error: Only the group owner can delete this group.");
  EXPECT_EQ(group_row(kDov, kClub), "4|0|0");
  ASSERT_EQ(queued(kClub), "Extra20");
  EXPECT_EQ(act(kOwen, "group_delete", {{"groupId", kClub}}), R"({"ok":true})");
  EXPECT_EQ(group_row(kOwen, kClub), "5|1|0");
  EXPECT_EQ(text(kOwen, "SELECT ''||COUNT(*) FROM local_group_bootstrap_delivery WHERE group_id=?", {kClub}), "0");
  for (std::size_t i : {kCal, kDov}) {
    handle_incoming(i, 1);
    EXPECT_EQ(group_row(i, kClub), "5|1|1") << kNames[i];
    EXPECT_EQ(page_state(i, kClub), std::string("This group is no longer active on this device.")) << kNames[i];
  }
  // A group deleted here is left without traffic.
  const auto before = traffic(kDov);
  EXPECT_EQ(act(kDov, "group_leave", {{"groupId", kClub}}), R"({"ok":true})");
  EXPECT_EQ(traffic(kDov), before);
  EXPECT_EQ(group_row(kDov, kClub), "5|1|1");
  nothing_unhandled();
}

}  // namespace
}  // namespace messenger::group_lifecycle_devices_tests
