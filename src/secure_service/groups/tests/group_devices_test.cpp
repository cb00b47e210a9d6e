// A group between whole messenger devices on the simulated network (six
// public cores and three devices, a fourth for Pat when a test starts it):
// Owen owns "Club" on device 0, Mia (device 1) and Noor (device 2) are
// members, and Pat is a member whose one device's rendezvous record has
// expired, or a whole device of his own (device 3). The owner publishes the manifest
// record; the members take it from the notice (validation with Owen as the
// declared owner) and then keep it current from the record. What is read
// from and written to the DHT is counted by the devices' network metrics.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "credential_store/secure.h"
#include "credential_store/testing/private_secret_service.h"
#include "src/lumerk_service/testing/device_world.h"
#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/accounts/vault/vault_entries.h"
#include "src/secure_service/chat_events/chat_events.h"
#include "src/secure_service/conversations/group_views.h"
#include "src/secure_service/conversations/read_receipt_resend.h"
#include "src/secure_service/conversations/recipients.h"
#include "src/secure_service/directory/identity_publication.h"
#include "src/secure_service/directory/peer_lookup.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/rendezvous_record.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/formats/wire_sealing.h"
#include "src/secure_service/groups/bootstrap_queue.h"
#include "src/secure_service/groups/manifest_notices.h"
#include "src/secure_service/groups/manifest_record.h"
#include "src/secure_service/groups/manifest_validation.h"
#include "src/secure_service/history/tests/page_json.h"
#include "src/secure_service/inbox/delivery_followups.h"
#include "src/secure_service/inbox/incoming_dispatcher.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/testing/devices_on_sim.h"
#include "src/secure_service/trust/peer_security.h"

namespace messenger::group_devices_tests {
namespace {

using lumerk::testing::PrivateSecretService;
using testing::DeviceWorldOptions;
using Bytes = std::vector<uint8_t>;

constexpr int64_t kClub = 501;
constexpr int64_t kPat = 9001;
constexpr std::size_t kOwen = 0, kMia = 1, kNoor = 2, kPatDevice = 3;
constexpr const char* kOld = "2020-01-01T00:00:00Z";

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string key_text(uint8_t fill) {
  crypto::Key key{};
  key.fill(fill);
  return encode_base64(key);
}
const std::string kPatKey = key_text(0x77);

class GroupOnSim : public testing::DevicesOnSim {
 protected:
  GroupOnSim() : DevicesOnSim(DeviceWorldOptions{41, 4, 6}) {}

  // The three devices (four with `pat_device`) with routes and signed-up
  // identities that published their records; the owner's Club with its four
  // members, published once, and taken by Mia and Noor from the notice.
  void start(bool pat_device = false) {
    std::vector<std::string_view> names = {"Owen", "Mia", "Noor", "Pat"};
    names.resize(pat_device ? 4 : 3);
    start_users(names);
    if (HasFatalFailure()) return;

    std::vector<std::size_t> known_members = {kMia, kNoor};
    std::optional<OwnedRecordTexts> pat_record;
    if (pat_device) {
      pat_id = id(kPatDevice);
      pat_key = keys[kPatDevice];
      known_members.push_back(kPatDevice);
    } else {
      // Pat's device was last seen four minutes ago: its record has expired.
      RendezvousRecord pat;
      pat.v = 1;
      pat.user_id = kPat;
      pat.username = "Pat";
      pat.device_id = "pat-laptop";
      pat.device_name = "Laptop";
      pat.encryption_public_key = kPatKey;
      pat.route_blob = "AQID";
      pat.app_version = std::string(testing::kDeviceProgramVersion);
      pat.updated_at = format_rfc3339_utc(utc_now().seconds - 240);
      pat.expires_at = format_rfc3339_utc(utc_now().seconds - 60);
      auto written = w.run(service(kNoor).publish_own_dht_record(bytes_of(serialize_rendezvous_record(pat).value()),
                                                                 std::nullopt, std::nullopt));
      ASSERT_TRUE(written) << written.error();
      pat_record = *written;
    }

    // The owner's rows, as creating the group writes them, and what its
    // contacts told it of the members' directories and devices.
    sql(kOwen, "INSERT INTO local_groups VALUES(?,?,'Club',?,'owner','',1,0,0,0,?,?,NULL)",
        {id(kOwen), kClub, id(kOwen), std::string(kOld), std::string(kOld)});
    member(kOwen, kClub, id(kOwen), "Owen", keys[kOwen], "owner");
    for (std::size_t i : known_members) {
      member(kOwen, kClub, id(i), contexts[i].username, keys[i], "member");
      sql(kOwen, "INSERT INTO secure_peer_identity_records VALUES(?,?,?,?)",
          {id(kOwen), id(i), *contexts[i].identity_record_key, std::string(kOld)});
      sql(kOwen, "INSERT INTO secure_peer_rendezvous VALUES(?,?,?,'Desk',?,'',NULL,?,?)",
          {id(kOwen), id(i), contexts[i].device_id, *contexts[i].rendezvous_record_key, std::string(kOld),
           std::string(kOld)});
    }
    if (!pat_device) {
      member(kOwen, kClub, kPat, "Pat", kPatKey, "member");
      sql(kOwen, "INSERT INTO secure_peer_rendezvous VALUES(?,?,'pat-laptop','Laptop',?,'',NULL,?,?)",
          {id(kOwen), kPat, pat_record->record_key, std::string(kOld), std::string(kOld)});
    }

    ASSERT_EQ(vault_entry(kOwen, "tarnwick.messenger.lumerk.group-record"), std::nullopt);
    ASSERT_EQ(vault_entry(kOwen, "tarnwick.messenger.lumerk.group-owner"), std::nullopt);
    writes_before_first = writes(kOwen);
    auto first = publish();
    ASSERT_TRUE(first) << first.error();
    record_key = first->record_key;
    // The members take the manifest from the owner's notice: Owen is their
    // accepted buddy.
    for (std::size_t i : {kMia, kNoor}) {
      sql(i,
          "INSERT INTO local_contacts(account_user_id,peer_user_id,username,public_key,added_at,updated_at) "
          "VALUES(?,?,'Owen',?,?,?)",
          {id(i), id(kOwen), keys[kOwen], std::string(kOld), std::string(kOld)});
      auto taken =
          validate_group_manifest(state(i), record_key, first->manifest, DeclaredGroupOwner{id(kOwen), keys[kOwen]});
      ASSERT_TRUE(taken) << taken.error();
      ASSERT_TRUE(*taken);
    }
  }

  void member(std::size_t i, int64_t group, int64_t peer, const std::string& name, const std::string& key,
              const std::string& role) {
    sql(i, "INSERT INTO local_group_members VALUES(?,?,?,?,?,?,1,?)",
        {id(i), group, peer, name, key, role, std::string(kOld)});
  }
  // "revision|deleted|left|record key" of a device's group row.
  std::string group_row(std::size_t i, int64_t group = kClub) {
    return text(i,
                "SELECT revision||'|'||deleted||'|'||left_locally||'|'||manifest_record_key FROM local_groups "
                "WHERE account_user_id=? AND group_id=?",
                {id(i), group});
  }
  // The group's members on a device as "name:active", by name.
  std::string members(std::size_t i, int64_t group = kClub) {
    return text(i,
                "SELECT group_concat(r) FROM (SELECT username||':'||active AS r FROM local_group_members WHERE "
                "account_user_id=? AND group_id=? ORDER BY username)",
                {id(i), group});
  }
  // Every row of the tables a manifest read may write on a device, one
  // text per table.
  std::string tables(std::size_t i) {
    std::string out;
    for (const char* table : {"local_groups", "local_group_members", "secure_peers", "secure_peer_rendezvous",
                              "secure_peer_identity_records"}) {
      const std::string columns =
          text(i, "SELECT group_concat('quote(' || name || ')', '||''|''||') FROM pragma_table_info(?)",
               {std::string(table)});
      out += std::string(table) + "=" +
             text(i, "SELECT COALESCE(group_concat(r, ';'), '') FROM (SELECT " + columns + " AS r FROM " + table +
                         " ORDER BY r)") +
             "\n";
    }
    return out;
  }
  void set_synced(std::size_t i, const std::optional<std::string>& at, int64_t group = kClub) {
    if (at)
      sql(i, "UPDATE local_groups SET last_synced_at=? WHERE group_id=?", {*at, group});
    else
      sql(i, "UPDATE local_groups SET last_synced_at=NULL WHERE group_id=?", {group});
  }

  lumerk::Result<PublishedGroupManifest, std::string> publish(bool deleted = false, int64_t group = kClub) {
    return w.run(publish_group_manifest(w.device(kOwen).state, service(kOwen), group, deleted));
  }
  lumerk::Result<void, std::string> read(std::size_t i, bool force, int64_t group = kClub) {
    return w.run(read_group_manifest(w.device(i).state, service(i), group, force));
  }
  std::optional<std::string> vault_entry(std::size_t i, std::string_view service_name, int64_t group = kClub) {
    auto read = service_name == kGroupRecordService ? read_group_record_key(state(i), id(i), group)
                                                    : read_group_owner_key(state(i), id(i), group);
    EXPECT_TRUE(read) << read.error();
    return read ? *read : std::nullopt;
  }
  // The manifest the record holds now, read by another device.
  std::optional<GroupManifest> record_manifest(std::size_t reader) {
    auto value = w.run(service(reader).read_dht_record_value(record_key));
    EXPECT_TRUE(value) << value.error();
    if (!value) return std::nullopt;
    auto manifest = parse_group_manifest(value->data);
    EXPECT_TRUE(manifest);
    return manifest ? std::optional<GroupManifest>(*manifest) : std::nullopt;
  }

  // Runs until device `i` was handed its `count`-th app message, then a
  // little longer (a second copy sent beside it has arrived by then; a
  // later one is left to nothing_unhandled); what it was handed. The ones
  // before it were each taken by an earlier call.
  std::vector<Bytes> received(std::size_t i, std::size_t count) {
    EXPECT_EQ(taken.at(i), count - 1) << "device " << i << " was handed a message no step took";
    w.cores().run_until([&] { return w.device(i).seen->incoming_copies().size() >= count; }, 60'000);
    w.cores().run_until([] { return false; }, 500);
    taken[i] = count;
    return w.device(i).seen->incoming_copies();
  }
  // Once the network had three seconds more: no device was handed an app
  // message that received did not take.
  void nothing_unhandled() {
    w.cores().run_until([] { return false; }, 3'000);
    for (std::size_t i = 0; i < w.device_count(); ++i)
      EXPECT_EQ(w.device(i).seen->incoming_copies().size(), taken[i]) << "device " << i;
  }

  std::string record_key;
  uint64_t writes_before_first = 0;
  // How many app messages of each device received took.
  std::vector<std::size_t> taken = std::vector<std::size_t>(4, 0);
  // Pat's user id and key text: his own device's once started.
  int64_t pat_id = kPat;
  std::string pat_key = kPatKey;
};

TEST_F(GroupOnSim, ManifestPublicationAndMemberReads) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start();
  if (HasFatalFailure()) return;

  // The first publication: a new record, both credentials stored, the row
  // pointing at it, synchronised at the time it was updated.
  EXPECT_GT(writes(kOwen), writes_before_first);
  EXPECT_EQ(vault_entry(kOwen, "tarnwick.messenger.lumerk.group-record"), std::optional<std::string>(record_key));
  const std::optional<std::string> owner_keypair = vault_entry(kOwen, kGroupOwnerService);
  ASSERT_TRUE(owner_keypair);
  EXPECT_FALSE(owner_keypair->empty());
  EXPECT_EQ(group_row(kOwen), "1|0|0|" + record_key);
  EXPECT_EQ(text(kOwen, "SELECT updated_at FROM local_groups"), text(kOwen, "SELECT last_synced_at FROM local_groups"));
  EXPECT_NE(text(kOwen, "SELECT updated_at FROM local_groups"), kOld);
  std::optional<GroupManifest> published = record_manifest(kMia);
  ASSERT_TRUE(published);
  EXPECT_EQ(published->group_id, kClub);
  EXPECT_EQ(published->revision, 1);
  EXPECT_FALSE(published->deleted);
  EXPECT_EQ(published->members.size(), 4u);
  // The members took it from the notice with its record key.
  for (std::size_t i : {kMia, kNoor}) {
    EXPECT_EQ(group_row(i), "1|0|0|" + record_key) << i;
    EXPECT_EQ(members(i), "Mia:1,Noor:1,Owen:1,Pat:1") << i;
  }

  // Mia's reads. A group without a record key reads nothing, forced or not.
  sql(kMia, "INSERT INTO local_groups VALUES(?,77,'Other',?,'member','',1,0,0,0,?,?,NULL)",
      {id(kMia), id(kOwen), std::string(kOld), std::string(kOld)});
  // Each case sets its sync time from the clock's second at its start.
  int64_t now = 0;
  struct ReadCase {
    const char* name;
    std::function<void()> arrange;
    bool force;
    bool fetches;
    int64_t group = kClub;
  };
  const ReadCase cases[] = {
      {"no record key", [] {}, true, false, 77},
      {"14 s after the sync", [&] { set_synced(kMia, format_rfc3339_utc(now - 14)); }, false, false},
      {"15 s after the sync", [&] { set_synced(kMia, format_rfc3339_utc(now - 15)); }, false, true},
      {"never synced", [&] { set_synced(kMia, std::nullopt); }, false, true},
      {"unparsable sync time", [&] { set_synced(kMia, "last Tuesday"); }, false, true},
      {"sync time in the future", [&] { set_synced(kMia, format_rfc3339_utc(now + 600)); }, false, false},
      {"fresh but forced", [&] { set_synced(kMia, format_rfc3339_utc(now)); }, true, true},
      {"left, forced", [&] { sql(kMia, "UPDATE local_groups SET left_locally=1 WHERE group_id=?", {kClub}); }, true,
       false},
      {"deleted, forced",
       [&] { sql(kMia, "UPDATE local_groups SET left_locally=0,deleted=1 WHERE group_id=?", {kClub}); }, true, false},
  };
  for (const ReadCase& c : cases) {
    // The read checks freshness against the real clock: a second that
    // turned between the set-up and that check moves the gap the case set
    // up (14 s becomes 15), so such a case is tried again.
    for (int attempt = 0;; ++attempt) {
      now = utc_now().seconds;
      c.arrange();
      const uint64_t before = reads(kMia);
      auto done = read(kMia, c.force, c.group);
      ASSERT_TRUE(done) << c.name << ": " << done.error();
      const bool fetched = reads(kMia) != before;
      if (fetched != c.fetches && utc_now().seconds != now && attempt < 3) continue;
      EXPECT_EQ(reads(kMia), before + (c.fetches ? 1 : 0)) << c.name;
      break;
    }
  }
  sql(kMia, "UPDATE local_groups SET deleted=0 WHERE group_id=?", {kClub});
  EXPECT_EQ(group_row(kMia), "1|0|0|" + record_key);

  // A record that holds another group's manifest, and one that holds no
  // JSON: refused, nothing changed.
  auto not_json = w.run(service(kOwen).publish_own_dht_record(bytes_of("{not json"), std::nullopt, std::nullopt));
  ASSERT_TRUE(not_json) << not_json.error();
  const struct {
    std::string key;
    std::string text;
  } refused[] = {
      {record_key, "Group DHT manifest ID does not match the local group."},
      {not_json->record_key, "Group DHT manifest contains invalid JSON."},
  };
  for (const auto& c : refused) {
    sql(kMia, "UPDATE local_groups SET manifest_record_key=? WHERE group_id=77", {c.key});
    const std::string before = tables(kMia);
    const uint64_t read_before = reads(kMia);
    auto failed = read(kMia, true, 77);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.text);
    EXPECT_EQ(reads(kMia), read_before + 1);
    EXPECT_EQ(tables(kMia), before);
    EXPECT_EQ(group_row(kMia, 77), "1|0|0|" + c.key);
  }

  // The owner removes Pat and publishes again into the same record; Mia's
  // forced read applies it, Noor's unforced one right after her sync does
  // not look.
  sql(kOwen, "UPDATE local_groups SET revision=2");
  sql(kOwen, "UPDATE local_group_members SET active=0 WHERE peer_user_id=?", {kPat});
  const uint64_t written = writes(kOwen);
  auto second = publish();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->record_key, record_key);
  EXPECT_EQ(second->manifest.revision, 2);
  EXPECT_GT(writes(kOwen), written);
  EXPECT_EQ(vault_entry(kOwen, "tarnwick.messenger.lumerk.group-record"), std::optional<std::string>(record_key));
  EXPECT_EQ(vault_entry(kOwen, "tarnwick.messenger.lumerk.group-owner"), owner_keypair);
  auto applied = read(kMia, true);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(group_row(kMia), "2|0|0|" + record_key);
  EXPECT_EQ(members(kMia), "Mia:1,Noor:1,Owen:1,Pat:0");
  set_synced(kNoor, now_rfc3339());
  auto skipped = read(kNoor, false);
  ASSERT_TRUE(skipped) << skipped.error();
  EXPECT_EQ(group_row(kNoor), "1|0|0|" + record_key);

  // Deletion: the flag is stored with the record key and the times.
  auto deletion = publish(true);
  ASSERT_TRUE(deletion) << deletion.error();
  EXPECT_TRUE(deletion->manifest.deleted);
  EXPECT_EQ(group_row(kOwen), "2|1|0|" + record_key);
  EXPECT_EQ(text(kOwen, "SELECT updated_at FROM local_groups"), text(kOwen, "SELECT last_synced_at FROM local_groups"));
  // Mia applies it; a deleted manifest that lists her also marks the group
  // left here.
  auto deleted = read(kMia, true);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(group_row(kMia), "2|1|1|" + record_key);

  // A member cannot publish: refused before anything is written.
  const uint64_t mia_writes = writes(kMia);
  auto by_member = w.run(publish_group_manifest(w.device(kMia).state, service(kMia), kClub, false));
  ASSERT_FALSE(by_member);
  EXPECT_EQ(by_member.error(), "Only the group owner can publish the group manifest.");
  EXPECT_EQ(writes(kMia), mia_writes);

  // The pointer cannot be saved: the record holds the new manifest already
  // and the row stays as it was (still deleted).
  const std::string row_query = "SELECT revision||'|'||deleted||'|'||updated_at||'|'||last_synced_at FROM local_groups";
  sql(kOwen, "UPDATE local_groups SET revision=3");
  sql(kOwen, "CREATE TRIGGER refuse_pointer BEFORE UPDATE OF manifest_record_key ON local_groups BEGIN "
             "SELECT RAISE(ABORT, 'pointer refused'); END");
  const std::string unsaved_row = text(kOwen, row_query);
  auto unsaved = publish();
  ASSERT_FALSE(unsaved);
  EXPECT_TRUE(unsaved.error().starts_with("Could not save published group manifest pointer: ")) << unsaved.error();
  EXPECT_NE(unsaved.error().find("pointer refused"), std::string::npos) << unsaved.error();
  EXPECT_EQ(text(kOwen, row_query), unsaved_row);
  std::optional<GroupManifest> ahead = record_manifest(kNoor);
  ASSERT_TRUE(ahead);
  EXPECT_EQ(ahead->revision, 3);
  EXPECT_FALSE(ahead->deleted);
  sql(kOwen, "DROP TRIGGER refuse_pointer");

  // One of the two credentials gone: refused before anything is written.
  lumerk::SecureKeyring vault(state(kOwen).vault_application);
  ASSERT_TRUE(vault.delete_value(kGroupOwnerService, group_account(id(kOwen), kClub)));
  sql(kOwen, "UPDATE local_groups SET revision=4");
  const std::string row_before = text(kOwen, row_query);
  const uint64_t writes_before = writes(kOwen);
  auto incomplete = publish();
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error(), "DHT rendezvous credentials are incomplete on this device.");
  EXPECT_EQ(writes(kOwen), writes_before);
  EXPECT_EQ(text(kOwen, row_query), row_before);
  EXPECT_EQ(vault_entry(kOwen, "tarnwick.messenger.lumerk.group-record"), std::optional<std::string>(record_key));
  EXPECT_EQ(vault_entry(kOwen, "tarnwick.messenger.lumerk.group-owner"), std::nullopt);
  std::optional<GroupManifest> still = record_manifest(kNoor);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->revision, 3);
}

TEST_F(GroupOnSim, DeliveryToMembers) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start();
  if (HasFatalFailure()) return;

  // Mia's recipients: Owen and Noor with their devices' routes, Pat with
  // none; the record was read first.
  const uint64_t before = reads(kMia);
  auto listed = w.run(group_recipients(w.device(kMia).state, service(kMia), kClub));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_GT(reads(kMia), before);
  ASSERT_EQ(listed->size(), 3u);
  const std::vector<std::pair<std::string, std::vector<Bytes>>> expected = {
      {"Owen", {*blobs[kOwen]}}, {"Noor", {*blobs[kNoor]}}, {"Pat", {}}};
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_EQ((*listed)[k].username, expected[k].first);
    EXPECT_EQ((*listed)[k].routes, expected[k].second) << expected[k].first;
  }
  EXPECT_EQ((*listed)[0].user_id, id(kOwen));
  EXPECT_EQ((*listed)[0].public_key, contexts[kOwen].identity_keypair->public_key);
  EXPECT_EQ((*listed)[2].user_id, kPat);
  EXPECT_EQ(state(kMia).last_route_discovery_source.get(), std::optional<std::string>("LUMERK DHT GROUP MANIFEST"));

  // Delivery to Pat fails with the route lookup's own text; to Noor, her
  // device is handed exactly one envelope, sealed by Mia for her.
  auto pat_lookup = w.run(lookup_peer_rendezvous(w.device(kMia).state, service(kMia), kPat, kPatKey));
  ASSERT_FALSE(pat_lookup);
  EXPECT_TRUE(pat_lookup.error().text.starts_with("Peer DHT rendezvous lookup failed: ")) << pat_lookup.error();
  const SecureEvent hello = new_message_event(contexts[kMia], "group", kClub, "hello club", std::nullopt);
  auto to_pat = w.run(deliver_to_group_member(w.device(kMia).state, service(kMia), kPatKey, kPat, hello));
  ASSERT_FALSE(to_pat);
  EXPECT_EQ(to_pat.error().text, pat_lookup.error().text);
  auto to_noor = w.run(deliver_to_group_member(w.device(kMia).state, service(kMia), keys[kNoor], id(kNoor), hello));
  ASSERT_TRUE(to_noor) << to_noor.error();
  const std::vector<Bytes> at_noor = received(kNoor, 1);
  ASSERT_EQ(at_noor.size(), 1u);
  auto opened = open_wire_envelope(contexts[kNoor], at_noor[0]);
  ASSERT_TRUE(opened) << opened.error().reason;
  EXPECT_EQ(opened->event, hello);
  EXPECT_EQ(opened->sender_key, keys[kMia]);

  // Noor leaves locally: no recipients, but her conversation peers still
  // resolve from the stored members.
  sql(kNoor, "UPDATE local_groups SET left_locally=1 WHERE group_id=?", {kClub});
  auto inactive = w.run(group_recipients(w.device(kNoor).state, service(kNoor), kClub));
  ASSERT_FALSE(inactive);
  EXPECT_EQ(inactive.error(), "This group is no longer active on this device.");
  auto owen = w.run(resolve_conversation_peer(w.device(kNoor).state, service(kNoor), "group", kClub, id(kOwen)));
  ASSERT_TRUE(owen) << owen.error();
  EXPECT_EQ(owen->username, "Owen");
  EXPECT_EQ(owen->public_key, contexts[kOwen].identity_keypair->public_key);
  EXPECT_EQ(owen->routes, std::vector<Bytes>{*blobs[kOwen]});

  // A group where only the owner is left.
  sql(kOwen, "INSERT INTO local_groups VALUES(?,502,'Solo',?,'owner','',1,0,0,0,?,?,NULL)",
      {id(kOwen), id(kOwen), std::string(kOld), std::string(kOld)});
  member(kOwen, 502, id(kOwen), "Owen", keys[kOwen], "owner");
  auto alone = w.run(group_recipients(w.device(kOwen).state, service(kOwen), 502));
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error(), "Group has no other active members.");

  // Read receipts on Mia for a message of Noor's and one of Owen's; the
  // owner has removed Noor since. The first stays pending, the second
  // reaches Owen and its row waits for his acknowledgement, with the wire
  // id it went out under.
  sql(kOwen, "UPDATE local_groups SET revision=2 WHERE group_id=?", {kClub});
  sql(kOwen, "UPDATE local_group_members SET active=0 WHERE group_id=? AND peer_user_id=?", {kClub, id(kNoor)});
  auto removed = publish();
  ASSERT_TRUE(removed) << removed.error();
  for (const auto& [wire, sender] : {std::pair{"w-noor", id(kNoor)}, std::pair{"w-owen", id(kOwen)}})
    sql(kMia, "INSERT INTO secure_pending_read_receipts VALUES(?,?,'group',?,?,?,NULL,NULL)",
        {id(kMia), std::string(wire), kClub, sender, std::string(kOld)});
  const std::size_t at_owen_before = w.device(kOwen).seen->incoming_copies().size();
  auto sent = w.run(send_pending_read_receipts(w.device(kMia).state, service(kMia), "group", kClub,
                                               {{"w-noor", id(kNoor)}, {"w-owen", id(kOwen)}}));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, 1u);
  EXPECT_EQ(text(kMia, "SELECT group_concat(wire_id||':'||(receipt_wire_id IS NOT NULL)) FROM (SELECT * FROM "
                       "secure_pending_read_receipts ORDER BY wire_id)"),
            "w-noor:0,w-owen:1");
  EXPECT_EQ(members(kMia), "Mia:1,Noor:0,Owen:1,Pat:1");
  const std::vector<Bytes> at_owen = received(kOwen, at_owen_before + 1);
  ASSERT_EQ(at_owen.size(), at_owen_before + 1);
  auto receipt = open_wire_envelope(contexts[kOwen], at_owen.back());
  ASSERT_TRUE(receipt) << receipt.error().reason;
  EXPECT_EQ(receipt->event.kind, "read");
  EXPECT_EQ(receipt->event.ack_for, "w-owen");
  EXPECT_EQ(receipt->event.conversation_type, "group");
  EXPECT_EQ(receipt->event.target_id, kClub);
  EXPECT_EQ(receipt->event.sender_user_id, id(kMia));
  EXPECT_EQ(text(kMia, "SELECT receipt_wire_id FROM secure_pending_read_receipts WHERE wire_id='w-owen'"),
            receipt->event.wire_id);

  // Mia acknowledges a group message of Owen's: it reaches him with the
  // group as target. One of Noor's, removed since, is refused with the
  // resolution's text.
  IncomingDelivered from_owen;
  from_owen.conversation_type = "group";
  from_owen.wire_id = "w-owen-chat";
  from_owen.conversation_id = kClub;
  from_owen.sender_user_id = id(kOwen);
  ::testing::internal::CaptureStderr();
  w.run(delivery_ack_task(w.device(kMia).state, service(kMia), from_owen));
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("[Secure] "), std::string::npos);
  const std::vector<Bytes> acked = received(kOwen, at_owen.size() + 1);
  ASSERT_EQ(acked.size(), at_owen.size() + 1);
  auto ack = open_wire_envelope(contexts[kOwen], acked.back());
  ASSERT_TRUE(ack) << ack.error().reason;
  EXPECT_EQ(ack->event.kind, "ack");
  EXPECT_EQ(ack->event.ack_for, "w-owen-chat");
  EXPECT_EQ(ack->event.conversation_type, "group");
  EXPECT_EQ(ack->event.target_id, kClub);
  EXPECT_EQ(ack->event.sender_user_id, id(kMia));
  auto noor_peer = w.run(resolve_conversation_peer(w.device(kMia).state, service(kMia), "group", kClub, id(kNoor)));
  ASSERT_FALSE(noor_peer);
  IncomingDelivered from_noor = from_owen;
  from_noor.wire_id = "w-noor-chat";
  from_noor.sender_user_id = id(kNoor);
  ::testing::internal::CaptureStderr();
  w.run(delivery_ack_task(w.device(kMia).state, service(kMia), from_noor));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[Secure] delivery ACK pending/failed: " + noor_peer.error() +
                                                          "\n"),
            std::string::npos);
  // Pat resolves, but his device has no route.
  IncomingDelivered from_pat = from_owen;
  from_pat.wire_id = "w-pat-chat";
  from_pat.sender_user_id = kPat;
  ::testing::internal::CaptureStderr();
  w.run(delivery_ack_task(w.device(kMia).state, service(kMia), from_pat));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "[Secure] delivery ACK pending/failed: Sender has no active Lumerk route for delivery "
                "acknowledgement.\n"),
            std::string::npos);

  // Signed out: an empty list is nothing to send.
  clear_session_state(state(kMia));
  auto none = w.run(send_pending_read_receipts(w.device(kMia).state, service(kMia), "group", kClub, {}));
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, 0u);
  nothing_unhandled();
}

// Lines of `captured` that begin with "[Secure] ".
std::vector<std::string> secure_lines(const std::string& captured) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < captured.size()) {
    std::size_t end = captured.find('\n', start);
    if (end == std::string::npos) end = captured.size();
    std::string line = captured.substr(start, end - start);
    if (line.starts_with("[Secure] ")) out.push_back(std::move(line));
    start = end + 1;
  }
  return out;
}

TEST_F(GroupOnSim, ManifestNoticesAndLeaveProcessing) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start(/*pat_device=*/true);
  if (HasFatalFailure()) return;
  auto owner_state = w.device(kOwen).state;
  // "name:delivered:attempts:error" of the owner's queue rows, by name.
  auto queue = [&] {
    return text(kOwen,
                "SELECT COALESCE(group_concat(r, ','), '') FROM (SELECT m.username||':'||(q.delivered_at IS NOT "
                "NULL)||':'||q.attempt_count||':'||COALESCE(q.last_error,'-') AS r FROM "
                "local_group_bootstrap_delivery q JOIN local_group_members m ON m.account_user_id=q.account_user_id "
                "AND m.group_id=q.group_id AND m.peer_user_id=q.peer_user_id ORDER BY m.username)");
  };
  auto notify = [&](const PublishedGroupManifest& published, std::vector<std::string>& lines) {
    ::testing::internal::CaptureStderr();
    auto sent = w.run(send_group_manifest_notices(owner_state, service(kOwen), published));
    lines = secure_lines(::testing::internal::GetCapturedStderr());
    return sent;
  };
  auto leave = [&](std::size_t device, int64_t group, int64_t member) {
    ::testing::internal::CaptureStderr();
    w.run(group_leave_task(w.device(device).state, service(device), group, member));
    return secure_lines(::testing::internal::GetCapturedStderr());
  };
  // Pat's device is stopped as the program stops on quit.
  ASSERT_TRUE(w.stop_device(kPatDevice));
  const std::size_t at_pat = w.device(kPatDevice).seen->incoming_copies().size();
  auto pat_lookup = w.run(lookup_peer_rendezvous(owner_state, service(kOwen), pat_id, pat_key));
  ASSERT_FALSE(pat_lookup);
  const std::string pat_error = pat_lookup.error();

  // Queued as creation queues them.
  for (int64_t peer : {id(kMia), id(kNoor), pat_id})
    ASSERT_TRUE(queue_group_bootstrap_delivery(state(kOwen), kClub, peer, 1));
  auto published = publish();
  ASSERT_TRUE(published) << published.error();
  const std::size_t mia_before = w.device(kMia).seen->incoming_copies().size();
  const std::size_t noor_before = w.device(kNoor).seen->incoming_copies().size();
  std::vector<std::string> lines;
  auto sent = notify(*published, lines);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(lines, std::vector<std::string>{"[Secure] group manifest partial delivery: Pat: " + pat_error});
  std::vector<std::string> wire_ids;
  for (auto [device, before] : {std::pair{kMia, mia_before}, std::pair{kNoor, noor_before}}) {
    const std::vector<Bytes> got = received(device, before + 1);
    ASSERT_EQ(got.size(), before + 1) << device;
    auto opened = open_wire_envelope(contexts[device], got.back());
    ASSERT_TRUE(opened) << opened.error().reason;
    EXPECT_EQ(opened->event.kind, "group_manifest");
    EXPECT_EQ(opened->event.target_id, kClub);
    auto notice = parse_group_manifest_notice(opened->event.body);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->record_key, record_key);
    EXPECT_EQ(notice->manifest, published->manifest);
    wire_ids.push_back(opened->event.wire_id);
  }
  ASSERT_EQ(wire_ids.size(), 2u);
  EXPECT_EQ(wire_ids[0], wire_ids[1]);
  EXPECT_EQ(queue(), "Mia:1:1:-,Noor:1:1:-,Pat:0:1:" + pat_error);

  // The owner alone: nothing sent, nothing logged.
  PublishedGroupManifest alone = *published;
  alone.manifest.members.resize(1);
  ASSERT_EQ(alone.manifest.members[0].user_id, id(kOwen));
  const uint64_t sent_before = service(kOwen).network_metrics_snapshot().tx_app_messages;
  auto quiet = notify(alone, lines);
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(service(kOwen).network_metrics_snapshot().tx_app_messages, sent_before);

  // A notice too large for one app message: every member recorded as not
  // delivered, and still a success.
  for (int64_t peer : {id(kMia), id(kNoor), pat_id})
    ASSERT_TRUE(queue_group_bootstrap_delivery(state(kOwen), kClub, peer, 1));
  PublishedGroupManifest large = *published;
  large.manifest.name = std::string(200'000, 'x');
  auto too_large = notify(large, lines);
  ASSERT_TRUE(too_large) << too_large.error();
  const std::string big = "Encrypted message is too large for a Lumerk AppMessage.";
  EXPECT_EQ(queue(), "Mia:0:1:" + big + ",Noor:0:1:" + big + ",Pat:0:1:" + pat_error);
  EXPECT_EQ(lines, std::vector<std::string>{"[Secure] group manifest partial delivery: Mia: " + big + "; Noor: " + big +
                                            "; Pat: " + pat_error});

  // The retry pass 30 s later sends the current manifest again: Mia and
  // Noor are reached, Pat stays pending.
  const std::size_t mia_retry = w.device(kMia).seen->incoming_copies().size();
  const std::size_t noor_retry = w.device(kNoor).seen->incoming_copies().size();
  auto retried = w.run(group_bootstrap_retry_pass_at(owner_state, service(kOwen), utc_now().seconds + 31));
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(queue(), "Mia:1:2:-,Noor:1:2:-,Pat:0:2:" + pat_error);
  const std::vector<Bytes> at_mia = received(kMia, mia_retry + 1);
  ASSERT_EQ(at_mia.size(), mia_retry + 1);
  auto resent = open_wire_envelope(contexts[kMia], at_mia.back());
  ASSERT_TRUE(resent) << resent.error().reason;
  EXPECT_EQ(resent->event.kind, "group_manifest");
  auto resent_notice = parse_group_manifest_notice(resent->event.body);
  ASSERT_TRUE(resent_notice);
  EXPECT_EQ(resent_notice->record_key, record_key);
  EXPECT_EQ(resent_notice->manifest.revision, 1);
  EXPECT_EQ(resent_notice->manifest.members.size(), 4u);
  EXPECT_EQ(received(kNoor, noor_retry + 1).size(), noor_retry + 1);

  // Mia asks to leave: inactive, her queue row gone, revision 2 in the
  // record without her, and the one other reachable member notified.
  const std::size_t noor_at_leave = w.device(kNoor).seen->incoming_copies().size();
  const std::size_t mia_at_leave = w.device(kMia).seen->incoming_copies().size();
  lines = leave(kOwen, kClub, id(kMia));
  EXPECT_EQ(lines, std::vector<std::string>{"[Secure] group manifest partial delivery: Pat: " + pat_error});
  EXPECT_EQ(members(kOwen), "Mia:0,Noor:1,Owen:1,Pat:1");
  EXPECT_EQ(group_row(kOwen), "2|0|0|" + record_key);
  EXPECT_EQ(queue(), "Noor:1:2:-,Pat:0:3:" + pat_error);
  std::optional<GroupManifest> after = record_manifest(kNoor);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->revision, 2);
  ASSERT_EQ(after->members.size(), 3u);
  for (const GroupMemberManifest& m : after->members) EXPECT_NE(m.user_id, id(kMia));
  const std::vector<Bytes> at_noor = received(kNoor, noor_at_leave + 1);
  ASSERT_EQ(at_noor.size(), noor_at_leave + 1);
  EXPECT_EQ(w.device(kMia).seen->incoming_copies().size(), mia_at_leave);
  auto notice = open_wire_envelope(contexts[kNoor], at_noor.back());
  ASSERT_TRUE(notice) << notice.error().reason;
  EXPECT_EQ(notice->event.kind, "group_manifest");
  // Noor's dispatcher applies it.
  IncomingOutcome outcome = dispatch_incoming_app_message(state(kNoor), at_noor.back());
  EXPECT_TRUE(std::holds_alternative<IncomingDone>(outcome));
  EXPECT_EQ(members(kNoor), "Mia:0,Noor:1,Owen:1,Pat:1");
  EXPECT_EQ(group_row(kNoor), "2|0|0|" + record_key);
  // Mia's device reads the manifest that no longer lists her: left here.
  auto mia_read = read(kMia, true);
  ASSERT_TRUE(mia_read) << mia_read.error();
  EXPECT_EQ(group_row(kMia), "2|0|1|" + record_key);
  // Nothing of it reached Pat's stopped device.
  EXPECT_EQ(w.device(kPatDevice).seen->incoming_copies().size(), at_pat);

  // Her request again: she is no longer active, so nothing happens.
  const std::string owner_tables = tables(kOwen);
  const uint64_t owner_writes = writes(kOwen);
  lines = leave(kOwen, kClub, id(kMia));
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(tables(kOwen), owner_tables);
  EXPECT_EQ(writes(kOwen), owner_writes);

  // Refused requests: one line each, nothing changed.
  const struct {
    const char* name;
    std::size_t device;
    int64_t group;
    std::function<int64_t()> member;
    std::string text;
    std::function<void()> arrange;
  } refused[] = {
      {"names the owner", kOwen, kClub, [&] { return id(kOwen); },
       "Owner cannot leave its own group through a member request.", [] {}},
      {"on a member's device", kNoor, kClub, [&] { return pat_id; },
       "This device is not the active owner of that group.", [] {}},
      {"for a group the owner deleted", kOwen, kClub, [&] { return id(kNoor); },
       "This device is not the active owner of that group.",
       [&] { sql(kOwen, "UPDATE local_groups SET deleted=1 WHERE group_id=?", {kClub}); }},
      {"for a group gone here", kOwen, 999, [&] { return id(kNoor); }, "That group does not exist on this device.",
       [] {}},
  };
  for (const auto& c : refused) {
    c.arrange();
    const std::string before = tables(c.device) + queue();
    const uint64_t written = writes(c.device);
    lines = leave(c.device, c.group, c.member());
    EXPECT_EQ(lines, std::vector<std::string>{"[Secure] group leave processing failed: " + c.text}) << c.name;
    EXPECT_EQ(tables(c.device) + queue(), before) << c.name;
    EXPECT_EQ(writes(c.device), written) << c.name;
  }
  nothing_unhandled();
}

TEST_F(GroupOnSim, GroupMessagesAndTheSenderCheck) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start();
  if (HasFatalFailure()) return;
  // Mia's message to one member, dispatched there as it arrives.
  auto send = [&](std::size_t to, const SecureEvent& event) -> IncomingOutcome {
    const std::size_t before = w.device(to).seen->incoming_copies().size();
    auto sent = w.run(deliver_to_group_member(w.device(kMia).state, service(kMia), keys[to], id(to), event));
    EXPECT_TRUE(sent) << sent.error();
    const std::vector<Bytes> got = received(to, before + 1);
    EXPECT_EQ(got.size(), before + 1) << to;
    if (got.size() != before + 1) return IncomingDone{};
    return dispatch_incoming_app_message(state(to), got.back());
  };
  auto quarantined = [&](std::size_t i) {
    return text(i, "SELECT COALESCE(group_concat(reason, ';'), '') FROM secure_quarantine WHERE account_user_id=?",
                {id(i)});
  };

  // Both know Mia's key (the owner from her contact, Noor from the
  // manifest); her message reaches their pages.
  for (std::size_t i : {kOwen, kNoor}) {
    auto pinned = pin_peer_key(state(i), id(kMia), "Mia", keys[kMia]);
    ASSERT_TRUE(pinned) << pinned.error();
  }
  const SecureEvent hello = new_message_event(contexts[kMia], "group", kClub, "hello club", std::nullopt);
  for (std::size_t to : {kOwen, kNoor}) {
    IncomingOutcome outcome = send(to, hello);
    ASSERT_TRUE(std::holds_alternative<IncomingDelivered>(outcome)) << to << ": " << quarantined(to);
    EXPECT_EQ(std::get<IncomingDelivered>(outcome).conversation_id, kClub);
    auto fetched = group_conversation_page(state(to), kClub, 0);
    ASSERT_TRUE(fetched) << fetched.error();
    nlohmann::json page = messenger::testing::page_json(*fetched);
    ASSERT_EQ(page["messages"].size(), 1u) << page.dump();
    EXPECT_NE(page["messages"][0].dump().find("hello club"), std::string::npos) << page.dump();
    EXPECT_EQ(page["group"]["members"].size(), 4u);
  }

  // The owner drops Mia; the new manifest reaches Noor, whose dispatcher
  // applies it.
  sql(kOwen, "UPDATE local_groups SET revision=2");
  sql(kOwen, "UPDATE local_group_members SET active=0 WHERE peer_user_id=?", {id(kMia)});
  auto published = publish();
  ASSERT_TRUE(published) << published.error();
  const std::size_t noor_before = w.device(kNoor).seen->incoming_copies().size();
  ::testing::internal::CaptureStderr();
  auto notified = w.run(send_group_manifest_notices(w.device(kOwen).state, service(kOwen), *published));
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(notified) << notified.error();
  const std::vector<Bytes> at_noor = received(kNoor, noor_before + 1);
  ASSERT_EQ(at_noor.size(), noor_before + 1);
  EXPECT_TRUE(std::holds_alternative<IncomingDone>(dispatch_incoming_app_message(state(kNoor), at_noor.back())));
  EXPECT_EQ(members(kNoor), "Mia:0,Noor:1,Owen:1,Pat:1");
  EXPECT_EQ(quarantined(kNoor), "");

  // Mia's next group message is quarantined on both other devices.
  const SecureEvent again = new_message_event(contexts[kMia], "group", kClub, "still here?", std::nullopt);
  for (std::size_t to : {kOwen, kNoor}) {
    EXPECT_TRUE(std::holds_alternative<IncomingDone>(send(to, again))) << to;
    EXPECT_EQ(quarantined(to), "Sender is not an active member of this local group.") << to;
    auto fetched = group_conversation_page(state(to), kClub, 0);
    ASSERT_TRUE(fetched) << fetched.error();
    nlohmann::json page = messenger::testing::page_json(*fetched);
    EXPECT_EQ(page["messages"].size(), 1u) << page.dump();
    EXPECT_EQ(page["group"]["members"].size(), 3u);
  }
  nothing_unhandled();
}

}  // namespace
}  // namespace messenger::group_devices_tests
