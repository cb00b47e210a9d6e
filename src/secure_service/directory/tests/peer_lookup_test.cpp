// The peer lookups between whole devices on the simulated network: the
// identity-directory refresh into the device cache, the rendezvous lookup
// over the cached devices' records, the group manifest's cache writer, and
// a message from one identity to both devices of another found through its
// published directory.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "credential_store/testing/private_secret_service.h"
#include "lumerk_core/lumerk_api/routing_context.h"
#include "lumerk_tools/raw_timestamp.h"
#include "src/lumerk_service/testing/device_world.h"
#include "src/lumerk_service/testing/paired_identity.h"
#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/accounts/vault/vault_entries.h"
#include "src/secure_service/delivery/peer_delivery.h"
#include "src/secure_service/desktop_api/failure_sentences.h"
#include "src/secure_service/directory/identity_publication.h"
#include "src/secure_service/directory/peer_lookup.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/identity_directory.h"
#include "src/secure_service/formats/rendezvous_record.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/statements.h"

namespace messenger::peer_lookup_tests {
namespace {

using testing::DeviceWorld;
using testing::DeviceWorldOptions;
using testing::pair_identity;

using lumerk::testing::PrivateSecretService;
using Bytes = std::vector<uint8_t>;

constexpr int64_t kPeer = 4242;
constexpr const char* kIdentityFailed = "Peer Lumerk identity directory failed identity validation.";

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string key_text(uint8_t fill) {
  crypto::Key key{};
  key.fill(fill);
  return encode_base64(key);
}

int64_t unix_now() { return static_cast<int64_t>(lumerk::raw_timestamp() / 1'000'000); }

// One row of the device cache as stored.
struct CacheRow {
  std::string device_id, device_name, record_key, app_version;
  std::optional<std::string> last_seen_at;
  std::string first_seen_at, updated_at;
};

class PeerLookupOnSim : public ::testing::Test {
 protected:
  // `devices` devices with routes; device 0 signed up as "Robin", the one
  // that looks peers up; the others write the peer's records.
  void start(std::size_t devices) {
    ASSERT_TRUE(w.start_public_cores());
    for (std::size_t i = 0; i < devices; ++i) ASSERT_TRUE(w.start_device(i));
    for (std::size_t i = 0; i < devices; ++i) {
      blobs.push_back(w.wait_for_route(i));
      ASSERT_TRUE(blobs.back()) << "no route:" << w.readiness_text();
    }
    auto signed_up = sign_up_local_identity(state(0), "Robin");
    ASSERT_TRUE(signed_up) << signed_up.error();
    account = state(0).context.get()->user_id;
  }

  MessengerServiceState& state(std::size_t i) { return *w.device(i).state; }
  NetworkService& service(std::size_t i) { return w.device(i).service; }
  uint64_t reads() { return service(0).network_metrics_snapshot().dht_reads; }

  // A new record of device 1 holding `text`; its key and owner.
  OwnedRecordTexts put(const std::string& text) {
    auto written = w.run(service(1).publish_own_dht_record(bytes_of(text), std::nullopt, std::nullopt));
    EXPECT_TRUE(written) << written.error();
    return written ? *written : OwnedRecordTexts{};
  }
  void rewrite(const OwnedRecordTexts& record, const std::string& text) {
    auto written = w.run(service(1).publish_own_dht_record(bytes_of(text), record.record_key, record.owner_keypair));
    ASSERT_TRUE(written) << written.error();
  }

  void sql(const std::string& statement, const SqlValues& values) {
    auto connection = open_local_database(state(0).database_path);
    ASSERT_TRUE(connection) << connection.error();
    auto done = execute_cached(**connection, statement, values);
    ASSERT_TRUE(done) << done.error().to_string();
  }
  void point_at_directory(const std::string& record_key) {
    sql("INSERT OR REPLACE INTO secure_peer_identity_records(account_user_id,peer_user_id,record_key,updated_at) "
        "VALUES(?,?,?,'2000-01-01T00:00:00Z')",
        {account, kPeer, record_key});
  }
  std::optional<std::array<std::string, 2>> pointer_row() {
    auto connection = open_local_database(state(0).database_path);
    EXPECT_TRUE(connection);
    auto row = query_row(**connection,
                         "SELECT record_key,updated_at FROM secure_peer_identity_records WHERE account_user_id=? AND "
                         "peer_user_id=?",
                         {account, kPeer}, [](CachedStatement& s) -> DbResult<std::array<std::string, 2>> {
                           auto a = read_text(s, 0);
                           auto b = read_text(s, 1);
                           if (!a || !b) return lumerk::err(DbError::of(DbError::Kind::ColumnType));
                           return std::array<std::string, 2>{*a, *b};
                         });
    if (!row) return std::nullopt;
    return *row;
  }
  // The cache rows of the peer by device id.
  std::vector<CacheRow> cache_rows(int64_t peer = kPeer) {
    std::vector<CacheRow> out;
    auto connection = open_local_database(state(0).database_path);
    EXPECT_TRUE(connection);
    if (!connection) return out;
    auto statement = prepare_cached_statement(
        **connection, "SELECT device_id,device_name,record_key,app_version,last_seen_at,first_seen_at,updated_at FROM "
                      "secure_peer_rendezvous WHERE account_user_id=? AND peer_user_id=? ORDER BY device_id");
    EXPECT_TRUE(statement && bind_row_query(*statement, {account, peer}));
    while (query_next_row(*statement).value_or(false)) {
      CacheRow r;
      r.device_id = read_text(*statement, 0).value();
      r.device_name = read_text(*statement, 1).value();
      r.record_key = read_text(*statement, 2).value();
      r.app_version = read_text(*statement, 3).value();
      r.last_seen_at = read_optional_text(*statement, 4).value();
      r.first_seen_at = read_text(*statement, 5).value();
      r.updated_at = read_text(*statement, 6).value();
      out.push_back(std::move(r));
    }
    return out;
  }

  lumerk::Result<uint64_t, std::string> lookup_directory(const std::string& key = key_text(0x11)) {
    return w.run(lookup_peer_identity_directory(key, kPeer, w.device(0).state, service(0)));
  }
  lumerk::Result<PeerRendezvousRoutes, RouteFailure> lookup_routes(const std::string& key = key_text(0x11),
                                                                   std::optional<NetworkService> through = {}) {
    return w.run(lookup_peer_rendezvous(w.device(0).state, through.value_or(service(0)), kPeer, key));
  }

  DeviceWorld w{DeviceWorldOptions{23, 3, 6}};
  std::vector<std::optional<Bytes>> blobs;
  int64_t account = 0;
};

IdentityDirectory peer_directory(std::vector<IdentityDirectoryDevice> devices) {
  IdentityDirectory d;
  d.v = 1;
  d.kind = "identity_directory";
  d.user_id = kPeer;
  d.username = "Ann";
  d.encryption_public_key = key_text(0x11);
  d.devices = std::move(devices);
  d.updated_at = "2026-03-09T07:05:00Z";
  return d;
}
std::string text_of(const IdentityDirectory& d) { return serialize_identity_directory(d).value(); }

// A live record of the peer's device `device_id` with route bytes 1, 2, 3.
RendezvousRecord peer_record(const std::string& device_id, int64_t expires_at) {
  RendezvousRecord r;
  r.v = 1;
  r.user_id = kPeer;
  r.username = "Ann";
  r.device_id = device_id;
  r.device_name = "Desk";
  r.encryption_public_key = key_text(0x11);
  r.identity_directory_record_key = "LMK0:dir";
  r.route_blob = "AQID";
  r.app_version = "1.0.9";
  r.updated_at = format_rfc3339_utc(expires_at - 180);
  r.expires_at = format_rfc3339_utc(expires_at);
  return r;
}
std::string text_of(const RendezvousRecord& r) { return serialize_rendezvous_record(r).value(); }

TEST_F(PeerLookupOnSim, DirectoryIntoTheDeviceCache) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start(2);
  if (HasFatalFailure()) return;

  // No pointer: 0, nothing read, nothing written.
  const uint64_t before = reads();
  auto none = lookup_directory();
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(reads(), before);
  EXPECT_FALSE(pointer_row());
  EXPECT_TRUE(cache_rows().empty());

  // Directories that are not the peer's, and one without devices.
  const std::string k512(512, 'k');
  const IdentityDirectory good = peer_directory(
      {{"A", "Desk", "LMK0:a"}, {"   ", "Blank", "LMK0:blank"}, {"B", "Laptop", " " + k512.substr(2) + " "}});
  const OwnedRecordTexts directory = put(text_of(good));
  point_at_directory(directory.record_key);
  struct Refusal {
    const char* name;
    void (*change)(IdentityDirectory&);
    std::string expected;
  };
  const std::vector<Refusal> refusals = {
      {"key one character off", [](IdentityDirectory& d) { d.encryption_public_key[3] ^= 1; }, kIdentityFailed},
      {"v 2", [](IdentityDirectory& d) { d.v = 2; }, kIdentityFailed},
      {"other kind", [](IdentityDirectory& d) { d.kind = "group_manifest"; }, kIdentityFailed},
      {"other user", [](IdentityDirectory& d) { d.user_id = kPeer + 1; }, kIdentityFailed},
      {"no devices", [](IdentityDirectory& d) { d.devices.clear(); }, "Peer Lumerk identity directory has no devices."},
  };
  for (const Refusal& r : refusals) {
    IdentityDirectory changed = good;
    r.change(changed);
    rewrite(directory, text_of(changed));
    auto refused = lookup_directory();
    ASSERT_FALSE(refused) << r.name;
    EXPECT_EQ(refused.error(), r.expected) << r.name;
    EXPECT_TRUE(cache_rows().empty()) << r.name;
  }
  rewrite(directory, "{\"v\":1}");
  auto invalid = lookup_directory();
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "Peer Lumerk identity directory contains invalid data.");
  EXPECT_EQ(pointer_row().value()[1], "2000-01-01T00:00:00Z");

  // Three entries, one with a blank id: two rows, result 3; the 512-byte
  // key with its surrounding spaces kept as written.
  rewrite(directory, text_of(good));
  auto first = lookup_directory();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, 3u);
  std::vector<CacheRow> rows = cache_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].device_id, "A");
  EXPECT_EQ(rows[0].device_name, "Desk");
  EXPECT_EQ(rows[0].record_key, "LMK0:a");
  EXPECT_EQ(rows[1].record_key, " " + k512.substr(2) + " ");
  for (const CacheRow& r : rows) {
    EXPECT_EQ(r.app_version, "");
    EXPECT_FALSE(r.last_seen_at);
    EXPECT_EQ(r.first_seen_at, r.updated_at);
    EXPECT_EQ(pointer_row().value()[1], r.updated_at);
  }

  // A key of 513 bytes is passed over; a rerun keeps first_seen_at,
  // app_version and last_seen_at and moves both updated_at; the device that
  // left the directory keeps its row.
  sql("UPDATE secure_peer_rendezvous SET app_version='0.9',last_seen_at='2026-01-01T00:00:00Z' WHERE device_id='A'",
      {});
  w.cores().run_for(1500);
  IdentityDirectory next = good;
  next.devices = {{"A", "Desk 2", "LMK0:a2"}, {"C", "Phone", k512 + "k"}};
  rewrite(directory, text_of(next));
  auto second = lookup_directory();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, 2u);
  std::vector<CacheRow> again = cache_rows();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].device_name, "Desk 2");
  EXPECT_EQ(again[0].record_key, "LMK0:a2");
  EXPECT_EQ(again[0].app_version, "0.9");
  EXPECT_EQ(again[0].last_seen_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(again[0].first_seen_at, rows[0].first_seen_at);
  EXPECT_GT(again[0].updated_at, rows[0].updated_at);
  EXPECT_EQ(pointer_row().value()[1], again[0].updated_at);
  EXPECT_EQ(again[1].device_id, "B");
  EXPECT_EQ(again[1].updated_at, rows[1].updated_at);

  // An unreadable directory record: the read's own text.
  point_at_directory("LMK0:nothing");
  auto unreadable = lookup_directory();
  EXPECT_FALSE(unreadable);
  // Nobody signed in: the session's text.
  const SecureContext context = *state(0).context.get();
  state(0).context.set(std::nullopt);
  auto nobody = lookup_directory();
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error(), "Secure messaging is not initialized for this account.");
  state(0).context.set(context);
}

TEST_F(PeerLookupOnSim, RendezvousRoutesAndTheGroupCacheWriter) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start(2);
  if (HasFatalFailure()) return;

  // Nothing cached and no directory to read.
  auto nothing = lookup_routes();
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "No cached Lumerk DHT rendezvous pointer is available for this peer yet.");
  EXPECT_EQ(nothing.error().kind, LookupKind::other);
  EXPECT_TRUE(nothing.error().peer_away);
  EXPECT_FALSE(state(0).last_route_discovery_source.get());

  // Two devices of the peer, cached through the group writer, the live one
  // last so that it leads: one live, one expired (its expiry is this very
  // second, which the lookup's later clock has passed).
  const int64_t now = unix_now();
  const OwnedRecordTexts live = put(text_of(peer_record("A", now + 120)));
  RendezvousRecord expired = peer_record("B", now);
  expired.identity_directory_record_key.clear();  // the pointer comes from A's record only
  const OwnedRecordTexts old = put(text_of(expired));
  const std::vector<GroupDevicePointer> pointers = {{"B", "Laptop", old.record_key}};
  ASSERT_TRUE(cache_peer_rendezvous_pointer(state(0), kPeer, pointers));
  w.cores().run_for(1500);
  ASSERT_TRUE(
      cache_peer_rendezvous_pointer(state(0), kPeer, std::vector<GroupDevicePointer>{{"A", "Desk", live.record_key}}));
  auto one = lookup_routes();
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->routes, (std::vector<Bytes>{{1, 2, 3}}));
  EXPECT_EQ(one->records_used, 1u);
  EXPECT_EQ(state(0).last_route_discovery_source.get(), "LUMERK DHT");
  ASSERT_TRUE(pointer_row());
  EXPECT_EQ(pointer_row().value()[0], "LMK0:dir");

  // Without a node every read is refused: this node offline, nobody away.
  {
    auto unready = lookup_routes(key_text(0x11), make_network_service(nullptr, nullptr, nullptr));
    ASSERT_FALSE(unready);
    EXPECT_EQ(unready.error(),
              "Peer DHT rendezvous lookup failed: Desk: Lumerk is not ready.; Laptop: Lumerk is not ready.");
    EXPECT_EQ(unready.error().kind, LookupKind::offline);
    EXPECT_FALSE(unready.error().peer_away);
  }

  // Each device's record as the cases make it, then the lookup: the routes
  // taken, or the whole failure text, A's note first.
  struct Case {
    const char* name;
    void (*change)(RendezvousRecord&, int64_t now);
    std::optional<Bytes> route;  // A's route when taken
    std::string note;            // A's note otherwise
  };
  const std::vector<Case> cases = {
      {"half a minute from now", [](RendezvousRecord& r, int64_t n) { r.expires_at = format_rfc3339_utc(n + 30); },
       Bytes{1, 2, 3}, ""},
      {"an offset read as its instant",
       [](RendezvousRecord& r, int64_t n) {
         r.expires_at = format_rfc3339_utc(n + 3600 * 2 + 60).substr(0, 19) + "+02:00";
       },
       Bytes{1, 2, 3}, ""},
      {"an offset already passed",
       [](RendezvousRecord& r, int64_t n) { r.expires_at = format_rfc3339_utc(n + 60).substr(0, 19) + "+02:00"; },
       std::nullopt, "DHT rendezvous record is expired"},
      {"expiry not a time", [](RendezvousRecord& r, int64_t) { r.expires_at = "soon"; }, std::nullopt,
       "DHT rendezvous expiry is invalid"},
      {"route with blanks and a line break", [](RendezvousRecord& r, int64_t) { r.route_blob = " AQIDBA==\n"; },
       Bytes{1, 2, 3, 4}, ""},
      {"route unpadded", [](RendezvousRecord& r, int64_t) { r.route_blob = "AQIDBA"; }, std::nullopt,
       "DHT rendezvous route is invalid"},
      {"route with foreign characters", [](RendezvousRecord& r, int64_t) { r.route_blob = "AQ-D"; }, std::nullopt,
       "DHT rendezvous route is invalid"},
      {"another device id", [](RendezvousRecord& r, int64_t) { r.device_id = "B"; }, std::nullopt,
       "DHT rendezvous identity validation failed"},
      {"key one character off", [](RendezvousRecord& r, int64_t) { r.encryption_public_key[5] ^= 1; }, std::nullopt,
       "DHT rendezvous identity validation failed"},
      {"not json", nullptr, std::nullopt, "invalid DHT rendezvous JSON"},
  };
  for (const Case& c : cases) {
    const int64_t at = unix_now();
    RendezvousRecord r = peer_record("A", at + 120);
    if (c.change) c.change(r, at);
    rewrite(live, c.change ? text_of(r) : std::string("{\"v\":1"));
    auto got = lookup_routes();
    if (c.route) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(got->routes, std::vector<Bytes>{*c.route}) << c.name;
      EXPECT_EQ(got->records_used, 1u) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(),
                "Peer DHT rendezvous lookup failed: Desk: " + c.note + "; Laptop: DHT rendezvous record is expired")
          << c.name;
      // Read and none live: unreached; Laptop's expired record tells Ann away.
      EXPECT_EQ(got.error().kind, LookupKind::unreached) << c.name;
      EXPECT_TRUE(got.error().peer_away) << c.name;
    }
  }

  // The offline record of a quitting device: the route note, while the
  // directory pointer it names is still stored.
  {
    RendezvousRecord offline = peer_record("A", unix_now() + 120);
    offline.status = "offline";
    offline.route_blob = "";
    offline.identity_directory_record_key = "LMK0:dir-offline";
    rewrite(live, text_of(offline));
    auto got = lookup_routes();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(),
              "Peer DHT rendezvous lookup failed: Desk: DHT rendezvous route is invalid; Laptop: DHT rendezvous "
              "record is expired");
    EXPECT_EQ(pointer_row().value()[0], "LMK0:dir-offline");
  }
  // Directory keys of 513 bytes or of blanks are not stored; the route is
  // still used.
  for (const std::string& key : {std::string(513, 'k'), std::string(" \t ")}) {
    RendezvousRecord r = peer_record("A", unix_now() + 120);
    r.identity_directory_record_key = key;
    rewrite(live, text_of(r));
    auto got = lookup_routes();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->records_used, 1u);
    EXPECT_EQ(pointer_row().value()[0], "LMK0:dir-offline");
  }
  // An unreadable record: the read's own text as the note.
  {
    sql("UPDATE secure_peer_rendezvous SET record_key='LMK0:gone' WHERE device_id='A'", {});
    auto got = lookup_routes();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text.rfind("Peer DHT rendezvous lookup failed: Desk: ", 0), 0u) << got.error();
  }

  // The group writer: blank ids, blank keys and keys over 512 bytes are
  // passed over without error; a rewrite keeps first_seen_at, empties
  // app_version, clears last_seen_at and moves the row to the front.
  std::vector<CacheRow> rows = cache_rows();
  ASSERT_EQ(rows.size(), 2u);
  sql("UPDATE secure_peer_rendezvous SET app_version='0.9',last_seen_at='2026-01-01T00:00:00Z'", {});
  w.cores().run_for(1500);
  const std::vector<GroupDevicePointer> second = {{"  ", "No id", "LMK0:x"},
                                                  {"C", "No key", " \n "},
                                                  {"D", "Too long", " " + std::string(513, 'k')},
                                                  {" B ", "Laptop again", " " + old.record_key + " "}};
  ASSERT_TRUE(cache_peer_rendezvous_pointer(state(0), kPeer, second));
  std::vector<CacheRow> after = cache_rows();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].device_id, "B");
  EXPECT_EQ(after[1].device_name, "Laptop again");
  EXPECT_EQ(after[1].record_key, old.record_key);
  EXPECT_EQ(after[1].app_version, "");
  EXPECT_FALSE(after[1].last_seen_at);
  EXPECT_EQ(after[1].first_seen_at, rows[1].first_seen_at);
  EXPECT_GT(after[1].updated_at, rows[1].updated_at);
  EXPECT_EQ(after[0].app_version, "0.9");
  auto order = cached_peer_rendezvous(state(0), kPeer);
  ASSERT_TRUE(order) << order.error();
  ASSERT_EQ(order->size(), 2u);
  EXPECT_EQ((*order)[0].device_id, "B");
  EXPECT_EQ((*order)[1].device_id, "A");
  // A record key of exactly 512 bytes is kept.
  ASSERT_TRUE(cache_peer_rendezvous_pointer(state(0), kPeer,
                                            std::vector<GroupDevicePointer>{{"E", "Long", std::string(512, 'k')}}));
  EXPECT_EQ(cache_rows().size(), 3u);

  // Nobody signed in: the session's text from both writers and readers.
  const SecureContext context = *state(0).context.get();
  state(0).context.set(std::nullopt);
  auto no_cache = cached_peer_rendezvous(state(0), kPeer);
  ASSERT_FALSE(no_cache);
  EXPECT_EQ(no_cache.error(), "Secure messaging is not initialized for this account.");
  auto no_write = cache_peer_rendezvous_pointer(state(0), kPeer, pointers);
  ASSERT_FALSE(no_write);
  EXPECT_EQ(no_write.error(), "Secure messaging is not initialized for this account.");
  state(0).context.set(context);
}

// A device that came back with a record of its own anew: the record the
// cache still names is the one it wrote before, stale (its offline record,
// or one whose expiry has passed), and no directory pointer is stored yet.
// The stale record names the directory, so one fresh lookup finds the
// device's current record through it; a device whose only record is stale
// indeed is read twice and answers its note once. Each stale kind alone.
TEST_F(PeerLookupOnSim, AStaleRecordIsLookedUpAgainOnceFreshly) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start(2);
  if (HasFatalFailure()) return;

  struct Kind {
    const char* name;
    bool offline;      // an offline record (no route), or an expired one
    const char* note;  // what the device's note says
    bool away;         // whether the send tells the peer away
  };
  const std::vector<Kind> kinds = {
      {"offline", true, "Peer DHT rendezvous lookup failed: Desk: DHT rendezvous route is invalid", false},
      {"expired", false, "Peer DHT rendezvous lookup failed: Desk: DHT rendezvous record is expired", true},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    sql("DELETE FROM secure_peer_identity_records", {});
    const int64_t now = unix_now();
    const OwnedRecordTexts current = put(text_of(peer_record("A", now + 120)));
    const OwnedRecordTexts directory = put(text_of(peer_directory({{"A", "Desk", current.record_key}})));
    RendezvousRecord stale = peer_record("A", kind.offline ? now + 120 : now - 60);
    if (kind.offline) {
      stale.status = "offline";
      stale.route_blob = "";
    }
    stale.identity_directory_record_key = directory.record_key;
    const OwnedRecordTexts before = put(text_of(stale));
    ASSERT_TRUE(cache_peer_rendezvous_pointer(state(0), kPeer,
                                              std::vector<GroupDevicePointer>{{"A", "Desk", before.record_key}}));
    ASSERT_FALSE(pointer_row());

    // The first pass: no directory to read, the stale record; the second:
    // the directory it named, then the current record.
    uint64_t reads_before = reads();
    auto found = lookup_routes();
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->routes, (std::vector<Bytes>{{1, 2, 3}}));
    EXPECT_EQ(found->records_used, 1u);
    EXPECT_EQ(reads() - reads_before, 3u);
    ASSERT_EQ(cache_rows().size(), 1u);
    EXPECT_EQ(cache_rows()[0].record_key, current.record_key);

    // Stale indeed: the lookup reads more than one pass's directory and
    // record, and answers the note once.
    rewrite(current, text_of(stale));
    const NetworkMetrics at = service(0).network_metrics_snapshot();
    auto gone = lookup_routes();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), kind.note);
    EXPECT_EQ(gone.error().kind, LookupKind::unreached);
    EXPECT_EQ(gone.error().peer_away, kind.away);
    const NetworkMetrics after = service(0).network_metrics_snapshot();
    EXPECT_GT(after.dht_reads + after.dht_failures - at.dht_reads - at.dht_failures, 2u)
        << "reads " << after.dht_reads - at.dht_reads << ", failures " << after.dht_failures - at.dht_failures;
  }
}

// Two devices whose records hold nothing to read: Desk's never written
// (nobody has it: the open's not-found answer, which names the key),
// Laptop's without a value (its subkey 0 never written, its subkey 1
// written so that the record is found). The notes are the reads'; the
// send tells the peer away by the kind, and the log keeps no key.
TEST_F(PeerLookupOnSim, RecordsWithoutAValueTellThePeerAway) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start(2);
  if (HasFatalFailure()) return;
  lumerk::RoutingContext writer = w.device(1).service.network_ready_check().value().routing_context().value();
  const auto schema = [](uint16_t subkeys) {
    return lumerk::DHTSchema(lumerk::DHTSchemaDFLT::create(subkeys).value());
  };
  auto half = w.run(writer.create_dht_record(schema(2), std::nullopt, lumerk::kCryptoKindLMK0));
  ASSERT_TRUE(half) << half.error().to_string();
  auto second = w.run(writer.set_dht_value(half->key(), 1, Bytes{'s'}, std::nullopt));
  ASSERT_TRUE(second && !second->has_value());
  ASSERT_TRUE(w.run(writer.flush_dht_record(half->key(), std::chrono::seconds(30))).value_or(false));
  auto blank = w.run(writer.create_dht_record(schema(1), std::nullopt, lumerk::kCryptoKindLMK0));
  ASSERT_TRUE(blank) << blank.error().to_string();
  ASSERT_TRUE(cache_peer_rendezvous_pointer(
      state(0), kPeer, std::vector<GroupDevicePointer>{{"B", "Laptop", half->key().secret_text()}}));
  w.cores().run_for(1500);
  ASSERT_TRUE(cache_peer_rendezvous_pointer(
      state(0), kPeer, std::vector<GroupDevicePointer>{{"A", "Desk", blank->key().secret_text()}}));

  auto got = lookup_routes();
  ASSERT_FALSE(got);
  const std::string cut = "Peer DHT rendezvous lookup failed: Desk: Could not open peer Lumerk DHT rendezvous record: "
                          "Key not found";
  EXPECT_TRUE(got.error().text.starts_with(cut + ": ")) << got.error();
  EXPECT_TRUE(got.error().text.ends_with("; Laptop: Peer Lumerk DHT rendezvous record has no published value."))
      << got.error();
  EXPECT_EQ(got.error().kind, LookupKind::unreached);
  EXPECT_TRUE(got.error().peer_away);
  EXPECT_EQ(got.error().logged, cut);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(action_failure_sentence("group_leave", got.error()),
            "Peer DHT rendezvous lookup failed: none of this person's devices can be reached on the network now. Try "
            "again in a minute.");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Secure] group_leave failed: " + cut + "\n");
}

TEST_F(PeerLookupOnSim, OneIdentityReachesBothDevicesOfAnother) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start(3);
  if (HasFatalFailure()) return;
  // Ann publishes from device 1, then from her paired device 2.
  auto ann = sign_up_local_identity(state(1), "Ann");
  ASSERT_TRUE(ann) << ann.error();
  ASSERT_TRUE(w.run(publish_identity_directory(blobs[1], w.device(1).state, service(1))));
  pair_identity(state(1), state(2));
  if (HasFatalFailure()) return;
  ASSERT_TRUE(w.run(publish_identity_directory(blobs[2], w.device(2).state, service(2))));
  const SecureContext a = *state(1).context.get();
  const std::string ann_key = encode_base64(a.identity_keypair->public_key);

  // Robin knows only where Ann's directory is.
  sql("INSERT INTO secure_peer_identity_records(account_user_id,peer_user_id,record_key,updated_at) VALUES(?,?,?,?)",
      {account, a.user_id, *a.identity_record_key, now_rfc3339()});
  auto found = w.run(lookup_peer_rendezvous(w.device(0).state, service(0), a.user_id, ann_key));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->records_used, 2u);
  ASSERT_EQ(found->routes.size(), 2u);
  EXPECT_EQ(cache_rows(a.user_id).size(), 2u);
  EXPECT_EQ(state(0).last_route_discovery_source.get(), "LUMERK DHT");

  const Bytes message = bytes_of("hello Ann");
  auto sent = w.run(deliver_to_peer(found->routes, message, service(0)));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, 2u);
  const auto received = [&](std::size_t i) {
    for (const Bytes& m : w.device(i).seen->incoming_copies())
      if (m == message) return true;
    return false;
  };
  EXPECT_TRUE(w.cores().run_until([&] { return received(1) && received(2); }, 60'000));

  // Another key than Ann's: both devices' identity notes.
  auto wrong = w.run(lookup_peer_rendezvous(w.device(0).state, service(0), a.user_id, key_text(0x22)));
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().text.find("DHT rendezvous identity validation failed; "), std::string::npos) << wrong.error();
}

}  // namespace
}  // namespace messenger::peer_lookup_tests
