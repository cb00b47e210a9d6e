// What the group tests share: a device (a real history file in a temporary
// folder, its own vault application and a signed-in identity with real
// X25519 keys), writers of group, member and pointer rows, manifest and
// member entry makers, and a dump of the tables a manifest writes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lumerk_tools/testing/test_support.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/group_manifest.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/testing/signed_in_history.h"
#include "src/secure_service/testing/table_rows.h"

namespace messenger::groups_testing {

inline constexpr std::string_view kOld = "2020-01-01T00:00:00Z";

// The X25519 key pair made from 32 bytes of `seed`.
inline IdentityKeyPair key_pair(uint8_t seed) {
  crypto::Key secret{};
  secret.fill(seed);
  IdentityKeyPair keys;
  keys.secret_key = crypto::SecretKey(secret);
  keys.public_key = crypto::x25519_public_key(secret);
  return keys;
}
inline std::string public_key_text(uint8_t seed) { return encode_base64(key_pair(seed).public_key); }

// A history file and the identity signed in on it.
class GroupDevice : public history_testing::SignedInHistory {
 public:
  GroupDevice(int64_t user_id, std::string username, uint8_t key_seed, std::string vault_application)
      : SignedInHistory(std::move(vault_application)), user_id(user_id), key(public_key_text(key_seed)) {
    SecureContext context;
    context.user_id = user_id;
    context.username = std::move(username);
    context.device_id = "device-" + std::to_string(user_id);
    context.identity_keypair = key_pair(key_seed);
    sign_in(std::move(context));
  }

  void group(int64_t group_id, const std::string& name, int64_t owner, const std::string& role, int64_t revision,
             int64_t deleted = 0, int64_t left = 0, int64_t muted = 0, int64_t account = 0) {
    exec("INSERT INTO local_groups VALUES(?,?,?,?,?,'',?,?,?,?,?,?,NULL)",
         {account ? account : user_id, group_id, name, owner, role, revision, deleted, left, muted, std::string(kOld),
          std::string(kOld)});
  }
  void member(int64_t group_id, int64_t peer, const std::string& name, const std::string& key,
              const std::string& role = "member", int64_t active = 1) {
    exec("INSERT INTO local_group_members VALUES(?,?,?,?,?,?,?,?)",
         {user_id, group_id, peer, name, key, role, active, std::string(kOld)});
  }
  void device_pointer(int64_t peer, const std::string& device, const std::string& name, const std::string& key,
                      const std::string& updated_at) {
    exec("INSERT INTO secure_peer_rendezvous VALUES(?,?,?,?,?,'',NULL,?,?)",
         {user_id, peer, device, name, key, std::string(kOld), updated_at});
  }
  void directory_pointer(int64_t peer, const std::string& key) {
    exec("INSERT INTO secure_peer_identity_records VALUES(?,?,?,?)", {user_id, peer, key, std::string(kOld)});
  }
  void buddy(int64_t peer, const std::string& name, const std::string& key, int64_t blocked = 0) {
    exec("INSERT INTO local_contacts(account_user_id,peer_user_id,username,public_key,blocked,added_at,updated_at) "
         "VALUES(?,?,?,?,?,?,?)",
         {user_id, peer, name, key, blocked, std::string(kOld), std::string(kOld)});
  }

  // Every row of the tables a manifest writes, one text per table, in key
  // order; `updated_at`-like columns included.
  std::string tables() {
    std::string out;
    for (const char* table : {"local_groups", "local_group_members", "secure_peers", "secure_peer_rendezvous",
                              "secure_peer_identity_records"}) {
      out += std::string(table) + "=" + table_rows::every_row(*db, table, "r") + "\n";
    }
    return out;
  }

  // `expression` of every row of `table`, by peer and text, joined by ",".
  std::string joined(std::string_view table, std::string_view expression) {
    return text("SELECT COALESCE(group_concat(r), '') FROM (SELECT " + std::string(expression) + " AS r FROM " +
                std::string(table) + " ORDER BY peer_user_id, r)");
  }

  // One group row as "name|owner|role|record key|revision|deleted|left|muted".
  std::string group_row(int64_t group_id) {
    return text("SELECT name||'|'||owner_user_id||'|'||role||'|'||manifest_record_key||'|'||revision||'|'||deleted||"
                "'|'||left_locally||'|'||muted FROM local_groups WHERE account_user_id=? AND group_id=?",
                {user_id, group_id});
  }
  // The group's member rows as "id:name:role:active" joined by ",", by id.
  std::string member_rows(int64_t group_id) {
    return text("SELECT COALESCE(group_concat(r, ','), '') FROM (SELECT peer_user_id||':'||username||':'||role||':'||"
                "active AS r FROM local_group_members WHERE account_user_id=? AND group_id=? ORDER BY peer_user_id)",
                {user_id, group_id});
  }

  const int64_t user_id;
  const std::string key;
};

inline GroupMemberManifest entry(int64_t id, const std::string& name, const std::string& key,
                                 const std::string& role = "member", std::vector<GroupDevicePointer> devices = {},
                                 std::string identity_record_key = {}) {
  return GroupMemberManifest{id, name, key, role, std::move(identity_record_key), std::move(devices)};
}

inline GroupManifest manifest_of(int64_t group_id, const std::string& name, int64_t owner, int64_t revision,
                                 std::vector<GroupMemberManifest> members, bool deleted = false) {
  return GroupManifest{1, group_id, name, owner, revision, deleted, std::move(members), "2026-01-01T00:00:00Z"};
}

}  // namespace messenger::groups_testing
