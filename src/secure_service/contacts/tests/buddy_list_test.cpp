// The trust store's checks on real history files: the incoming sender's
// buddy state (key texts compared byte for byte), the one definition of
// blocked, the buddy gate in its order of checks (every case leaving the
// tables as they were; its refusals on one history file, its rendezvous
// lookups between two devices on the simulated network), and the display
// name.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "credential_store/testing/private_secret_service.h"
#include "lumerk_tools/runtime.h"
#include "src/lumerk_service/testing/device_world.h"
#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/contacts/buddy_list.h"
#include "src/secure_service/contacts/tests/contacts_test_support.h"
#include "src/secure_service/contacts/tests/users_on_sim.h"
#include "src/secure_service/delivery/peer_delivery.h"
#include "src/secure_service/directory/identity_publication.h"
#include "src/secure_service/formats/time_text.h"

namespace messenger::trust_testing {
namespace {

using messenger::testing::DeviceWorld;
using messenger::testing::DeviceWorldOptions;

constexpr int64_t kOther = 43;

TEST_F(BuddyTables, ReadBuddyState) {
  const SecureContext context = s().context.get().value();
  auto state_of = [&](const std::string& key) { return read_buddy_state(s(), context, kPeer, key); };

  auto none = state_of(key_);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  buddy(kPeer, "Bob", key_);
  EXPECT_TRUE(state_of(key_).value());
  // The same bytes in another text, or another key: a conflict, blocked or not.
  for (int64_t blocked : {0, 1}) {
    exec("UPDATE local_contacts SET blocked=?", {blocked});
    for (const std::string& other : {" " + key_ + " ", key_ + "\n", other_key_}) {
      auto conflict = state_of(other);
      ASSERT_FALSE(conflict) << other;
      EXPECT_EQ(conflict.error(), "Incoming direct message used a different public key than the saved buddy identity.");
    }
  }
  EXPECT_FALSE(state_of(key_).value());  // blocked, same key
  exec("UPDATE local_contacts SET blocked=2");
  EXPECT_FALSE(state_of(key_).value());

  // Another account's buddy is not this one's.
  SecureContext other_account = context;
  other_account.user_id = kAccount + 1;
  EXPECT_FALSE(read_buddy_state(s(), other_account, kPeer, key_).value());

  exec("DROP TABLE local_contacts");
  auto unread = state_of(key_);
  ASSERT_FALSE(unread);
  EXPECT_TRUE(starts_with(unread.error(), "Could not read local buddy state: no such table")) << unread.error();
}

TEST_F(BuddyTables, IsContactBlocked) {
  const SecureContext context = s().context.get().value();
  EXPECT_FALSE(is_contact_blocked(s(), context, kPeer, key_));
  EXPECT_FALSE(is_contact_blocked(s(), context, kPeer));

  buddy(kPeer, "Bob", key_);
  EXPECT_FALSE(is_contact_blocked(s(), context, kPeer, key_));
  exec("UPDATE local_contacts SET blocked=1");
  EXPECT_TRUE(is_contact_blocked(s(), context, kPeer));
  EXPECT_TRUE(is_contact_blocked(s(), context, kPeer, other_key_));
  exec("DELETE FROM local_contacts");

  // A blocked requester: by id with or without a key, by key under another
  // id only when the key is given.
  blocked_identity(kOther, "Eve", key_);
  EXPECT_TRUE(is_contact_blocked(s(), context, kOther));
  EXPECT_TRUE(is_contact_blocked(s(), context, kOther, other_key_));
  EXPECT_TRUE(is_contact_blocked(s(), context, kPeer, key_));
  EXPECT_FALSE(is_contact_blocked(s(), context, kPeer));
  EXPECT_FALSE(is_contact_blocked(s(), context, kPeer, other_key_));
  EXPECT_FALSE(is_contact_blocked(s(), context, kPeer, " " + key_));

  SecureContext other_account = context;
  other_account.user_id = kAccount + 1;
  EXPECT_FALSE(is_contact_blocked(s(), other_account, kOther, key_));

  // A failing buddy read still consults the blocked requesters; every other
  // failure answers false.
  exec("DROP TABLE local_contacts");
  EXPECT_TRUE(is_contact_blocked(s(), context, kOther));
  exec("DROP TABLE local_blocked_identities");
  EXPECT_FALSE(is_contact_blocked(s(), context, kOther, key_));
  MessengerServiceState unopenable((history_.folder() / "missing" / "secure-history.sqlite3").string());
  EXPECT_FALSE(is_contact_blocked(unopenable, context, kOther, key_));
}

TEST_F(BuddyTables, DisplayName) {
  EXPECT_EQ(buddy_display_name("", "bob"), "bob");
  EXPECT_EQ(buddy_display_name(" \t\u3000", "bob"), "bob");
  EXPECT_EQ(buddy_display_name("Robert", "bob"), "Robert");
}

// The gate on the fixture's history file with a service on no network:
// every refusal comes before the rendezvous lookup.
class CheckBuddy : public BuddyTables {
 protected:
  lumerk::Result<BuddyRoute, std::string> check(int64_t peer = kPeer) {
    return runtime_.block_on(check_buddy(state_, NetworkService{}, peer));
  }

  lumerk::Runtime runtime_{2, 2};
};

TEST_F(CheckBuddy, RefusalsInOrderWriteNothing) {
  const std::string bad_key = "not a key";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"only a blocked identity", [&] { blocked_identity(kPeer, "Bob", key_); }, std::string(kNotAcceptedBuddy)},
      {"blocked buddy, no pin", [&] { buddy(kPeer, "Bob", key_, 1); }, std::string(kBuddyBlocked)},
      {"unflagged buddy among the blocked identities",
       [&] {
         buddy(kPeer, "Bob", key_);
         pin(kPeer, key_);
         blocked_identity(kPeer, "Bob", other_key_);
       },
       std::string(kBuddyBlocked)},
      {"no pin", [&] { buddy(kPeer, "Bob", key_); }, "This buddy is missing from the local trust store."},
      {"pin differs",
       [&] {
         buddy(kPeer, "Bob", key_);
         pin(kPeer, other_key_);
       },
       std::string(kBuddyPinMismatch)},
      {"pin differs only in white space",
       [&] {
         buddy(kPeer, "Bob", key_);
         pin(kPeer, key_ + " ");
       },
       std::string(kBuddyPinMismatch)},
      {"saved key unreadable",
       [&] {
         buddy(kPeer, "Bob", bad_key);
         pin(kPeer, bad_key);
       },
       "Secure public key is invalid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM local_contacts");
    exec("DELETE FROM local_blocked_identities");
    exec("DELETE FROM secure_peers");
    c.arrange();
    const std::string before = tables();
    auto refused = check();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.expected);
    EXPECT_EQ(tables(), before);
    EXPECT_FALSE(s().last_route_discovery_source.get());
  }
}

TEST_F(CheckBuddy, Failures) {
  buddy(kPeer, "Bob", key_);
  pin(kPeer, key_);
  exec("DROP TABLE secure_peers");
  auto unpinned = check();
  ASSERT_FALSE(unpinned);
  EXPECT_TRUE(starts_with(unpinned.error(), "Could not read pinned peer identity: ")) << unpinned.error();

  exec("DROP TABLE local_contacts");
  auto unread = check();
  ASSERT_FALSE(unread);
  EXPECT_TRUE(starts_with(unread.error(), "Could not read local buddy state: ")) << unread.error();

  s().context.set(std::nullopt);
  auto signed_out = check();
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), "Secure messaging is not initialized for this account.");
  EXPECT_FALSE(s().last_route_discovery_source.get());
}

// The gate's lookups between two devices on the simulated network: Robin
// (device 0) checks Ann (device 1), who published her directory and
// rendezvous record from device 1.
class CheckBuddyOnSim : public ::testing::Test {
 protected:
  void start() {
    start_two_users(w, blobs, "Robin", "Ann");
    if (HasFatalFailure()) return;
    account = state(0).context.get()->user_id;
    ann_context = *state(1).context.get();
    ann_key = encode_base64(ann_context.identity_keypair->public_key);
    auto connection = open_local_database(state(0).database_path);
    ASSERT_TRUE(connection) << connection.error();
    db = std::move(*connection);
  }

  MessengerServiceState& state(std::size_t i) { return *w.device(i).state; }
  NetworkService& service(std::size_t i) { return w.device(i).service; }
  uint64_t reads() { return service(0).network_metrics_snapshot().dht_reads; }
  void sql(const std::string& statement, const SqlValues& values) {
    auto done = execute_cached(*db, statement, values);
    ASSERT_TRUE(done) << done.error().to_string();
  }
  lumerk::Result<BuddyRoute, std::string> check() {
    return w.run(check_buddy(w.device(0).state, service(0), ann_context.user_id));
  }

  DeviceWorld w{DeviceWorldOptions{31, 2, 6}};
  std::vector<std::optional<std::vector<uint8_t>>> blobs;
  int64_t account = 0;
  SecureContext ann_context;
  std::string ann_key;
  std::unique_ptr<Connection> db;
};

TEST_F(CheckBuddyOnSim, LookupAnswersAfterEveryCheck) {
  lumerk::testing::PrivateSecretService keyring(lumerk::testing::PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start();
  if (HasFatalFailure()) return;
  const int64_t ann = ann_context.user_id;
  insert_buddy(*db, account, ann, "Ann", ann_key);
  insert_pin(*db, account, ann, ann_key);
  // Another user blocked under Ann's key does not block her: the gate asks
  // by id only.
  sql("INSERT INTO local_blocked_identities VALUES(?,?,'Eve',?,?,?)",
      {account, ann + 1, ann_key, std::string(kOld), std::string(kOld)});

  // Nothing known of where Ann's devices are: the lookup's text unchanged.
  std::string before = trust_tables(*db);
  uint64_t read = reads();
  auto unrouted = check();
  ASSERT_FALSE(unrouted);
  EXPECT_EQ(unrouted.error(), "No cached Lumerk DHT rendezvous pointer is available for this peer yet.");
  EXPECT_EQ(reads(), read);
  EXPECT_EQ(trust_tables(*db), before);

  // Robin learns where Ann's directory is; a refusal still reads nothing.
  sql("INSERT INTO secure_peer_identity_records(account_user_id,peer_user_id,record_key,updated_at) VALUES(?,?,?,?)",
      {account, ann, *ann_context.identity_record_key, now_rfc3339()});
  sql("UPDATE local_contacts SET blocked=1", {});
  before = trust_tables(*db);
  auto blocked = check();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "This identity is blocked.");
  EXPECT_EQ(reads(), read);
  EXPECT_EQ(trust_tables(*db), before);
  EXPECT_FALSE(state(0).last_route_discovery_source.get());

  // A live buddy: her device's route and one record.
  sql("UPDATE local_contacts SET blocked=0", {});
  before = trust_tables(*db);
  auto route = check();
  ASSERT_TRUE(route) << route.error();
  EXPECT_EQ(route->username, "Ann");
  const crypto::Key& public_key = ann_context.identity_keypair->public_key;
  EXPECT_EQ(route->public_key, std::vector<uint8_t>(public_key.begin(), public_key.end()));
  EXPECT_EQ(route->routes, (std::vector<std::vector<uint8_t>>{*blobs[1]}));
  EXPECT_EQ(route->rendezvous_records, 1u);
  EXPECT_EQ(route->route_discovery_source, "LUMERK DHT");
  EXPECT_EQ(state(0).last_route_discovery_source.get(), "LUMERK DHT");
  EXPECT_GT(reads(), read);
  EXPECT_EQ(trust_tables(*db), before);

  // The route reaches Ann's device.
  const std::vector<uint8_t> message = {'h', 'i', ' ', 'A', 'n', 'n'};
  auto sent = w.run(deliver_to_peer(route->routes, message, service(0)));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, 1u);
  const auto received = [&] {
    for (const std::vector<uint8_t>& m : w.device(1).seen->incoming_copies())
      if (m == message) return true;
    return false;
  };
  EXPECT_TRUE(w.cores().run_until(received, 60'000));
}

}  // namespace
}  // namespace messenger::trust_testing
