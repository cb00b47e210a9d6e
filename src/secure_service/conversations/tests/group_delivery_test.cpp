// Group delivery on one real history file with a network service that has
// no node: everything decided before a route lookup reaches the network
// (the manifest read of a group without a record key fetches nothing, and a
// member without cached device pointers has no routes), and the freshness
// rule of the unforced manifest read. The deliveries themselves, between
// whole devices, are in group_devices_test.cpp.
#include "src/secure_service/conversations/read_receipt_resend.h"
#include "src/secure_service/conversations/recipients.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumerk_tools/runtime.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/contacts/buddy_list.h"
#include "src/secure_service/directory/peer_lookup.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/groups/local_groups.h"
#include "src/secure_service/groups/manifest_record.h"
#include "src/secure_service/groups/tests/groups_test_support.h"

namespace messenger::group_delivery_tests {
namespace {

using groups_testing::GroupDevice;
using groups_testing::public_key_text;

constexpr int64_t kMe = 7;
constexpr int64_t kOwner = 40;
constexpr int64_t kBob = 50;
constexpr int64_t kCarol = 51;
constexpr int64_t kClub = 1;

const std::string kOwnerKey = public_key_text(0x40);
const std::string kBobKey = public_key_text(0x50);
const std::string kCarolKey = public_key_text(0x51);

TEST(GroupManifestFreshness, WholeSecondsTowardZero) {
  const UtcInstant now{1'700'000'100, 500'000};
  auto at = [&](int64_t offset_s) { return format_rfc3339_utc(now.seconds + offset_s); };
  auto at_micros = [&](int64_t offset_us) {
    return format_rfc3339_utc_millis(now.seconds * 1'000'000 + now.micros + offset_us);
  };
  // 10 s ago written with a +02:00 offset.
  std::string offset = at(-10 + 7200);
  offset.replace(offset.size() - 1, 1, "+02:00");
  const struct {
    std::optional<std::string> synced;
    bool fresh;
  } cases[] = {
      {std::nullopt, false},
      {"", false},
      {"not a time", false},
      {"2023-11-14 22:15:00", false},  // no offset
      {at(-14), true},                 // 14.5 s
      {at(-15), false},                // 15.5 s
      {at_micros(-14'999'000), true},  // 14.999 s
      {at_micros(-15'000'000), false},
      {at(0), true},
      {at_micros(300'000), true},  // 0.3 s ahead: a gap of 0
      {at(3600), true},            // an hour ahead
      {at(-86'400), false},
      {offset, true},
      {"0001-01-01T00:00:00Z", false},
      {"9999-12-31T23:59:59Z", true},
  };
  for (const auto& c : cases) EXPECT_EQ(group_manifest_is_fresh(c.synced, now), c.fresh) << c.synced.value_or("<none>");
}

class GroupDeliveryLocal : public ::testing::Test {
 protected:
  GroupDevice d{kMe, "Olga", 0x11, "tarnwick.messenger.test.group-delivery"};
  NetworkService service = make_network_service(nullptr, nullptr, nullptr);
  lumerk::Runtime runtime{2, 2};

  // Group 1 with no record key: owner Owen, Olga, carol and Bob.
  void store_club(int64_t deleted = 0, int64_t left = 0) {
    d.group(kClub, "Club", kOwner, "member", 3, deleted, left);
    d.member(kClub, kOwner, "Owen", kOwnerKey, "owner");
    d.member(kClub, kMe, "Olga", d.key);
    d.member(kClub, kCarol, "carol", kCarolKey);
    d.member(kClub, kBob, "Bob", kBobKey);
  }

  lumerk::Result<std::vector<ConversationPeer>, std::string> recipients(int64_t group = kClub) {
    return runtime.block_on(group_recipients(d.state, service, group));
  }
  lumerk::Result<ConversationPeer, std::string> resolve(const std::string& type, int64_t target, int64_t peer) {
    return runtime.block_on(resolve_conversation_peer(d.state, service, type, target, peer));
  }
  lumerk::Result<uint64_t, std::string> receipts(const std::string& type, int64_t target,
                                                 std::vector<PendingReadReceipt> list) {
    return runtime.block_on(send_pending_read_receipts(d.state, service, type, target, std::move(list)));
  }
};

crypto::Key key_of(const std::string& text) {
  auto bytes = parse_secure_public_key(text).value();
  crypto::Key key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

TEST_F(GroupDeliveryLocal, RecipientsWithoutRoutesInMemberOrder) {
  store_club();
  auto listed = recipients();
  ASSERT_TRUE(listed) << listed.error();
  // Owner first, then by name without regard to case; the account left out;
  // no member has a cached device, so none has a route.
  const std::vector<ConversationPeer> expected = {
      {"Owen", kOwner, key_of(kOwnerKey), {}},
      {"Bob", kBob, key_of(kBobKey), {}},
      {"carol", kCarol, key_of(kCarolKey), {}},
  };
  EXPECT_EQ(*listed, expected);
  EXPECT_EQ(d.s().last_route_discovery_source.get(), std::optional<std::string>("LUMERK DHT GROUP MANIFEST"));
}

TEST_F(GroupDeliveryLocal, RecipientRefusals) {
  // No such group.
  auto missing = recipients(99);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "That group does not exist on this device.");

  // Only the account is active.
  d.group(2, "Solo", kMe, "owner", 1);
  d.member(2, kMe, "Olga", d.key, "owner");
  d.member(2, kBob, "Bob", kBobKey, "member", 0);
  auto alone = recipients(2);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error(), "Group has no other active members.");
  EXPECT_FALSE(d.s().last_route_discovery_source.get());

  // A member whose stored key does not decode fails the whole list, before
  // or after members that would be listed.
  d.member(2, kCarol, "Carol", kCarolKey);
  d.member(2, kBob + 100, "Zed", "not a key");
  auto bad_key = recipients(2);
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error(), "Secure public key is invalid.");
  EXPECT_FALSE(d.s().last_route_discovery_source.get());

  // A group deleted or left here: no longer active, whatever the members.
  for (const char* flag : {"deleted", "left_locally"}) {
    d.exec(std::string("UPDATE local_groups SET ") + flag + "=1 WHERE group_id=2");
    d.exec("UPDATE local_group_members SET public_key=? WHERE group_id=2 AND peer_user_id=?", {kBobKey, kBob + 100});
    auto inactive = recipients(2);
    ASSERT_FALSE(inactive);
    EXPECT_EQ(inactive.error(), "This group is no longer active on this device.") << flag;
    d.exec(std::string("UPDATE local_groups SET ") + flag + "=0 WHERE group_id=2");
  }

  // Signed out.
  d.s().context.set(std::nullopt);
  auto signed_out = recipients(2);
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), "Secure messaging is not initialized for this account.");
}

TEST_F(GroupDeliveryLocal, ResolveConversationPeer) {
  store_club(0, 1);
  // A group left here still answers from its stored members.
  auto carol = resolve("group", kClub, kCarol);
  ASSERT_TRUE(carol) << carol.error();
  EXPECT_EQ(*carol, (ConversationPeer{"carol", kCarol, key_of(kCarolKey), {}}));

  d.exec("UPDATE local_group_members SET active=0 WHERE peer_user_id=?", {kBob});
  d.exec("UPDATE local_group_members SET public_key='AAAA' WHERE peer_user_id=?", {kCarol});
  const struct {
    std::string type;
    int64_t target, peer;
    std::string text;
  } refusals[] = {
      {"group", kClub, kBob, "Secure group recipient is no longer an active member of this group."},
      {"group", kClub, 12345, "Secure group recipient is no longer an active member of this group."},
      {"group", 99, kCarol, std::string(kGroupNotFound)},
      {"group", kClub, kCarol, "Secure public key must be exactly 32 bytes."},
      {"dm", kClub, kOwner, std::string(kNotAcceptedBuddy)},
      {"DM", kClub, kOwner, "Unsupported secure conversation type."},
      {"", kClub, kOwner, "Unsupported secure conversation type."},
  };
  for (const auto& c : refusals) {
    auto refused = resolve(c.type, c.target, c.peer);
    ASSERT_FALSE(refused) << c.type << " " << c.peer;
    EXPECT_EQ(refused.error(), c.text) << c.type << " " << c.peer;
  }
}

TEST_F(GroupDeliveryLocal, DeliverToMemberFailsBeforeSending) {
  const SecureEvent event = SecureEvent{};
  auto bad = runtime.block_on(deliver_to_group_member(d.state, service, "%%%", kBob, event));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Secure public key is invalid.");
  auto unknown = runtime.block_on(deliver_to_group_member(d.state, service, kBobKey, kBob, event));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "No cached Lumerk DHT rendezvous pointer is available for this peer yet.");
}

TEST_F(GroupDeliveryLocal, ReadReceiptsThatCannotBeSentStayPending) {
  store_club();
  auto pending = [&](const std::string& wire, const std::string& type, int64_t target, int64_t sender) {
    d.exec("INSERT INTO secure_pending_read_receipts VALUES(?,?,?,?,?,?,NULL,NULL)",
           {kMe, wire, type, target, sender, std::string(groups_testing::kOld)});
  };
  pending("w-bob", "group", kClub, kBob);
  pending("w-gone", "group", kClub, 999);
  pending("w-dm", "dm", kOwner, kOwner);
  auto rows = [&] {
    return d.text(
        "SELECT group_concat(wire_id) FROM (SELECT wire_id FROM secure_pending_read_receipts ORDER BY wire_id)");
  };
  const std::string before = rows();

  // A member without routes, a former member, a sender that is no buddy, a
  // type no conversation has: nothing sent, nothing deleted.
  auto group = receipts("group", kClub, {{"w-bob", kBob}, {"w-gone", 999}});
  ASSERT_TRUE(group) << group.error();
  EXPECT_EQ(*group, 0u);
  auto direct = receipts("dm", kOwner, {{"w-dm", kOwner}});
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(*direct, 0u);
  auto other = receipts("channel", kClub, {{"w-bob", kBob}});
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(*other, 0u);
  EXPECT_EQ(rows(), before);

  // Without an identity key pair: its recorded reason, else the general text.
  SecureContext keyless = d.s().context.get().value();
  keyless.identity_keypair.reset();
  keyless.key_unavailable_reason = "Identity key could not be read: locked.";
  d.s().context.set(keyless);
  auto reason = receipts("group", kClub, {{"w-bob", kBob}});
  ASSERT_FALSE(reason);
  EXPECT_EQ(reason.error(), "Identity key could not be read: locked.");
  keyless.key_unavailable_reason.reset();
  d.s().context.set(keyless);
  auto unavailable = receipts("group", kClub, {{"w-bob", kBob}});
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error(), "Secure identity is not available on this device.");

  // Signed out: an empty list is 0 without asking anything, others fail.
  d.s().context.set(std::nullopt);
  auto empty = receipts("group", kClub, {});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, 0u);
  auto signed_out = receipts("group", kClub, {{"w-bob", kBob}});
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), "Secure messaging is not initialized for this account.");
  EXPECT_EQ(rows(), before);
}

}  // namespace
}  // namespace messenger::group_delivery_tests
