// The buddy list with presence between whole devices on the simulated
// network (six public cores and four devices): Robin (device 0) lists Ann,
// whose identity runs on devices 1 and 2, and Bob (device 3), each device
// publishing its own rendezvous record and the identity's directory. Then
// Ann's two devices publish records of their own making, case by case, to
// show the choice between devices and every reason a record is left out.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "credential_store/testing/private_secret_service.h"
#include "lumerk_tools/spawn.h"
#include "src/lumerk_service/testing/device_world.h"
#include "src/lumerk_service/testing/paired_identity.h"
#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/contacts/roster.h"
#include "src/secure_service/contacts/tests/contacts_test_support.h"
#include "src/secure_service/contacts/tests/roster_test_support.h"
#include "src/secure_service/directory/identity_publication.h"
#include "src/secure_service/directory/peer_lookup.h"
#include "src/secure_service/formats/rendezvous_record.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/testing/table_rows.h"

namespace messenger::trust_testing {
namespace {

using messenger::testing::DeviceWorld;
using messenger::testing::DeviceWorldOptions;
using Json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

Bytes record_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

class RosterOnSim : public ::testing::Test {
 protected:
  void start() {
    ASSERT_TRUE(w.start_public_cores());
    for (std::size_t i = 0; i < 4; ++i) ASSERT_TRUE(w.start_device(i));
    for (std::size_t i = 0; i < 4; ++i) {
      blobs.push_back(w.wait_for_route(i));
      ASSERT_TRUE(blobs.back()) << "no route:" << w.readiness_text();
    }
    auto robin = sign_up_local_identity(state(0), "Robin");
    ASSERT_TRUE(robin) << robin.error();
    account = state(0).context.get()->user_id;
    // Ann publishes from device 1, then, a second and a half later, from
    // her paired device 2; Bob from device 3.
    auto ann = sign_up_local_identity(state(1), "Ann");
    ASSERT_TRUE(ann) << ann.error();
    publish(1);
    messenger::testing::pair_identity(state(1), state(2));
    if (HasFatalFailure()) return;
    w.cores().run_for(1500);
    publish(2);
    auto bob = sign_up_local_identity(state(3), "Bob");
    ASSERT_TRUE(bob) << bob.error();
    publish(3);
    ann_context = *state(2).context.get();
    bob_context = *state(3).context.get();
    ann_key = encode_base64(ann_context.identity_keypair->public_key);
    bob_key = encode_base64(bob_context.identity_keypair->public_key);
    auto connection = open_local_database(state(0).database_path);
    ASSERT_TRUE(connection) << connection.error();
    db = std::move(*connection);
    // Robin knows both as buddies, and where their directories are.
    insert_buddy(*db, account, ann_context.user_id, "Ann", ann_key);
    insert_buddy(*db, account, bob_context.user_id, "Bob", bob_key);
    for (const SecureContext* c : {&ann_context, &bob_context})
      sql("INSERT INTO secure_peer_identity_records VALUES(?,?,?,?)",
          {account, c->user_id, *c->identity_record_key, std::string(kOld)});
  }

  void publish(std::size_t i) {
    auto published = w.run(publish_identity_directory(blobs[i], w.device(i).state, service(i)));
    ASSERT_TRUE(published) << published.error();
  }

  MessengerServiceState& state(std::size_t i) { return *w.device(i).state; }
  NetworkService& service(std::size_t i) { return w.device(i).service; }
  uint64_t reads() { return service(0).network_metrics_snapshot().dht_reads; }
  void sql(const std::string& statement, const SqlValues& values = {}) {
    auto done = execute_cached(*db, statement, values);
    ASSERT_TRUE(done) << done.error().to_string() << " in " << statement;
  }
  // The one text the query reads; none without a row or for null.
  std::optional<std::string> text_of(const std::string& query, const SqlValues& values) {
    return table_rows::optional_text(*db, query, values);
  }
  std::optional<std::string> last_seen(int64_t peer, const std::string& device_id) {
    return text_of("SELECT last_seen_at FROM secure_peer_rendezvous WHERE account_user_id=? AND peer_user_id=? AND "
                   "device_id=?",
                   {account, peer, device_id});
  }

  // One roster call at `clock` (the simulated wall clock when none) that
  // makes every read itself, or, `shared`, takes the reads of the calls
  // before it as the windows' calls do.
  lumerk::Result<Json, std::string> roster(std::optional<UtcInstant> clock = std::nullopt, bool shared = false) {
    lines = std::make_shared<PresenceLines>();
    RosterOptions o = options(clock);
    if (!shared) o.shared_reads_for = std::chrono::milliseconds(0);
    return w.run(roster_with_presence(w.device(0).state, service(0), std::move(o)));
  }
  RosterOptions options(std::optional<UtcInstant> clock) {
    RosterOptions o;
    if (clock) o.clock = [at = *clock] { return at; };
    o.diagnostic = PresenceLines::writer(lines);
    return o;
  }
  static const Json& user(const Json& roster, int64_t id) {
    for (const Json& u : roster["users"])
      if (u["id"] == id) return u;
    static const Json none;
    return none;
  }
  std::string peer(int64_t id) { return "[Presence] peer=" + std::to_string(id); }

  DeviceWorld w{DeviceWorldOptions{41, 4, 6}};
  std::vector<std::optional<Bytes>> blobs;
  int64_t account = 0;
  SecureContext ann_context, bob_context;
  std::string ann_key, bob_key;
  std::unique_ptr<Connection> db;
  std::shared_ptr<PresenceLines> lines = std::make_shared<PresenceLines>();
};

TEST_F(RosterOnSim, PresenceFromEachBuddysDevices) {
  lumerk::testing::PrivateSecretService keyring(lumerk::testing::PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start();
  if (HasFatalFailure()) return;
  const int64_t ann = ann_context.user_id;
  const int64_t bob = bob_context.user_id;

  // -- Published records: one directory read per buddy, one record read per
  // device, the later of Ann's devices chosen.
  uint64_t before = reads();
  auto first = roster();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(reads() - before, 2u + 3u) << lines->all();
  ASSERT_EQ((*first)["users"].size(), 2u);
  const Json& a = user(*first, ann);
  const Json& b = user(*first, bob);
  EXPECT_EQ(a["status"], "online") << lines->all();
  EXPECT_EQ(a["presenceDeviceId"], ann_context.device_id);
  EXPECT_EQ(a["presenceStale"], false);
  EXPECT_EQ(a["idleMinutes"], nullptr);
  EXPECT_EQ(b["status"], "online");
  EXPECT_EQ(b["presenceDeviceId"], bob_context.device_id);
  EXPECT_TRUE(lines->has(peer(ann) + " identity-directory=ok devices=2")) << lines->all();
  EXPECT_TRUE(lines->has(peer(ann) + " rendezvous-pointers=2"));
  EXPECT_TRUE(lines->has(peer(bob) + " identity-directory=ok devices=1"));
  // The chosen record's updatedAt, with milliseconds.
  auto pointers = cached_peer_rendezvous(state(0), ann);
  ASSERT_TRUE(pointers) << pointers.error();
  std::string chosen_updated_at;
  std::string chosen_name;
  for (const RendezvousPointer& p : *pointers) {
    EXPECT_TRUE(last_seen(ann, p.device_id)) << p.device_name;
    if (p.device_id != ann_context.device_id) continue;
    chosen_name = p.device_name;
    auto value = w.run(service(0).read_dht_record_value(p.record_key));
    ASSERT_TRUE(value) << value.error();
    chosen_updated_at = parse_rendezvous_record(value->data).value().updated_at;
  }
  ASSERT_EQ(chosen_updated_at.size(), 20u);
  EXPECT_EQ(a["presenceUpdatedAt"], chosen_updated_at.substr(0, 19) + ".000Z");
  EXPECT_TRUE(lines->has_line(peer(ann) + " device=" + chosen_name + " rendezvous=selected status=online expires_in="))
      << lines->all();
  EXPECT_TRUE(last_seen(bob, bob_context.device_id));

  // -- The windows' polls share their reads: two at once and a third right
  // after them read what one call reads. A call that takes no shared read
  // reads everything again.
  w.cores().run_for(static_cast<uint32_t>(kRosterReadShare.count()));
  before = reads();
  const uint64_t failures_before = service(0).network_metrics_snapshot().dht_failures;
  auto three = w.run([](std::shared_ptr<MessengerServiceState> s, NetworkService n,
                        RosterOptions o) -> lumerk::Awaitable<std::vector<Json>> {
    auto one = lumerk::spawn("roster", roster_with_presence(s, n, o));
    auto two = lumerk::spawn("roster", roster_with_presence(s, n, o));
    lumerk::Result<Json, std::string> x = co_await one.join();
    lumerk::Result<Json, std::string> y = co_await two.join();
    auto after = roster_with_presence(s, n, o);
    lumerk::Result<Json, std::string> z = co_await std::move(after);
    std::vector<Json> listed;
    for (auto* r : {&x, &y, &z})
      if (*r) listed.push_back(std::move(**r));
    co_return listed;
  }(w.device(0).state, service(0), options(std::nullopt)));
  ASSERT_EQ(three.size(), 3u) << lines->all();
  for (const Json& listed : three) {
    EXPECT_EQ(user(listed, ann)["status"], "online");
    EXPECT_EQ(user(listed, ann)["presenceDeviceId"], ann_context.device_id);
    EXPECT_EQ(user(listed, bob)["status"], "online");
  }
  EXPECT_EQ(service(0).network_metrics_snapshot().dht_failures, failures_before) << lines->all();
  EXPECT_EQ(reads() - before, 5u) << lines->all();
  before = reads();
  ASSERT_TRUE(roster());
  EXPECT_EQ(reads() - before, 5u);

  // -- Bob saved under another key: his record and his directory are left
  // out, his sighting untouched; without a sighting he is offline.
  sql("UPDATE local_contacts SET public_key=? WHERE peer_user_id=?", {ann_key, bob});
  sql("UPDATE secure_peer_rendezvous SET last_seen_at=NULL WHERE peer_user_id=?", {bob});
  auto other_key = roster();
  ASSERT_TRUE(other_key) << other_key.error();
  const Json& refused = user(*other_key, bob);
  EXPECT_EQ(refused["status"], "offline");
  EXPECT_EQ(refused["presenceStale"], false);
  EXPECT_EQ(refused["presenceDeviceId"], "");
  EXPECT_EQ(refused["presenceUpdatedAt"], "");
  EXPECT_FALSE(last_seen(bob, bob_context.device_id));
  EXPECT_TRUE(lines->has_line(peer(bob) + " identity-directory=failed error=")) << lines->all();
  EXPECT_TRUE(lines->has_line(peer(bob) + " device=",
                              " rendezvous=invalid version_ok=true user_ok=true device_ok=true identity_ok=false "
                              "expires_in="))
      << lines->all();
  EXPECT_TRUE(lines->has(peer(bob) + " result=offline reason=no-valid-rendezvous last-seen-age=None"));
  EXPECT_EQ(user(*other_key, ann)["status"], "online");

  // A failure is not kept for the next call: Bob's directory, refused, is
  // read again at once; his record and Ann's reads answer from before.
  before = reads();
  auto again = roster(std::nullopt, true);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(reads() - before, 1u) << lines->all();
  EXPECT_EQ(user(*again, bob)["status"], "offline");
  EXPECT_TRUE(lines->has_line(peer(bob) + " identity-directory=failed error=")) << lines->all();
}

// Ann's devices each write a record of the case's making into a record of
// their own; Robin's cache points at those two, Desk's pointer the newer
// unless the case says otherwise, and no directory is read.
TEST_F(RosterOnSim, ChoiceAndRefusalsOfCraftedRecords) {
  lumerk::testing::PrivateSecretService keyring(lumerk::testing::PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start();
  if (HasFatalFailure()) return;
  const int64_t ann = ann_context.user_id;
  const SecureContext desk_context = *state(1).context.get();
  sql("DELETE FROM local_contacts WHERE peer_user_id=?", {bob_context.user_id});
  sql("DELETE FROM secure_peer_identity_records");
  sql("DELETE FROM secure_peer_rendezvous");

  // The device's record at simulated time `t`: written 20 s before, live
  // for 170 s more.
  const auto base = [&](const SecureContext& c, int64_t t) {
    RendezvousRecord r;
    r.v = 1;
    r.user_id = ann;
    r.username = "Ann";
    r.device_id = c.device_id;
    r.device_name = "ignored";
    r.encryption_public_key = ann_key;
    r.route_blob = "AQID";
    r.app_version = "1.0.9";
    r.status = "online";
    r.updated_at = format_rfc3339_utc(t - 20);
    r.expires_at = format_rfc3339_utc(t + 170);
    return r;
  };
  const int64_t t0 = utc_now().seconds;
  OwnedRecordTexts records[2];
  const SecureContext* owners[2] = {&desk_context, &ann_context};
  for (int i = 0; i < 2; ++i) {
    auto written = w.run(service(1 + i).publish_own_dht_record(
        record_bytes(serialize_rendezvous_record(base(*owners[i], t0)).value()), std::nullopt, std::nullopt));
    ASSERT_TRUE(written) << written.error();
    records[i] = *written;
    sql("INSERT INTO secure_peer_rendezvous(account_user_id,peer_user_id,device_id,device_name,record_key,"
        "app_version,last_seen_at,first_seen_at,updated_at) VALUES(?,?,?,?,?,'',NULL,?,?)",
        {account, ann, owners[i]->device_id, std::string(i == 0 ? "Desk" : "Laptop"), records[i].record_key,
         std::string(kOld), std::string(kOld)});
  }

  struct Case {
    const char* name;
    // Changes Desk's and Laptop's records; a text of its own replaces one.
    std::function<void(RendezvousRecord& desk, RendezvousRecord& laptop, int64_t t)> change;
    std::optional<std::string> desk_text;
    bool laptop_pointer_newer = false;
    // The entry: status, away message, idle minutes, chosen device (""
    // for none); which devices are marked seen; lines the call writes.
    std::string status;
    std::string away;
    std::optional<int64_t> idle;
    std::string chosen;
    bool desk_seen, laptop_seen;
    std::vector<std::string> lines;
  };
  const auto same = [](RendezvousRecord&, RendezvousRecord&, int64_t) {};
  const std::string desk_line = " device=Desk";
  const std::string laptop_line = " device=Laptop";
  const std::vector<Case> cases = {
      {"equal times: the newest pointer",
       same,
       std::nullopt,
       false,
       "online",
       "",
       std::nullopt,
       "Desk",
       true,
       true,
       {desk_line + " rendezvous=selected status=online expires_in=170s"}},
      {"equal times, Laptop's pointer newer",
       same,
       std::nullopt,
       true,
       "online",
       "",
       std::nullopt,
       "Laptop",
       true,
       true,
       {laptop_line + " rendezvous=selected status=online expires_in=170s"}},
      {"Laptop written a second later",
       [](RendezvousRecord&, RendezvousRecord& l, int64_t t) {
         l.updated_at = format_rfc3339_utc(t - 19);
         l.status = "busy";
       },
       std::nullopt,
       false,
       "busy",
       "",
       std::nullopt,
       "Laptop",
       true,
       true,
       {}},
      {"invisible",
       [](RendezvousRecord& d, RendezvousRecord&, int64_t t) {
         d.updated_at = format_rfc3339_utc(t - 5);
         d.status = "invisible";
         d.away_message = "gone";
         d.idle_since = format_rfc3339_utc(t - 600);
       },
       std::nullopt,
       false,
       "offline",
       "",
       std::nullopt,
       "Desk",
       true,
       true,
       {desk_line + " rendezvous=selected status=offline expires_in=170s"}},
      {"away, idle 59 s",
       [](RendezvousRecord& d, RendezvousRecord&, int64_t t) {
         d.status = "away";
         d.away_message = "lunch";
         d.idle_since = format_rfc3339_utc(t - 59);
       },
       std::nullopt,
       false,
       "away",
       "lunch",
       0,
       "Desk",
       true,
       true,
       {}},
      {"idle 125 s",
       [](RendezvousRecord& d, RendezvousRecord&, int64_t t) { d.idle_since = format_rfc3339_utc(t - 125); },
       std::nullopt,
       false,
       "online",
       "",
       2,
       "Desk",
       true,
       true,
       {}},
      {"idle in the future",
       [](RendezvousRecord& d, RendezvousRecord&, int64_t t) { d.idle_since = format_rfc3339_utc(t + 125); },
       std::nullopt,
       false,
       "online",
       "",
       0,
       "Desk",
       true,
       true,
       {}},
      {"another device id, another key",
       [&](RendezvousRecord& d, RendezvousRecord& l, int64_t) {
         d.device_id = ann_context.device_id;
         l.encryption_public_key = bob_key;
       },
       std::nullopt,
       false,
       "offline",
       "",
       std::nullopt,
       "",
       false,
       false,
       {desk_line + " rendezvous=invalid version_ok=true user_ok=true device_ok=false identity_ok=true "
                    "expires_in=170s",
        laptop_line + " rendezvous=invalid version_ok=true user_ok=true device_ok=true identity_ok=false "
                      "expires_in=170s",
        " result=offline reason=no-valid-rendezvous last-seen-age=None"}},
      {"not JSON, an expiry not a time",
       [](RendezvousRecord&, RendezvousRecord& l, int64_t) { l.expires_at = "soon"; },
       std::string("{\"v\":1"),
       false,
       "offline",
       "",
       std::nullopt,
       "",
       false,
       false,
       {desk_line + " rendezvous-json=invalid error=", laptop_line + " expiry=invalid error="}},
      {"updated-at not a time, expiring now",
       [](RendezvousRecord& d, RendezvousRecord& l, int64_t t) {
         d.updated_at = "noon";
         l.expires_at = format_rfc3339_utc(t);
       },
       std::nullopt,
       false,
       "offline",
       "",
       std::nullopt,
       "",
       false,
       false,
       {desk_line + " updated-at=invalid error=",
        laptop_line + " rendezvous=invalid version_ok=true user_ok=true device_ok=true identity_ok=true "
                      "expires_in=0s"}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t t = utc_now().seconds;
    RendezvousRecord desk = base(desk_context, t);
    RendezvousRecord laptop = base(ann_context, t);
    c.change(desk, laptop, t);
    const std::string texts[2] = {c.desk_text.value_or(serialize_rendezvous_record(desk).value()),
                                  serialize_rendezvous_record(laptop).value()};
    for (int i = 0; i < 2; ++i) {
      auto written = w.run(service(1 + i).publish_own_dht_record(record_bytes(texts[i]), records[i].record_key,
                                                                 records[i].owner_keypair));
      ASSERT_TRUE(written) << written.error();
    }
    sql("UPDATE secure_peer_rendezvous SET last_seen_at=NULL,updated_at=CASE WHEN device_id=? THEN "
        "'2021-01-01T00:00:00Z' ELSE '2020-01-01T00:00:00Z' END",
        {c.laptop_pointer_newer ? ann_context.device_id : desk_context.device_id});

    const uint64_t before = reads();
    auto got = roster(UtcInstant{t, 0});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(reads() - before, 2u);
    const Json& entry = user(*got, ann);
    EXPECT_EQ(entry["status"], c.status) << lines->all();
    EXPECT_EQ(entry["awayMessage"], c.away);
    EXPECT_EQ(entry["idleMinutes"], c.idle ? Json(*c.idle) : Json(nullptr));
    EXPECT_EQ(entry["presenceStale"], false);
    const std::string chosen_id = c.chosen == "Desk"     ? desk_context.device_id
                                  : c.chosen == "Laptop" ? ann_context.device_id
                                                         : std::string();
    EXPECT_EQ(entry["presenceDeviceId"], chosen_id);
    const RendezvousRecord& chosen = c.chosen == "Laptop" ? laptop : desk;
    EXPECT_EQ(entry["presenceUpdatedAt"], c.chosen.empty() ? "" : chosen.updated_at.substr(0, 19) + ".000Z");
    const std::string seen = format_rfc3339_utc(t);
    EXPECT_EQ(last_seen(ann, desk_context.device_id), c.desk_seen ? std::optional(seen) : std::nullopt);
    EXPECT_EQ(last_seen(ann, ann_context.device_id), c.laptop_seen ? std::optional(seen) : std::nullopt);
    for (const std::string& line : c.lines) EXPECT_TRUE(lines->has_line(peer(ann) + line)) << lines->all();
    EXPECT_TRUE(lines->has(peer(ann) + " identity-directory=ok devices=0")) << lines->all();
  }

  // A valid record names its directory: the key is kept when it has a
  // non-blank text of at most 512 bytes, and the next call reads it.
  struct Named {
    std::string key;
    std::optional<std::string> kept;
  };
  for (const Named& n :
       std::vector<Named>{{std::string(513, 'k'), std::nullopt}, {" \t", std::nullopt}, {" LMK0:dir ", " LMK0:dir "}}) {
    const int64_t t = utc_now().seconds;
    RendezvousRecord desk = base(desk_context, t);
    desk.identity_directory_record_key = n.key;
    auto written = w.run(service(1).publish_own_dht_record(record_bytes(serialize_rendezvous_record(desk).value()),
                                                           records[0].record_key, records[0].owner_keypair));
    ASSERT_TRUE(written) << written.error();
    auto got = roster(UtcInstant{t, 0});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(text_of("SELECT record_key FROM secure_peer_identity_records WHERE peer_user_id=?", {ann}), n.kept)
        << n.key.size();
  }
  const uint64_t before = reads();
  auto named = roster();
  ASSERT_TRUE(named) << named.error();
  EXPECT_TRUE(lines->has_line(peer(ann) + " identity-directory=failed error=")) << lines->all();
  EXPECT_EQ(reads() - before, 2u);  // the directory key reads nothing: only the two records count

  // A sighting that cannot be written is a line; the record still counts,
  // and the directory key it names is still written.
  const auto key_time = [&] {
    return text_of("SELECT updated_at FROM secure_peer_identity_records WHERE peer_user_id=?", {ann});
  };
  sql("UPDATE secure_peer_identity_records SET updated_at=?", {std::string(kOld)});
  sql("CREATE TRIGGER no_sightings BEFORE UPDATE OF last_seen_at ON secure_peer_rendezvous BEGIN "
      "SELECT RAISE(ABORT, 'sightings refused'); END");
  const int64_t t1 = utc_now().seconds;
  auto unseen = roster(UtcInstant{t1, 0});
  ASSERT_TRUE(unseen) << unseen.error();
  EXPECT_EQ(user(*unseen, ann)["status"], "online");
  EXPECT_TRUE(lines->has_line(peer(ann) + " device=Desk last-seen-update=failed error=sightings refused"))
      << lines->all();
  EXPECT_TRUE(lines->has_line(peer(ann) + " device=Desk rendezvous=selected status=online"));
  EXPECT_EQ(key_time(), format_rfc3339_utc(t1));

  // A key that cannot be written leaves the sighting written, and no line.
  sql("DROP TRIGGER no_sightings");
  sql("CREATE TRIGGER no_keys BEFORE UPDATE ON secure_peer_identity_records BEGIN "
      "SELECT RAISE(ABORT, 'keys refused'); END");
  sql("UPDATE secure_peer_rendezvous SET last_seen_at=NULL");
  const int64_t t2 = t1 + 5;
  auto seen = roster(UtcInstant{t2, 0});
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ(user(*seen, ann)["status"], "online");
  EXPECT_EQ(last_seen(ann, desk_context.device_id), format_rfc3339_utc(t2));
  EXPECT_EQ(key_time(), format_rfc3339_utc(t1));
  EXPECT_FALSE(lines->has_line(peer(ann) + " device=Desk last-seen-update=failed")) << lines->all();
}

}  // namespace
}  // namespace messenger::trust_testing
