// The buddy list with presence on a real history file, its service on no
// network: the entries, their order and defaults, the last-seen grace with
// its diagnostic lines, which failures end the call and which only write a
// line, and the idle minutes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "lumerk_tools/runtime.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/contacts/roster.h"
#include "src/secure_service/contacts/tests/contacts_test_support.h"
#include "src/secure_service/contacts/tests/roster_test_support.h"
#include "src/secure_service/formats/time_text.h"

namespace messenger::trust_testing {
namespace {

using Json = nlohmann::json;

constexpr int64_t kNow = 1773039900;  // 2026-03-09T07:05:00Z
const UtcInstant kClock{kNow, 400'000};

class Roster : public BuddyTables {
 protected:
  lumerk::Result<Json, std::string> roster() {
    lines_ = std::make_shared<PresenceLines>();
    RosterOptions options;
    options.clock = [] { return kClock; };
    options.diagnostic = PresenceLines::writer(lines_);
    return runtime_.block_on(roster_with_presence(state_, service_, options));
  }

  void contact(int64_t peer, const std::string& name, const std::string& alias, const std::string& category,
               int64_t muted = 0, int64_t blocked = 0, int64_t account = kAccount) {
    exec("INSERT INTO local_contacts(account_user_id,peer_user_id,username,public_key,blocked,muted,alias,category,"
         "added_at,updated_at) VALUES(?,?,?,?,?,?,?,?,?,?)",
         {account, peer, name, key_, blocked, muted, alias, category, std::string(kOld), std::string(kOld)});
  }
  void message(int64_t peer, int64_t n, bool is_self, bool read) {
    exec("INSERT INTO secure_messages(wire_id,account_user_id,conversation_type,target_id,sender_user_id,"
         "sender_username,body_nonce,body_cipher,created_at,is_self,read_at) "
         "VALUES(?,?,'dm',?,?,'x',X'00',X'00',?,?,?)",
         {"w-" + std::to_string(peer) + "-" + std::to_string(n), kAccount, peer, is_self ? kAccount : peer,
          std::string(kOld), int64_t{is_self ? 1 : 0}, read ? SqlValue(std::string(kOld)) : SqlValue(Null{})});
  }
  void pointer(int64_t peer, const std::string& device, const SqlValue& last_seen) {
    exec("INSERT INTO secure_peer_rendezvous(account_user_id,peer_user_id,device_id,device_name,record_key,"
         "app_version,last_seen_at,first_seen_at,updated_at) VALUES(?,?,?,?,'LMK0:none','',?,?,?)",
         {kAccount, peer, device, device + " name", last_seen, std::string(kOld), std::string(kOld)});
  }
  std::string peer_prefix(int64_t peer) { return "[Presence] peer=" + std::to_string(peer); }

  lumerk::Runtime runtime_{2, 2};
  // A service whose node never starts: every read fails.
  NetworkService service_ = make_network_service(nullptr, nullptr, nullptr);
  std::shared_ptr<PresenceLines> lines_ = std::make_shared<PresenceLines>();
};

TEST_F(Roster, EntriesInOrderWithTheirDefaults) {
  contact(kPeer, "bob", "", "Friends", 1);
  contact(43, "ann", "Zed", "friends");
  contact(44, "Cy", "", "   ");
  contact(45, "Dee", "", "Buddies");
  contact(48, "Gus", "", "apps");                         // before "Buddies" without case, after it by code
  contact(46, "Eve", "", "Buddies", 0, 1);                // blocked
  contact(47, "Fay", "", "Buddies", 0, 0, kAccount + 1);  // another account's
  // Bob: two unread incoming, one read, one own.
  message(kPeer, 1, false, false);
  message(kPeer, 2, false, false);
  message(kPeer, 3, false, true);
  message(kPeer, 4, true, false);

  auto got = roster();
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ((*got)["ok"], true);
  const Json& users = (*got)["users"];
  std::vector<int64_t> ids;
  for (const Json& u : users) ids.push_back(u["id"].get<int64_t>());
  // Category as stored (blanks first), then alias or name, without case:
  // "apps" before "Buddies", and "bob" before "Zed" in "Friends"/"friends".
  EXPECT_EQ(ids, (std::vector<int64_t>{44, 48, 45, kPeer, 43}));
  EXPECT_EQ(users[0].dump(),
            "{\"alias\":\"\",\"awayMessage\":\"\",\"category\":\"Buddies\",\"id\":44,\"idleMinutes\":null,"
            "\"muted\":false,\"presenceDeviceId\":\"\",\"presenceStale\":false,\"presenceUpdatedAt\":\"\","
            "\"status\":\"offline\",\"unread\":0,\"username\":\"Cy\"}");
  EXPECT_EQ(users[1]["category"], "apps");
  EXPECT_EQ(users[3]["unread"], 2);
  EXPECT_EQ(users[3]["muted"], true);
  EXPECT_EQ(users[3]["category"], "Friends");
  EXPECT_EQ(users[4]["alias"], "Zed");
  EXPECT_EQ(users[4]["username"], "ann");
  EXPECT_EQ(users[4]["category"], "friends");
  for (int64_t id : ids) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(lines_->has(peer_prefix(id) + " identity-directory=ok devices=0")) << lines_->all();
    EXPECT_TRUE(lines_->has(peer_prefix(id) + " rendezvous-pointers=0"));
    EXPECT_TRUE(lines_->has(peer_prefix(id) + " result=offline reason=no-valid-rendezvous last-seen-age=None"));
  }
  EXPECT_EQ(lines_->size(), 15u);

  // Nobody left: an empty list.
  exec("DELETE FROM local_contacts");
  auto none = roster();
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->dump(), "{\"ok\":true,\"users\":[]}");
}

// Devices whose records cannot be read, last seen at the case's time (the
// newest of two rows counts): stale within 90 seconds, then offline.
TEST_F(Roster, LastSeenGrace) {
  contact(kPeer, "bob", "", "Buddies");
  struct Case {
    const char* name;
    SqlValue newest;
    bool stale;
    std::string line;
  };
  const auto ago = [](int64_t s) { return SqlValue(format_rfc3339_utc(kNow - s)); };
  const std::vector<Case> cases = {
      {"90 s ago", ago(90), true, " result=stale reason=last-seen-grace age=90s grace=90s"},
      {"91 s ago", ago(91), false, " result=offline reason=no-valid-rendezvous last-seen-age=Some(91)"},
      {"just now", ago(0), true, " result=stale reason=last-seen-grace age=0s grace=90s"},
      {"in the future", ago(-30), true, " result=stale reason=last-seen-grace age=0s grace=90s"},
      {"an offset 60 s ago", SqlValue(format_rfc3339_utc(kNow + 3600 - 60).substr(0, 19) + "+01:00"), true,
       " result=stale reason=last-seen-grace age=60s grace=90s"},
      {"not a time", SqlValue(std::string("yesterday")), false,
       " result=offline reason=no-valid-rendezvous last-seen-age=None"},
      {"never", SqlValue(Null{}), false, " result=offline reason=no-valid-rendezvous last-seen-age=None"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM secure_peer_rendezvous");
    pointer(kPeer, "desk", c.newest);
    pointer(kPeer, "phone", std::holds_alternative<Null>(c.newest) ? SqlValue(Null{}) : ago(3000));
    auto got = roster();
    ASSERT_TRUE(got) << got.error();
    const Json& bob = (*got)["users"][0];
    EXPECT_EQ(bob["presenceStale"], c.stale);
    EXPECT_EQ(bob["status"], "offline");
    EXPECT_EQ(bob["presenceDeviceId"], "");
    EXPECT_EQ(bob["idleMinutes"], nullptr);
    EXPECT_TRUE(lines_->has(peer_prefix(kPeer) + c.line)) << lines_->all();
    EXPECT_TRUE(lines_->has(peer_prefix(kPeer) + " rendezvous-pointers=2"));
    // Each unreadable device is a line of its own; nothing is marked seen.
    for (const char* device :
         {" device=desk name rendezvous-read=failed error=", " device=phone name rendezvous-read=failed error="})
      EXPECT_TRUE(lines_->has_line(peer_prefix(kPeer) + device)) << lines_->all();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM secure_peer_rendezvous WHERE last_seen_at IS NOT NULL"), 0);
}

TEST_F(Roster, FailuresThatEndTheCall) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string prefix;
  };
  const SecureContext signed_in = *s().context.get();
  const std::vector<Case> cases = {
      {"nobody signed in", [&] { s().context.set(std::nullopt); }, std::string(kNotInitialized)},
      {"a row unreadable", [&] { exec("UPDATE local_contacts SET username=X'00' WHERE peer_user_id=43"); },
       std::string(kReadContactFailed) + "invalid column type"},
      {"a sighting unreadable", [&] { pointer(43, "desk", SqlValue(Blob{1})); },
       std::string(kReadPresenceObservationFailed) + "invalid column type"},
      {"no buddy table", [&] { exec("DROP TABLE local_contacts"); },
       std::string(kPrepareContactListFailed) + "no such table: local_contacts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bob and Ann (listed first), and no device.
    s().context.set(signed_in);
    exec("DELETE FROM local_contacts");
    exec("DELETE FROM secure_peer_rendezvous");
    contact(kPeer, "bob", "", "Buddies");
    contact(43, "ann", "", "Buddies");
    c.arrange();
    auto got = roster();
    ASSERT_FALSE(got);
    EXPECT_TRUE(starts_with(got.error(), c.prefix)) << got.error();
  }
}

TEST_F(Roster, FailuresThatOnlyWriteALine) {
  contact(kPeer, "bob", "", "Buddies");
  // A directory key the service cannot read, and a cached pointer that does
  // not read as one.
  exec("INSERT INTO secure_peer_identity_records VALUES(?,?,'LMK0:nothing',?)", {kAccount, kPeer, std::string(kOld)});
  exec("INSERT INTO secure_peer_rendezvous(account_user_id,peer_user_id,device_id,device_name,record_key,"
       "first_seen_at,updated_at) VALUES(?,?,'desk',X'00','LMK0:none',?,?)",
       {kAccount, kPeer, std::string(kOld), std::string(kOld)});
  auto got = roster();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["users"][0]["status"], "offline");
  EXPECT_TRUE(lines_->has_line(peer_prefix(kPeer) + " identity-directory=failed error=")) << lines_->all();
  EXPECT_TRUE(lines_->has_line(peer_prefix(kPeer) +
                               " rendezvous-cache=failed error=Could not read cached DHT rendezvous pointer: "))
      << lines_->all();
  EXPECT_TRUE(lines_->has(peer_prefix(kPeer) + " result=offline reason=no-valid-rendezvous last-seen-age=None"));
}

// A device name as its peer published it cannot break a line or forge one:
// its control characters are escaped, the line otherwise as worded.
TEST_F(Roster, PeerTextStaysOnItsLine) {
  contact(kPeer, "bob", "", "Buddies");
  exec("INSERT INTO secure_peer_rendezvous(account_user_id,peer_user_id,device_id,device_name,record_key,"
       "app_version,last_seen_at,first_seen_at,updated_at) VALUES(?,?,'desk',?,'LMK0:none','',NULL,?,?)",
       {kAccount, kPeer, std::string("desk\r\n[Presence] peer=1 result=online\x1b[2J"), std::string(kOld),
        std::string(kOld)});
  auto got = roster();
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(lines_->has(peer_prefix(kPeer) +
                          " device=desk\\r\\n[Presence] peer=1 result=online\\x1b[2J rendezvous-read=failed "
                          "error=Lumerk is not ready."))
      << lines_->all();
  for (const std::string& line : lines_->lines) {
    EXPECT_EQ(line.find_first_of("\r\n\x1b"), std::string::npos) << line;
  }
}

TEST(RosterIdle, WholeMinutesSinceIdle) {
  const UtcInstant now{kNow, 900'000};
  struct Case {
    std::string since;
    std::optional<int64_t> minutes;
  };
  const std::vector<Case> cases = {
      {format_rfc3339_utc(kNow - 59), 0},  {format_rfc3339_utc(kNow - 60), 1}, {format_rfc3339_utc(kNow - 125), 2},
      {format_rfc3339_utc(kNow + 300), 0}, {"2026-03-09T08:02:00+01:00", 3},   {"", std::nullopt},
      {"a while", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(idle_minutes(c.since, now), c.minutes) << c.since;
}

}  // namespace
}  // namespace messenger::trust_testing
