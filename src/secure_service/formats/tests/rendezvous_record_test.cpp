// Rendezvous record: the reader's defaults and refusals, the two writers,
// the route lookup's checks as a table, and the buddy list's presence.
#include <gtest/gtest.h>

#include <functional>

#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/rendezvous_record.h"

namespace messenger {
namespace rendezvous_test {

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

constexpr int64_t kNow = 1773039900;  // 2026-03-09T07:05:00Z
// The version of the program that writes the records.
constexpr std::string_view kVersion = "1.0.9";
UtcInstant at(int64_t s, uint32_t micros = 0) { return UtcInstant{s, micros}; }

SecureContext signed_in() {
  SecureContext c;
  c.username = "Zo\xC3\xAB";
  c.device_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  c.user_id = 4242;
  crypto::Key secret{};
  secret.fill(0x11);
  c.identity_keypair = IdentityKeyPair{crypto::SecretKey(secret), crypto::x25519_public_key(secret)};
  return c;
}

const std::string kKeyText = encode_base64(signed_in().identity_keypair->public_key);
const PeerIdentity kPeer{4242, kKeyText};
const RendezvousPointer kPointer{"0f8fad5b-d9cb-469f-a165-70867728950e", "Laptop", "LMK0:rec"};

// A live record as the publication writer makes it at kNow.
RendezvousRecord live_record() {
  return build_rendezvous_record(signed_in(), "Desk", kVersion, "LMK0:dir", std::vector<uint8_t>{1, 2, 3},
                                 StoredPresence{"away", "lunch"}, std::string("2026-03-09T07:00:00Z"),
                                 RendezvousClock{kNow, kNow})
      .value();
}

std::string text_of(const RendezvousRecord& r) { return serialize_rendezvous_record(r).value(); }

TEST(RendezvousRecord, WritersGiveTheirGoldenText) {
  RendezvousRecord r = live_record();
  r.encryption_public_key = "K";
  EXPECT_EQ(
      text_of(r),
      "{\"v\":1,\"userId\":4242,\"username\":\"Zo\xC3\xAB\",\"deviceId\":\"0f8fad5b-d9cb-469f-a165-70867728950e\","
      "\"deviceName\":\"Desk\",\"encryptionPublicKey\":\"K\",\"identityDirectoryRecordKey\":\"LMK0:dir\","
      "\"routeBlob\":\"AQID\",\"appVersion\":\"1.0.9\",\"status\":\"away\",\"awayMessage\":\"lunch\","
      "\"idleSince\":\"2026-03-09T07:00:00Z\",\"updatedAt\":\"2026-03-09T07:05:00Z\","
      "\"expiresAt\":\"2026-03-09T07:08:00Z\"}");

  // expiresAt counts from the second clock reading; no idle time is "".
  const RendezvousRecord later = build_rendezvous_record(signed_in(), "Desk", kVersion, "", std::vector<uint8_t>{9},
                                                         StoredPresence{"invisible", ""}, std::nullopt,
                                                         RendezvousClock{kNow, kNow + 1})
                                     .value();
  EXPECT_EQ(later.expires_at, "2026-03-09T07:08:01Z");
  EXPECT_EQ(later.idle_since, "");
  EXPECT_EQ(later.status, "invisible");
  EXPECT_EQ(later.encryption_public_key, kKeyText);

  RendezvousRecord off =
      build_offline_rendezvous_record(signed_in(), "Desk", kVersion, "LMK0:dir", RendezvousClock{kNow, kNow}).value();
  off.encryption_public_key = "K";
  EXPECT_EQ(
      text_of(off),
      "{\"v\":1,\"userId\":4242,\"username\":\"Zo\xC3\xAB\",\"deviceId\":\"0f8fad5b-d9cb-469f-a165-70867728950e\","
      "\"deviceName\":\"Desk\",\"encryptionPublicKey\":\"K\",\"identityDirectoryRecordKey\":\"LMK0:dir\","
      "\"routeBlob\":\"\",\"appVersion\":\"1.0.9\",\"status\":\"offline\",\"awayMessage\":\"\","
      "\"idleSince\":\"\",\"updatedAt\":\"2026-03-09T07:05:00Z\",\"expiresAt\":\"2026-03-09T07:08:00Z\"}");

  SecureContext keyless = signed_in();
  keyless.identity_keypair.reset();
  keyless.key_unavailable_reason = "Vault is locked.";
  EXPECT_EQ(build_offline_rendezvous_record(keyless, "Desk", kVersion, "", RendezvousClock{}).error(),
            "Vault is locked.");
  keyless.key_unavailable_reason.reset();
  EXPECT_EQ(build_rendezvous_record(keyless, "Desk", kVersion, "", {}, {}, std::nullopt, RendezvousClock{}).error(),
            "Secure identity is not available on this device.");
}

TEST(RendezvousRecord, ReaderDefaultsAndRefusals) {
  const std::string head =
      R"("v":1,"userId":7,"username":"u","deviceId":"d","deviceName":"n","encryptionPublicKey":"k",)";
  const std::string tail = R"("routeBlob":"AQ==","appVersion":"1.0.9","updatedAt":"t1","expiresAt":"t2")";
  auto read = [](const std::string& s) { return parse_rendezvous_record(bytes_of(s)); };

  auto minimal = read("{" + head + tail + "}");
  ASSERT_TRUE(minimal) << minimal.error().to_string();
  EXPECT_EQ(minimal->status, "online");
  EXPECT_EQ(minimal->identity_directory_record_key, "");
  EXPECT_EQ(minimal->away_message, "");
  EXPECT_EQ(minimal->idle_since, "");
  EXPECT_EQ(read("{" + head + tail + R"(,"extra":{"x":[null]})" + "}").value(), *minimal);

  for (const char* key : {"\"appVersion\":\"1.0.9\",", "\"routeBlob\":\"AQ==\",", "\"updatedAt\":\"t1\","}) {
    std::string t = tail;
    t.erase(t.find(key), std::string_view(key).size());
    EXPECT_FALSE(read("{" + head + t + "}")) << key;
  }
  EXPECT_FALSE(read("{" + head + tail.substr(0, tail.find(",\"expiresAt\"")) + "}"));
  EXPECT_FALSE(read("{" + head.substr(0, head.find("\"deviceName\"")) + tail + "}"));

  const std::string full = text_of(live_record());
  EXPECT_EQ(read(full + " \r\n\t").value(), live_record());
  for (const std::string& bad :
       {full + "x", "{\"v\":256," + head.substr(6) + tail + "}", "{\"v\":-1," + head.substr(6) + tail + "}",
        "{\"v\":1,\"userId\":\"7\"," + head.substr(17) + tail + "}", "{" + head + tail + ",\"status\":null}",
        "{" + head + tail + ",\"v\":1}", "{" + head + tail + ",\"awayMessage\":3}"})
    EXPECT_FALSE(read(bad)) << bad;

  auto v2 = read("{\"v\":2," + head.substr(6) + tail + "}");
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->v, 2);

  const std::string array = R"([1,7,"u","d","n","k","dir","AQ==","1.0.9","away","m","i","t1","t2"])";
  auto from_array = read(array);
  ASSERT_TRUE(from_array);
  auto from_object = read("{" + head + R"("identityDirectoryRecordKey":"dir","status":"away","awayMessage":"m",)" +
                          R"("idleSince":"i",)" + tail + "}");
  EXPECT_EQ(*from_array, from_object.value());
  EXPECT_FALSE(read(R"([1,7,"u","d","n","k","dir","AQ==","1.0.9","away","m","i","t1"])"));
  EXPECT_FALSE(read(R"([1,7,"u","d","n","k","dir","AQ==","1.0.9","away","m","i","t1","t2","x"])"));
}

TEST(RendezvousRecord, RouteCheckTable) {
  const std::string k512(512, 'k');
  struct Case {
    const char* name;
    std::function<void(RendezvousRecord&)> change;
    UtcInstant now;
    std::string note;  // empty: the route {1, 2, 3}
    std::optional<std::string> pointer;
  };
  const auto none = [](RendezvousRecord&) {};
  const std::vector<Case> cases = {
      {"live", none, at(kNow), "", "LMK0:dir"},
      {"expires now", none, at(kNow + 180), "Laptop: DHT rendezvous record is expired", "LMK0:dir"},
      {"one second left", none, at(kNow + 179), "", "LMK0:dir"},
      {"offset", [](auto& r) { r.expires_at = "2026-03-09T09:05:01+02:00"; }, at(kNow), "", "LMK0:dir"},
      {"offset passed", [](auto& r) { r.expires_at = "2026-03-09T09:05:00+02:00"; }, at(kNow),
       "Laptop: DHT rendezvous record is expired", "LMK0:dir"},
      {"fraction", [](auto& r) { r.expires_at = "2026-03-09T07:05:00.25Z"; }, at(kNow, 249999), "", "LMK0:dir"},
      {"fraction passed", [](auto& r) { r.expires_at = "2026-03-09T07:05:00.25Z"; }, at(kNow, 250000),
       "Laptop: DHT rendezvous record is expired", "LMK0:dir"},
      {"unparsable", [](auto& r) { r.expires_at = "soon"; }, at(kNow), "Laptop: DHT rendezvous expiry is invalid",
       "LMK0:dir"},
      {"key trailing space", [](auto& r) { r.encryption_public_key += " "; }, at(kNow),
       "Laptop: DHT rendezvous identity validation failed", std::nullopt},
      {"other user", [](auto& r) { r.user_id = 4243; }, at(kNow), "Laptop: DHT rendezvous identity validation failed",
       std::nullopt},
      {"other device", [](auto& r) { r.device_id += "x"; }, at(kNow),
       "Laptop: DHT rendezvous identity validation failed", std::nullopt},
      {"v 2", [](auto& r) { r.v = 2; }, at(kNow), "Laptop: DHT rendezvous identity validation failed", std::nullopt},
      {"offline record",
       [](auto& r) {
         r = build_offline_rendezvous_record(signed_in(), "Desk", kVersion, "LMK0:dir", RendezvousClock{kNow, kNow})
                 .value();
       },
       at(kNow), "Laptop: DHT rendezvous route is invalid", "LMK0:dir"},
      {"route not base64", [](auto& r) { r.route_blob = "AQI"; }, at(kNow), "Laptop: DHT rendezvous route is invalid",
       "LMK0:dir"},
      {"route padded by spaces", [](auto& r) { r.route_blob = " AQID\n"; }, at(kNow), "", "LMK0:dir"},
      {"invisible", [](auto& r) { r.status = "invisible"; }, at(kNow), "", "LMK0:dir"},
      {"pointer 512", [&](auto& r) { r.identity_directory_record_key = k512; }, at(kNow), "", k512},
      {"pointer 513", [&](auto& r) { r.identity_directory_record_key = k512 + "k"; }, at(kNow), "", std::nullopt},
      {"pointer spaces", [](auto& r) { r.identity_directory_record_key = " \t "; }, at(kNow), "", std::nullopt},
      {"pointer empty", [](auto& r) { r.identity_directory_record_key = ""; }, at(kNow), "", std::nullopt},
      {"pointer kept untrimmed", [](auto& r) { r.identity_directory_record_key = " LMK0:d "; }, at(kNow), "",
       " LMK0:d "},
      {"pointer 512 expired", [&](auto& r) { r.identity_directory_record_key = k512; }, at(kNow + 180),
       "Laptop: DHT rendezvous record is expired", k512},
      {"pointer 513 expired", [&](auto& r) { r.identity_directory_record_key = k512 + "k"; }, at(kNow + 180),
       "Laptop: DHT rendezvous record is expired", std::nullopt},
  };
  for (const auto& c : cases) {
    RendezvousRecord r = live_record();
    c.change(r);
    const RouteCheck check = check_rendezvous_route(bytes_of(text_of(r)), kPeer, kPointer, c.now);
    if (c.note.empty()) {
      ASSERT_TRUE(check.route) << c.name << ": " << check.route.error();
      EXPECT_EQ(*check.route, (std::vector<uint8_t>{1, 2, 3})) << c.name;
    } else {
      ASSERT_FALSE(check.route) << c.name;
      EXPECT_EQ(check.route.error(), c.note) << c.name;
    }
    // The lookup tells a buddy away, and looks again, by the kind, not the note.
    const RouteCheck::Dead dead = c.note.ends_with("record is expired")  ? RouteCheck::Dead::expired
                                  : c.note.ends_with("route is invalid") ? RouteCheck::Dead::no_route
                                                                         : RouteCheck::Dead::no;
    EXPECT_EQ(check.dead, dead) << c.name;
    EXPECT_EQ(check.directory_record_key, c.pointer) << c.name;
  }
  const RouteCheck unreadable = check_rendezvous_route(bytes_of("{\"v\":1}"), kPeer, kPointer, at(kNow));
  EXPECT_EQ(unreadable.route.error(), "Laptop: invalid DHT rendezvous JSON");
  EXPECT_EQ(unreadable.directory_record_key, std::nullopt);
}

TEST(RendezvousRecord, PresenceTakesTheLatestAcceptedRecord) {
  const RendezvousPointer phone{"dev-phone", "Phone", "LMK0:p"};
  auto record_at = [](std::string device, int64_t written, std::string status, std::string away) {
    RendezvousRecord r = live_record();
    r.device_id = std::move(device);
    r.status = std::move(status);
    r.away_message = std::move(away);
    r.updated_at = format_rfc3339_utc(written);
    r.expires_at = format_rfc3339_utc(written + 180);
    return text_of(r);
  };
  auto accept = [&](const std::string& text, const RendezvousPointer& p) {
    return check_rendezvous_presence(bytes_of(text), kPeer, p, at(kNow + 10));
  };

  // Written in the same second: the first read stays; strictly later replaces.
  const auto a = accept(record_at(kPointer.device_id, kNow, "away", "from laptop"), kPointer);
  const auto b = accept(record_at("dev-phone", kNow, "online", ""), phone);
  const auto c = accept(record_at("dev-phone", kNow + 1, "online", ""), phone);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->updated_at, at(kNow));
  EXPECT_EQ(a->expires_in, 170);
  EXPECT_EQ(choose_buddy_presence(std::vector{*a, *b}),
            (BuddyPresence{"away", "from laptop", "2026-03-09T07:00:00Z", 0}));
  EXPECT_EQ(choose_buddy_presence(std::vector{*b, *a}), (BuddyPresence{"online", "", "2026-03-09T07:00:00Z", 0}));
  EXPECT_EQ(choose_buddy_presence(std::vector{*a, *c, *b}).chosen, 1u);

  // Invisible shows offline, yet its record is the chosen one.
  const auto hidden = accept(record_at("dev-phone", kNow + 2, "invisible", "gone"), phone);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(choose_buddy_presence(std::vector{*a, *hidden}), (BuddyPresence{"offline", "", "", 1}));
  EXPECT_EQ(choose_buddy_presence({}), (BuddyPresence{"offline", "", "", std::nullopt}));
  // The offline record is accepted and shows the buddy offline.
  const auto off = accept(
      text_of(build_offline_rendezvous_record(signed_in(), "Desk", kVersion, "", RendezvousClock{kNow, kNow}).value()),
      kPointer);
  ASSERT_TRUE(off);
  EXPECT_EQ(choose_buddy_presence(std::vector{*off}).status, "offline");
}

// Why a record is left out, as a table: the reason, its checks and its
// golden diagnostic words; times read in order (JSON, expiry, updated-at).
TEST(RendezvousRecord, PresenceCheckTable) {
  using Reason = PresenceRefusal::Reason;
  struct Case {
    const char* name;
    std::function<void(RendezvousRecord&)> change;  // none: the text "not json"
    UtcInstant now;
    Reason reason;
    PresenceChecks checks;
    std::string line;
  };
  const std::string ok_line = " rendezvous=invalid version_ok=true user_ok=true device_ok=true identity_ok=true";
  const std::vector<Case> cases = {
      {"expiresAt equal to now", [](RendezvousRecord&) {}, at(kNow + 180), Reason::Invalid,
       PresenceChecks{true, true, true, true, 0}, ok_line + " expires_in=0s"},
      {"expiresAt a second passed, a fraction into the next", [](RendezvousRecord&) {}, at(kNow + 181, 500'000),
       Reason::Invalid, PresenceChecks{true, true, true, true, -1}, ok_line + " expires_in=-1s"},
      {"version 2", [](RendezvousRecord& r) { r.v = 2; }, at(kNow), Reason::Invalid,
       PresenceChecks{false, true, true, true, 180},
       " rendezvous=invalid version_ok=false user_ok=true device_ok=true identity_ok=true expires_in=180s"},
      {"another user", [](RendezvousRecord& r) { r.user_id = 4243; }, at(kNow), Reason::Invalid,
       PresenceChecks{true, false, true, true, 180},
       " rendezvous=invalid version_ok=true user_ok=false device_ok=true identity_ok=true expires_in=180s"},
      {"another device", [](RendezvousRecord& r) { r.device_id = "dev-phone"; }, at(kNow), Reason::Invalid,
       PresenceChecks{true, true, false, true, 180},
       " rendezvous=invalid version_ok=true user_ok=true device_ok=false identity_ok=true expires_in=180s"},
      {"the key with a line break", [](RendezvousRecord& r) { r.encryption_public_key += "\n"; }, at(kNow),
       Reason::Invalid, PresenceChecks{true, true, true, false, 180},
       " rendezvous=invalid version_ok=true user_ok=true device_ok=true identity_ok=false expires_in=180s"},
      {"all four wrong, almost expired",
       [](RendezvousRecord& r) {
         r.v = 0;
         r.user_id = 1;
         r.device_id = "";
         r.encryption_public_key = "";
       },
       at(kNow + 179, 999'999), Reason::Invalid, PresenceChecks{false, false, false, false, 0},
       " rendezvous=invalid version_ok=false user_ok=false device_ok=false identity_ok=false expires_in=0s"},
      {"not json", nullptr, at(kNow), Reason::Json, {}, " rendezvous-json=invalid error="},
      {"expiry not a time, updated-at neither",
       [](RendezvousRecord& r) {
         r.expires_at = "soon";
         r.updated_at = "yesterday";
       },
       at(kNow),
       Reason::Expiry,
       {},
       " expiry=invalid error="},
      {"updated-at not a time",
       [](RendezvousRecord& r) { r.updated_at = "yesterday"; },
       at(kNow),
       Reason::UpdatedAt,
       {},
       " updated-at=invalid error="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RendezvousRecord r = live_record();
    std::string text = "not json";
    if (c.change) {
      c.change(r);
      text = text_of(r);
    }
    auto checked = check_rendezvous_presence(bytes_of(text), kPeer, kPointer, c.now);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().reason, c.reason);
    const std::string line = presence_refusal_text(checked.error());
    if (c.reason == Reason::Invalid) {
      EXPECT_EQ(checked.error().checks, c.checks);
      EXPECT_EQ(line, c.line);
    } else {
      // The reader's own cause follows the words.
      EXPECT_FALSE(checked.error().error.empty());
      EXPECT_EQ(line, c.line + checked.error().error);
    }
  }
  // The same record a microsecond before its expiry is taken, with 0 left.
  auto last = check_rendezvous_presence(bytes_of(text_of(live_record())), kPeer, kPointer, at(kNow + 179, 999'999));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->expires_in, 0);
  auto fresh = check_rendezvous_presence(bytes_of(text_of(live_record())), kPeer, kPointer, at(kNow));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->expires_in, 180);
  // A record of another offset reads as its instant.
  RendezvousRecord offset = live_record();
  offset.expires_at = "2026-03-09T09:08:00+02:00";
  auto shifted = check_rendezvous_presence(bytes_of(text_of(offset)), kPeer, kPointer, at(kNow));
  ASSERT_TRUE(shifted);
  EXPECT_EQ(shifted->expires_in, 180);
}

}  // namespace rendezvous_test
}  // namespace messenger
