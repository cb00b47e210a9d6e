// Group manifest and notice: the golden text, the two readers' refusals,
// and the validity rules as a table with the effects each outcome lists.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/group_manifest.h"

namespace messenger {
namespace manifest_test {

namespace fx = manifest_effect;

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

crypto::Key public_key_of(uint8_t fill) {
  crypto::Key secret{};
  secret.fill(fill);
  return crypto::x25519_public_key(secret);
}
std::string key_text_of(uint8_t fill) { return encode_base64(public_key_of(fill)); }

// Group 5 of owner Olga (10); the signed-in user is Sam (20); Pat (30).
GroupManifest manifest() {
  GroupManifest m;
  m.v = 1;
  m.group_id = 5;
  m.name = " Book club ";
  m.owner_user_id = 10;
  m.revision = 5;
  m.members = {
      {10, "Olga", key_text_of(10), "owner", "LMK0:olga-dir", {{"dev-o", "Olga's PC", " LMK0:o "}}},
      {20, "Sam", key_text_of(20), "member", "LMK0:sam-dir", {{"dev-s", "Sam's PC", "LMK0:s"}}},
      {30,
       " Pat ",
       " " + key_text_of(30) + "\n",
       "member",
       " ",
       {{" ", "blank", "LMK0:x"}, {"d", "long", std::string(513, 'k')}}},
  };
  m.updated_at = "2026-03-09T07:05:00Z";
  return m;
}
const ManifestReader kSam{20, public_key_of(20)};
const DeclaredOwner kOlgaBuddy{10, key_text_of(10), true};

std::string text_of(const GroupManifest& m) { return serialize_group_manifest(m).value(); }

TEST(GroupManifest, WritesGoldenText) {
  GroupManifest m;
  m.v = 1;
  m.group_id = 9007199254740991;
  m.name = "Caf\xC3\xA9";
  m.owner_user_id = 10;
  m.revision = 1;
  m.members = {{10, "Olga", "K", "owner", "", {}}, {20, "Sam", "L", "member", "", {}}};
  m.updated_at = "2026-03-09T07:05:00Z";
  const std::string golden =
      "{\"v\":1,\"groupId\":9007199254740991,\"name\":\"Caf\xC3\xA9\",\"ownerUserId\":10,\"revision\":1,"
      "\"deleted\":false,\"members\":[{\"userId\":10,\"username\":\"Olga\",\"encryptionPublicKey\":\"K\","
      "\"role\":\"owner\",\"identityRecordKey\":\"\",\"devices\":[]},{\"userId\":20,\"username\":\"Sam\","
      "\"encryptionPublicKey\":\"L\",\"role\":\"member\",\"identityRecordKey\":\"\",\"devices\":[]}],"
      "\"updatedAt\":\"2026-03-09T07:05:00Z\"}";
  EXPECT_EQ(text_of(m), golden);
  m.deleted = true;
  m.members[0].devices = {{"d", "n", "r"}};
  const GroupManifestNotice notice{"LMK0:group", m};
  const std::string notice_text = serialize_group_manifest_notice(notice).value();
  EXPECT_EQ(notice_text, "{\"recordKey\":\"LMK0:group\",\"manifest\":" + text_of(m) + "}");
  EXPECT_NE(notice_text.find("\"deleted\":true"), std::string::npos);
  EXPECT_NE(notice_text.find("\"devices\":[{\"deviceId\":\"d\",\"deviceName\":\"n\",\"recordKey\":\"r\"}]"),
            std::string::npos);
  EXPECT_EQ(parse_group_manifest_notice(notice_text).value(), notice);
  EXPECT_EQ(parse_group_manifest(bytes_of(golden)).value().members[1].username, "Sam");
}

TEST(GroupManifest, ReadersOwnCases) {
  const std::string member = R"({"userId":20,"username":"Sam","encryptionPublicKey":"K","role":"member","devices":[]})";
  const auto manifest_with = [](const std::string& members) {
    return R"({"v":1,"groupId":5,"name":"n","ownerUserId":10,"revision":5,"deleted":false,"members":[)" + members +
           R"(],"updatedAt":"t"})";
  };
  auto read = parse_group_manifest(bytes_of(manifest_with(member)));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->members[0].identity_record_key, "");

  // Every other key is required, in each of the four records, and letter case counts.
  const std::string full_member =
      R"({"userId":20,"username":"Sam","encryptionPublicKey":"K","role":"member","identityRecordKey":"","devices":[{"deviceId":"d","deviceName":"n","recordKey":"r"}]})";
  const std::string full = manifest_with(full_member);
  const std::string notice = R"({"recordKey":"LMK0:g","manifest":)" + full + "}";
  ASSERT_TRUE(parse_group_manifest(bytes_of(full)));
  ASSERT_TRUE(parse_group_manifest_notice(notice));
  for (const char* key :
       {"userId", "username", "encryptionPublicKey", "role", "devices", "deviceId", "deviceName", "recordKey\":\"r",
        "v", "groupId", "name", "ownerUserId", "revision", "deleted", "members", "updatedAt"}) {
    const std::string quoted = "\"" + std::string(key);
    std::string recased = full;
    recased[recased.find(quoted) + 1] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
    EXPECT_FALSE(parse_group_manifest(bytes_of(recased))) << key;
    EXPECT_FALSE(parse_group_manifest_notice(R"({"recordKey":"LMK0:g","manifest":)" + recased + "}")) << key;
  }
  EXPECT_FALSE(parse_group_manifest_notice(R"({"manifest":)" + full + "}"));
  EXPECT_FALSE(parse_group_manifest_notice(R"({"RecordKey":"LMK0:g","manifest":)" + full + "}"));
  EXPECT_FALSE(parse_group_manifest_notice(R"({"recordKey":"LMK0:g"})"));

  // Array forms: a pointer of three, a member of all six, a notice of two.
  auto arrays = parse_group_manifest(bytes_of(manifest_with(R"([20,"Sam","K","member","",[["d","n","r"]]])")));
  ASSERT_TRUE(arrays) << arrays.error().to_string();
  EXPECT_EQ(*arrays, parse_group_manifest(bytes_of(full)).value());
  EXPECT_FALSE(parse_group_manifest(bytes_of(manifest_with(R"([20,"Sam","K","member",[]])"))));
  EXPECT_FALSE(parse_group_manifest(bytes_of(manifest_with(R"([20,"Sam","K","member","",[],"x"])"))));
  EXPECT_FALSE(parse_group_manifest(bytes_of(manifest_with(R"([20,"Sam","K","member","",[["d","n"]]])"))));
  EXPECT_EQ(parse_group_manifest_notice("[\"LMK0:g\"," + full + "]").value(),
            parse_group_manifest_notice(notice).value());
  EXPECT_FALSE(parse_group_manifest_notice("[\"LMK0:g\"]"));

  // Bytes: valid UTF-8 only, white space only after the document.
  EXPECT_TRUE(parse_group_manifest(bytes_of(full + " \r\n\t")));
  EXPECT_FALSE(parse_group_manifest(bytes_of(full + " x")));
  std::string bad_utf8 = full;
  bad_utf8.replace(bad_utf8.find("\"Sam\""), 5, "\"S\xC3\x28m\"");
  EXPECT_FALSE(parse_group_manifest(bytes_of(bad_utf8)));
  EXPECT_FALSE(parse_group_manifest_notice(R"({"recordKey":"LMK0:g","manifest":)" + bad_utf8 + "}"));
  for (const auto& [from, to] :
       std::vector<std::pair<std::string, std::string>>{{"\"v\":1", "\"v\":256"},
                                                        {"\"v\":1", "\"v\":-1"},
                                                        {"\"deleted\":false", "\"deleted\":0"},
                                                        {"\"deleted\":false", "\"deleted\":null"},
                                                        {"\"revision\":5", "\"revision\":\"5\""},
                                                        {"\"identityRecordKey\":\"\"", "\"identityRecordKey\":null"},
                                                        {"\"v\":1", "\"v\":1,\"v\":1"}}) {
    std::string s = full;
    s.replace(s.find(from), from.size(), to);
    EXPECT_FALSE(parse_group_manifest(bytes_of(s))) << to;
  }
  auto v2 = full;
  v2.replace(v2.find("\"v\":1"), 5, "\"v\":2");
  EXPECT_EQ(parse_group_manifest(bytes_of(v2)).value().v, 2);
}

TEST(GroupManifest, ValidityRulesTable) {
  const std::string eighty = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "\xE2\x82\xAC";
    return s;
  }();
  struct Case {
    const char* name;
    std::function<void(GroupManifest&)> change;
    std::optional<DeclaredOwner> declared;
    std::optional<StoredGroup> stored;
    ManifestOutcome outcome;
    std::string refusal;
    // For refusals: how many effects the earlier entries left.
    std::size_t kept = 0;
    ManifestReader reader = kSam;
  };
  const auto none = [](GroupManifest&) {};
  const auto with_members = [](std::size_t n) {
    return [n](GroupManifest& m) {
      while (m.members.size() < n)
        m.members.push_back({100 + static_cast<int64_t>(m.members.size()), "x", key_text_of(1), "member", "", {}});
    };
  };
  const auto A = ManifestOutcome::Applied;
  const auto I = ManifestOutcome::Ignored;
  const auto R = ManifestOutcome::Refused;
  const StoredGroup olga5{10, 5};
  const std::vector<Case> cases = {
      {"fresh from the DHT", none, std::nullopt, std::nullopt, A, ""},
      {"v 2", [](auto& m) { m.v = 2; }, std::nullopt, std::nullopt, R, "Group manifest metadata is invalid."},
      {"group 0", [](auto& m) { m.group_id = 0; }, std::nullopt, std::nullopt, R,
       "Group manifest metadata is invalid."},
      {"owner 0", [](auto& m) { m.owner_user_id = 0; }, std::nullopt, std::nullopt, R,
       "Group manifest metadata is invalid."},
      {"name of 80", [&](auto& m) { m.name = eighty; }, std::nullopt, std::nullopt, A, ""},
      {"name of 81", [&](auto& m) { m.name = eighty + "x"; }, std::nullopt, std::nullopt, R,
       "Group manifest contents are invalid."},
      {"name of spaces", [](auto& m) { m.name = " \xE3\x80\x80 "; }, std::nullopt, std::nullopt, R,
       "Group manifest contents are invalid."},
      {"21 members", with_members(21), std::nullopt, std::nullopt, A, ""},
      {"22 members", with_members(22), std::nullopt, std::nullopt, R, "Group manifest contents are invalid."},
      {"owner listed as member", [](auto& m) { m.members[0].role = "member"; }, std::nullopt, std::nullopt, R,
       "Group manifest does not contain its owner identity."},
      {"no members", [](auto& m) { m.members.clear(); }, std::nullopt, std::nullopt, R,
       "Group manifest does not contain its owner identity."},
      {"owner key not base64", [](auto& m) { m.members[0].encryption_public_key = "AA=A"; }, std::nullopt, std::nullopt,
       R, "Secure public key is invalid."},
      {"owner key of 31 bytes",
       [](auto& m) { m.members[0].encryption_public_key = encode_base64(std::vector<uint8_t>(31)); }, std::nullopt,
       std::nullopt, R, "Secure public key must be exactly 32 bytes."},
      {"notice from the owner", none, kOlgaBuddy, std::nullopt, A, ""},
      {"notice from another user", none, DeclaredOwner{30, key_text_of(30), true}, std::nullopt, R,
       "Initial group manifest was not delivered by the declared group owner."},
      {"notice under another key", none, DeclaredOwner{10, key_text_of(30), true}, std::nullopt, R,
       "Initial group manifest was not delivered by the declared group owner."},
      {"notice under the key with white space", none, DeclaredOwner{10, key_text_of(10) + " ", true}, std::nullopt, R,
       "Initial group manifest was not delivered by the declared group owner."},
      {"notice of a new group from a non-buddy", none, DeclaredOwner{10, key_text_of(10), false}, std::nullopt, R,
       "Sender is not an accepted buddy."},
      {"notice of a stored group from a non-buddy", none, DeclaredOwner{10, key_text_of(10), false}, olga5, A, ""},
      {"another stored owner", none, std::nullopt, StoredGroup{11, 1}, R,
       "Group owner identity changed; manifest update was rejected."},
      {"revision 4 under 5", [](auto& m) { m.revision = 4; }, std::nullopt, olga5, I, ""},
      {"revision 5 under 5", none, std::nullopt, olga5, A, ""},
      {"revision 6 under 5", [](auto& m) { m.revision = 6; }, std::nullopt, olga5, A, ""},
      {"wrong local key", [](auto& m) { m.members[1].encryption_public_key = key_text_of(21); }, std::nullopt,
       std::nullopt, R, "Group manifest contains the wrong local identity key.", 3},
      {"no identity key", none, std::nullopt, std::nullopt, R, "Vault is locked.", 3,
       ManifestReader{20, lumerk::err(std::string("Vault is locked."))}},
      {"bad role after a good member", [](auto& m) { m.members[2].role = "admin"; }, std::nullopt, std::nullopt, R,
       "Group manifest contains an invalid member.", 3},
      {"blank name after a good member", [](auto& m) { m.members[2].username = "\t"; }, std::nullopt, std::nullopt, R,
       "Group manifest contains an invalid member.", 3},
      {"user 0 after a good member", [](auto& m) { m.members[2].user_id = 0; }, std::nullopt, std::nullopt, R,
       "Group manifest contains an invalid member.", 3},
      {"bad key after a good member", [](auto& m) { m.members[2].encryption_public_key = "x"; }, std::nullopt,
       std::nullopt, R, "Secure public key is invalid.", 3},
      {"role in other case", [](auto& m) { m.members[2].role = "Member"; }, std::nullopt, std::nullopt, R,
       "Group manifest contains an invalid member.", 3},
  };
  for (const auto& c : cases) {
    GroupManifest m = manifest();
    c.change(m);
    const ManifestCheck check = check_group_manifest(m, "LMK0:group", c.declared, c.stored, c.reader);
    EXPECT_EQ(check.outcome, c.outcome) << c.name;
    EXPECT_EQ(check.refusal, c.refusal) << c.name;
    if (c.outcome == R) EXPECT_EQ(check.effects.size(), c.kept) << c.name;
    if (c.outcome == I) EXPECT_TRUE(check.effects.empty()) << c.name;
    if (c.outcome == A) EXPECT_TRUE(std::holds_alternative<fx::StoreGroupRecordKey>(check.effects.back())) << c.name;
  }
}

TEST(GroupManifest, AppliedEffectsInOrder) {
  const ManifestCheck check = check_group_manifest(manifest(), "LMK0:group", kOlgaBuddy, StoredGroup{10, 4}, kSam);
  ASSERT_EQ(check.outcome, ManifestOutcome::Applied) << check.refusal;
  const std::vector<ManifestEffect> expected = {
      fx::RememberIdentityRecord{10, "LMK0:olga-dir"},
      fx::PinPeerKey{10, "Olga", key_text_of(10)},
      fx::CachePeerPointers{10, {{"dev-o", "Olga's PC", "LMK0:o"}}},
      fx::PinPeerKey{30, "Pat", key_text_of(30)},
      fx::CachePeerPointers{30, {}},
      fx::StoreGroup{5, "Book club", 10, "member", "LMK0:group", 5, false, false},
      fx::DeactivateMembers{5},
      fx::StoreMember{5, 10, "Olga", key_text_of(10), "owner"},
      fx::StoreMember{5, 20, "Sam", key_text_of(20), "member"},
      fx::StoreMember{5, 30, "Pat", key_text_of(30), "member"},
      fx::StoreGroupRecordKey{5, "LMK0:group"},
  };
  EXPECT_EQ(check.effects, expected);

  // Not listed: left, as a member; deleted: left, in the own role; a blank
  // record key goes to no vault entry.
  GroupManifest without_sam = manifest();
  without_sam.members.erase(without_sam.members.begin() + 1);
  auto left = check_group_manifest(without_sam, " ", std::nullopt, std::nullopt, kSam);
  ASSERT_EQ(left.outcome, ManifestOutcome::Applied);
  EXPECT_EQ(std::get<fx::StoreGroup>(left.effects[5]),
            (fx::StoreGroup{5, "Book club", 10, "member", " ", 5, false, true}));
  EXPECT_TRUE(std::holds_alternative<fx::StoreMember>(left.effects.back()));

  GroupManifest deleted = manifest();
  deleted.deleted = true;
  const ManifestReader olga{10, public_key_of(10)};
  auto gone = check_group_manifest(deleted, "LMK0:group", std::nullopt, StoredGroup{10, 5}, olga);
  ASSERT_EQ(gone.outcome, ManifestOutcome::Applied);
  // Olga's own entry is not pinned: Sam's and Pat's are.
  EXPECT_EQ(std::get<fx::PinPeerKey>(gone.effects[1]).user_id, 20);
  const auto store = std::find_if(gone.effects.begin(), gone.effects.end(),
                                  [](const auto& e) { return std::holds_alternative<fx::StoreGroup>(e); });
  ASSERT_NE(store, gone.effects.end());
  EXPECT_EQ(std::get<fx::StoreGroup>(*store),
            (fx::StoreGroup{5, "Book club", 10, "owner", "LMK0:group", 5, true, true}));

  // A refusal by a later entry keeps what the earlier ones gave, in order.
  GroupManifest bad = manifest();
  bad.members[2].user_id = -3;
  auto refused = check_group_manifest(bad, "LMK0:group", std::nullopt, std::nullopt, kSam);
  const std::vector<ManifestEffect> kept(expected.begin(), expected.begin() + 3);
  EXPECT_EQ(refused.effects, kept);
}

}  // namespace manifest_test
}  // namespace messenger
