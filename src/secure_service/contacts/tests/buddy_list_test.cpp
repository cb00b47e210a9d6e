// The trust store's checks on real history files: the incoming sender's
// buddy state (key texts compared byte for byte), the one definition of
// blocked, the buddy gate in its order of checks with a stand-in route
// lookup (every case leaving the tables as they were), and the display
// name.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "lumerk_tools/runtime.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/contacts/buddy_list.h"
#include "src/secure_service/contacts/tests/contacts_test_support.h"

namespace messenger::trust_testing {
namespace {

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
      EXPECT_EQ(conflict.error(), kBuddyKeyConflict);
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
  MessengerServiceState unopenable((dir_.path() / "missing" / "secure-history.sqlite3").string());
  EXPECT_FALSE(is_contact_blocked(unopenable, context, kOther, key_));
}

TEST_F(BuddyTables, DisplayName) {
  EXPECT_EQ(buddy_display_name("", "bob"), "bob");
  EXPECT_EQ(buddy_display_name(" \t\u3000", "bob"), "bob");
  EXPECT_EQ(buddy_display_name("Robert", "bob"), "Robert");
}

// The route lookup's stand-in: records what it was asked and answers as set.
struct LookupDouble {
  std::vector<std::pair<int64_t, std::string>> calls;
  lumerk::Result<BuddyRouteLookup, std::string> answer = BuddyRouteLookup{};
};

lumerk::Awaitable<lumerk::Result<BuddyRouteLookup, std::string>> answer_lookup(std::shared_ptr<LookupDouble> lookup,
                                                                               int64_t peer, std::string key) {
  lookup->calls.emplace_back(peer, std::move(key));
  co_return lookup->answer;
}

class CheckBuddy : public BuddyTables {
 protected:
  lumerk::Result<BuddyRoute, std::string> check(int64_t peer = kPeer) {
    std::shared_ptr<LookupDouble> lookup = lookup_;
    PeerRouteLookup call = [lookup](std::shared_ptr<MessengerServiceState>, NetworkService, int64_t peer_id,
                                    std::string key) { return answer_lookup(lookup, peer_id, std::move(key)); };
    return runtime_.block_on(check_buddy(state_, NetworkService{}, peer, std::move(call)));
  }

  lumerk::Runtime runtime_{2, 2};
  std::shared_ptr<LookupDouble> lookup_ = std::make_shared<LookupDouble>();
};

TEST_F(CheckBuddy, RefusalsInOrderWriteNothing) {
  const std::string bad_key = "not a key";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"only a blocked identity", [&] { blocked_identity(kPeer, "Bob", key_); },
       std::string(kNotAcceptedBuddy)},
      {"blocked buddy, no pin", [&] { buddy(kPeer, "Bob", key_, 1); }, std::string(kBuddyBlocked)},
      {"unflagged buddy among the blocked identities",
       [&] {
         buddy(kPeer, "Bob", key_);
         pin(kPeer, key_);
         blocked_identity(kPeer, "Bob", other_key_);
       },
       std::string(kBuddyBlocked)},
      {"no pin", [&] { buddy(kPeer, "Bob", key_); }, std::string(kBuddyNotPinned)},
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
    EXPECT_TRUE(lookup_->calls.empty());
  }

  // A blocked identity of another user with the same key does not block
  // the buddy (the gate asks without a key); it reaches the lookup.
  exec("DELETE FROM local_contacts");
  exec("DELETE FROM local_blocked_identities");
  exec("DELETE FROM secure_peers");
  buddy(kPeer, "Bob", key_);
  pin(kPeer, key_);
  blocked_identity(kOther, "Eve", key_);
  lookup_->answer = lumerk::err(std::string("No cached Lumerk DHT rendezvous pointer is available for this peer yet."));
  const std::string before = tables();
  auto unrouted = check();
  ASSERT_FALSE(unrouted);
  EXPECT_EQ(unrouted.error(), "No cached Lumerk DHT rendezvous pointer is available for this peer yet.");
  EXPECT_EQ(tables(), before);
  ASSERT_EQ(lookup_->calls.size(), 1u);
  EXPECT_EQ(lookup_->calls[0], std::make_pair(kPeer, key_));
}

TEST_F(CheckBuddy, LiveBuddyAnswersItsRoutes) {
  buddy(kPeer, "Bob", " " + key_ + "\n");  // stored as received: the parse trims it
  pin(kPeer, " " + key_ + "\n");
  lookup_->answer = BuddyRouteLookup{{{1, 2, 3}, {4}}, 3};
  const std::string before = tables();
  ASSERT_NE(before.find("local_contacts=7|42|'Bob'|"), std::string::npos) << before;
  auto route = check();
  ASSERT_TRUE(route) << route.error();
  EXPECT_EQ(route->username, "Bob");
  const crypto::Key expected = filled_key(0xfb);
  EXPECT_EQ(route->public_key, std::vector<uint8_t>(expected.begin(), expected.end()));
  EXPECT_EQ(route->routes, (std::vector<std::vector<uint8_t>>{{1, 2, 3}, {4}}));
  EXPECT_EQ(route->rendezvous_records, 3u);
  EXPECT_EQ(route->route_discovery_source, "LUMERK DHT");
  EXPECT_EQ(tables(), before);
  ASSERT_EQ(lookup_->calls.size(), 1u);
  EXPECT_EQ(lookup_->calls[0], std::make_pair(kPeer, " " + key_ + "\n"));  // the saved text, unchanged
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
  EXPECT_EQ(signed_out.error(), kNotInitialized);
  EXPECT_TRUE(lookup_->calls.empty());
}

}  // namespace
}  // namespace messenger::trust_testing
