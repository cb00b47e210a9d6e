// Local history retention on real history files, with identities signed up
// in a private Secret Service and messages stored as the services store
// them: which rows go (by age, by account, by table), the hourly limit and
// what restarts it, the settings value's forms, a failing third delete,
// the settings save's forced run, and overlapping runs.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "credential_store/testing/private_secret_service.h"
#include "lumerk_tools/testing/test_support.h"
#include "src/secure_service/accounts/activation/activation.h"
#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/accounts/settings/history_retention.h"
#include "src/secure_service/accounts/settings/identity_settings.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/history/local_history.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/queries.h"
#include "src/secure_service/testing/signed_in_history.h"

namespace messenger::retention_tests {
namespace {

using lumerk::testing::PrivateSecretService;
using nlohmann::json;

constexpr int64_t kDay = 86400;
constexpr int64_t kBuddyId = 42;

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One program's history file.
struct History : history_testing::SignedInHistory {
  int serial = 0;

  History() { open(); }
  SecureContext context() {
    auto c = s().context.get();
    EXPECT_TRUE(c);
    return c ? *c : SecureContext{};
  }
  int64_t user() { return context().user_id; }

  // Signs up (and so signs in) a new identity.
  int64_t sign_up(const std::string& name) {
    auto made = sign_up_local_identity(s(), name);
    EXPECT_TRUE(made) << (made ? "" : made.error());
    return user();
  }
  // The stored settings text of the signed-in identity, as any value.
  void set_days(const json& days) {
    exec("UPDATE local_identities SET settings_json=? WHERE user_id=?",
         {json{{"messageRetentionDays", days}}.dump(), user()});
  }
  void hour_passed() { s().last_retention_run.set(MonotonicInstant::clock::now() - std::chrono::seconds(3601)); }

  // A message `age` seconds old, stored as the services store it, with a
  // delivery row for an own message; its wire id. `as` is the account it
  // belongs to (the signed-in one when 0).
  std::string message(int64_t age, bool is_self, std::string type = "dm", int64_t as = 0) {
    SecureContext c = context();
    if (as != 0) c.user_id = as;
    SecureEvent e;
    e.v = 1;
    e.kind = "message";
    e.wire_id = "wire-" + std::to_string(++serial);
    e.sender_user_id = is_self ? c.user_id : kBuddyId;
    e.sender_username = is_self ? c.username : "Bruno";
    e.conversation_type = type;
    e.target_id = is_self ? kBuddyId : c.user_id;
    e.created_at = format_rfc3339_utc(unix_now() - age);
    e.body = "hello " + e.wire_id;
    auto stored = store_local_message(s(), c, e, kBuddyId, is_self);
    EXPECT_TRUE(stored) << (stored ? "" : stored.error());
    if (is_self)
      exec("INSERT INTO secure_delivery_receipts(account_user_id,wire_id,recipient_user_id,next_attempt_at) "
           "VALUES(?,?,?,?)",
           {c.user_id, e.wire_id, kBuddyId, now_rfc3339()});
    return e.wire_id;
  }
  void pending_receipt(const std::string& wire_id, int64_t age, int64_t as = 0) {
    exec("INSERT INTO secure_pending_read_receipts(account_user_id,wire_id,conversation_type,target_id,"
         "sender_user_id,created_at) VALUES(?,?,'dm',?,?,?)",
         {as != 0 ? as : user(), wire_id, kBuddyId, kBuddyId, format_rfc3339_utc(unix_now() - age)});
  }
  bool has_message(const std::string& wire_id) {
    return count("SELECT COUNT(*) FROM secure_messages WHERE wire_id=?", {wire_id}) == 1;
  }
  int64_t delivery_rows(const std::string& wire_id) {
    return count("SELECT COUNT(*) FROM secure_delivery_receipts WHERE wire_id=?", {wire_id});
  }
  bool has_receipt(const std::string& wire_id) {
    return count("SELECT COUNT(*) FROM secure_pending_read_receipts WHERE wire_id=?", {wire_id}) == 1;
  }
  int64_t run(bool force) {
    auto deleted = run_history_retention_cleanup(s(), force);
    EXPECT_TRUE(deleted) << (deleted ? "" : deleted.error());
    return deleted ? *deleted : -1;
  }
};

TEST(HistoryRetention, DaysValueForms) {
  struct Case {
    const char* label;
    json settings;
    int64_t days;
  };
  const std::vector<Case> cases = {
      {"missing", json::object(), 0},
      {"zero", {{"messageRetentionDays", 0}}, 0},
      {"thirty", {{"messageRetentionDays", 30}}, 30},
      {"negative", {{"messageRetentionDays", -3}}, -3},
      {"a real number", {{"messageRetentionDays", 30.0}}, 0},
      {"a string", {{"messageRetentionDays", "30"}}, 0},
      {"a boolean", {{"messageRetentionDays", true}}, 0},
      {"null", {{"messageRetentionDays", nullptr}}, 0},
      {"largest signed", {{"messageRetentionDays", INT64_MAX}}, INT64_MAX},
      {"beyond signed", {{"messageRetentionDays", uint64_t{1} << 63}}, 0},
      {"not an object", json::array({30}), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(retention_days(c.settings), c.days) << c.label;
  // As the cleanup reads a stored text: 30.0 stays a real number.
  EXPECT_EQ(retention_days(stored_identity_settings(R"({"messageRetentionDays":30.0})")), 0);
  EXPECT_EQ(retention_days(stored_identity_settings(R"({"messageRetentionDays":30})")), 30);
}

TEST(HistoryRetention, WhatOneDayDeletes) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  History h;
  const int64_t me = h.sign_up("Ada");
  h.set_days(1);
  const std::string old_sent = h.message(kDay + 1, true);
  const std::string old_received = h.message(kDay + 1, false);
  const std::string old_group = h.message(3 * kDay, false, "group");
  const std::string young_sent = h.message(23 * 3600, true);
  const std::string young_received = h.message(23 * 3600, false);
  // A pending receipt older than the cutoff goes though its message stays;
  // a younger one stays though its message goes.
  h.pending_receipt(young_received, kDay + 60);
  h.pending_receipt(old_received, 60);
  // Another account's old rows on this file stay.
  const int64_t other = me + 1;
  const std::string other_old = h.message(10 * kDay, true, "dm", other);
  h.pending_receipt("other-receipt", 10 * kDay, other);
  // Tables the cleanup does not touch.
  const std::string old_time = format_rfc3339_utc(unix_now() - 10 * kDay);
  h.exec("INSERT INTO secure_peers(account_user_id,peer_user_id,username,public_key,first_seen_at,updated_at) "
         "VALUES(?,42,'Bruno','key',?,?)",
         {me, old_time, old_time});
  h.exec("INSERT INTO secure_quarantine(account_user_id,sender_public_key,payload,reason,received_at) "
         "VALUES(?,'key',x'00','held',?)",
         {me, old_time});
  h.exec("INSERT INTO local_contacts(account_user_id,peer_user_id,username,public_key,added_at,updated_at) "
         "VALUES(?,42,'Bruno','key',?,?)",
         {me, old_time, old_time});
  h.exec("INSERT INTO local_groups(account_user_id,group_id,name,owner_user_id,role,created_at,updated_at) "
         "VALUES(?,9,'Team',?,'owner',?,?)",
         {me, me, old_time, old_time});

  EXPECT_EQ(h.run(false), 3);
  for (const auto& gone : {old_sent, old_received, old_group}) EXPECT_FALSE(h.has_message(gone)) << gone;
  EXPECT_EQ(h.delivery_rows(old_sent), 0);
  EXPECT_TRUE(h.has_message(young_sent));
  EXPECT_EQ(h.delivery_rows(young_sent), 1);
  EXPECT_TRUE(h.has_message(young_received));
  EXPECT_FALSE(h.has_receipt(young_received));
  EXPECT_TRUE(h.has_receipt(old_received));
  EXPECT_TRUE(h.has_message(other_old));
  EXPECT_EQ(h.delivery_rows(other_old), 1);
  EXPECT_TRUE(h.has_receipt("other-receipt"));
  for (const char* table : {"secure_peers", "secure_quarantine", "local_contacts", "local_groups"})
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM " + std::string(table)), 1) << table;
  EXPECT_TRUE(h.s().last_retention_run.get());
  // Nothing more to delete.
  EXPECT_EQ(h.run(true), 0);
}

TEST(HistoryRetention, HourlyLimit) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  History h;
  // Nobody signed in: the failure leaves the run unrecorded.
  auto nobody = run_history_retention_cleanup(h.s(), false);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error(), "Secure messaging is not initialized for this account.");
  EXPECT_FALSE(h.s().last_retention_run.get());

  const int64_t ada = h.sign_up("Ada");
  const std::string old = h.message(2 * kDay, false);
  // Days 0 deletes nothing, yet records the run.
  EXPECT_EQ(h.run(false), 0);
  ASSERT_TRUE(h.s().last_retention_run.get());
  h.set_days(1);
  // Within the hour an unforced call reads nothing, not even the profile.
  h.exec("UPDATE local_identities SET user_id=user_id+1000 WHERE user_id=?", {ada});
  EXPECT_EQ(h.run(false), 0);
  EXPECT_TRUE(h.has_message(old));
  auto forced_missing = run_history_retention_cleanup(h.s(), true);
  ASSERT_FALSE(forced_missing);
  EXPECT_EQ(forced_missing.error(), "Active local identity profile is missing.");
  h.exec("UPDATE local_identities SET user_id=? WHERE user_id=?", {ada, ada + 1000});

  // A forced run ignores the hour and restarts it.
  const auto before = MonotonicInstant::clock::now();
  EXPECT_EQ(h.run(true), 1);
  ASSERT_TRUE(h.s().last_retention_run.get());
  EXPECT_GE(*h.s().last_retention_run.get(), before);
  const std::string second = h.message(2 * kDay, true);
  EXPECT_EQ(h.run(false), 0);
  EXPECT_TRUE(h.has_message(second));
  h.hour_passed();
  EXPECT_EQ(h.run(false), 1);
  EXPECT_FALSE(h.has_message(second));

  // A second identity signed in within the hour waits for the hour.
  const int64_t bea = h.sign_up("Bea");
  ASSERT_NE(bea, ada);
  h.set_days(1);
  const std::string bea_old = h.message(2 * kDay, false);
  ASSERT_TRUE(activate_local_identity(h.s()));
  EXPECT_TRUE(h.has_message(bea_old));
  h.hour_passed();
  ASSERT_TRUE(activate_local_identity(h.s()));
  EXPECT_FALSE(h.has_message(bea_old));
  // ... or a forced run (the settings save).
  const std::string bea_second = h.message(2 * kDay, false);
  ASSERT_TRUE(activate_local_identity(h.s()));
  EXPECT_TRUE(h.has_message(bea_second));
  auto saved = save_identity_settings(h.s(), json{{"messageRetentionDays", 1}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_FALSE(h.has_message(bea_second));

  // After a sign-out the next activation runs at once.
  const std::string bea_third = h.message(2 * kDay, false);
  ASSERT_TRUE(sign_out_local_identity(h.s()));
  EXPECT_FALSE(h.s().last_retention_run.get());
  ASSERT_TRUE(sign_in_local_identity(h.s(), "Bea"));
  EXPECT_TRUE(h.has_message(bea_third));
  ASSERT_TRUE(activate_local_identity(h.s()));
  EXPECT_FALSE(h.has_message(bea_third));
}

TEST(HistoryRetention, SettingsOutsideTheFormAndFailures) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  History h;
  h.sign_up("Ada");
  const std::string ancient = h.message(400 * kDay, true);
  h.pending_receipt(ancient, 400 * kDay);
  // Values the settings form never writes delete nothing; each run records.
  for (const json& days : {json(30.0), json("30"), json(-5), json(1000000), json(1000000000000000), json(INT64_MAX),
                           json(uint64_t{1} << 63)}) {
    h.set_days(days);
    h.s().last_retention_run.set(std::nullopt);
    EXPECT_EQ(h.run(false), 0) << days.dump();
    EXPECT_TRUE(h.s().last_retention_run.get()) << days.dump();
    EXPECT_TRUE(h.has_message(ancient)) << days.dump();
  }
  // Settings that do not parse count as the defaults.
  h.exec("UPDATE local_identities SET settings_json='{\"messageRetentionDays\":1' WHERE user_id=?", {h.user()});
  EXPECT_EQ(h.run(true), 0);
  EXPECT_TRUE(h.has_message(ancient));

  // The third delete aborted: its text, and the first two deletes undone.
  h.set_days(1);
  h.exec("CREATE TRIGGER block_prune BEFORE DELETE ON secure_messages BEGIN SELECT RAISE(ABORT,'pruning "
         "blocked'); END");
  auto blocked = run_history_retention_cleanup(h.s(), true);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Could not automatically prune encrypted local history: pruning blocked (code 1811)");
  EXPECT_TRUE(h.has_message(ancient));
  EXPECT_EQ(h.delivery_rows(ancient), 1);
  EXPECT_TRUE(h.has_receipt(ancient));
  // The run was recorded before it failed: unforced calls wait the hour.
  EXPECT_EQ(h.run(false), 0);
  h.exec("DROP TRIGGER block_prune");
  EXPECT_EQ(h.run(true), 1);
  EXPECT_EQ(h.delivery_rows(ancient), 0);
  EXPECT_FALSE(h.has_receipt(ancient));
}

TEST(HistoryRetention, SettingsSaveAndOverlappingRuns) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  History h;
  h.sign_up("Ada");
  // The settings save runs the cleanup forced.
  const std::string old = h.message(2 * kDay, true);
  const std::string young = h.message(3600, true);
  h.s().last_retention_run.set(MonotonicInstant::clock::now());
  auto saved = save_identity_settings(h.s(), json{{"messageRetentionDays", 1}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_FALSE(h.has_message(old));
  EXPECT_TRUE(h.has_message(young));
  // Its failure is the save's, the settings staying saved.
  h.exec("CREATE TRIGGER block_prune BEFORE DELETE ON secure_delivery_receipts BEGIN SELECT RAISE(ABORT,'no'); "
         "END");
  const std::string old_again = h.message(8 * kDay, true);
  auto refused = save_identity_settings(h.s(), json{{"messageRetentionDays", 7}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not prune old secure delivery state: no (code 1811)");
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM local_identities WHERE settings_json LIKE '%\"messageRetentionDays\":7%'"),
            1);
  h.exec("DROP TRIGGER block_prune");
  h.set_days(1);

  // Five unforced runs and a forced one at once: no failure, the same rows.
  std::vector<std::string> olds{old_again};
  for (int i = 0; i < 40; ++i) olds.push_back(h.message(2 * kDay + i, i % 2 == 0));
  for (const auto& w : olds) h.pending_receipt(w, 2 * kDay);
  h.s().last_retention_run.set(std::nullopt);
  std::vector<lumerk::Result<int64_t, std::string>> results(6, int64_t{-1});
  std::vector<std::thread> runs;
  for (int i = 0; i < 6; ++i) runs.emplace_back([&, i] { results[i] = run_history_retention_cleanup(h.s(), i == 5); });
  for (auto& t : runs) t.join();
  int64_t deleted = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error();
    deleted += *r;
  }
  EXPECT_EQ(deleted, static_cast<int64_t>(olds.size()));
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM secure_messages"), 1);
  EXPECT_TRUE(h.has_message(young));
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM secure_delivery_receipts"), 1);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM secure_pending_read_receipts"), 0);
}

}  // namespace
}  // namespace messenger::retention_tests
