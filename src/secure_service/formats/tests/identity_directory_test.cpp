// Identity directory: the writer's device list as a table, the golden text,
// the peer lookup's check with the pointers it stores, and the reading of
// the record an invite code names.
#include <gtest/gtest.h>

#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/identity_directory.h"

namespace messenger {
namespace directory_test {

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

constexpr int64_t kNow = 1773039900;  // 2026-03-09T07:05:00Z

crypto::Key public_key_of(uint8_t fill) {
  crypto::Key secret{};
  secret.fill(fill);
  return crypto::x25519_public_key(secret);
}

// Signed in as user 4242 on device "B", with the directory's credentials.
SecureContext on_device_b() {
  SecureContext c;
  c.username = "Ann";
  c.device_id = "B";
  c.user_id = 4242;
  c.identity_record_key = "LMK0:dir";
  c.identity_owner_keypair = "owner";
  crypto::Key secret{};
  secret.fill(0x11);
  c.identity_keypair = IdentityKeyPair{crypto::SecretKey(secret), public_key_of(0x11)};
  return c;
}
const std::string kOwnKey = encode_base64(public_key_of(0x11));

IdentityDirectory directory_of(std::vector<IdentityDirectoryDevice> devices) {
  return IdentityDirectory{1, "identity_directory", 4242, "Ann", kOwnKey, std::move(devices), "2026-03-01T00:00:00Z"};
}
std::string text_of(const IdentityDirectory& d) { return serialize_identity_directory(d).value(); }

TEST(IdentityDirectory, WritesGoldenTextAndReadsBothForms) {
  const IdentityDirectory d{1,
                            "identity_directory",
                            9007199254740991,
                            "Zo\xC3\xAB",
                            "K",
                            {{"A", "Desk \"1\"", "LMK0:a"}, {"B", "", "LMK0:b"}},
                            "2026-03-09T07:05:00Z"};
  const std::string golden =
      "{\"v\":1,\"kind\":\"identity_directory\",\"userId\":9007199254740991,\"username\":\"Zo\xC3\xAB\","
      "\"encryptionPublicKey\":\"K\",\"devices\":[{\"deviceId\":\"A\",\"deviceName\":\"Desk \\\"1\\\"\","
      "\"recordKey\":\"LMK0:a\"},{\"deviceId\":\"B\",\"deviceName\":\"\",\"recordKey\":\"LMK0:b\"}],"
      "\"updatedAt\":\"2026-03-09T07:05:00Z\"}";
  EXPECT_EQ(text_of(d), golden);
  EXPECT_EQ(parse_identity_directory(bytes_of(golden)).value(), d);
  const std::string array = "[1,\"identity_directory\",9007199254740991,\"Zo\xC3\xAB\",\"K\","
                            "[[\"A\",\"Desk \\\"1\\\"\",\"LMK0:a\"],{\"recordKey\":\"LMK0:b\",\"deviceId\":\"B\","
                            "\"deviceName\":\"\",\"x\":1}],\"2026-03-09T07:05:00Z\",\"extra\"]";
  EXPECT_FALSE(parse_identity_directory(bytes_of(array)));  // one element too many
  const std::string exact = array.substr(0, array.rfind(",\"extra\"")) + "]";
  EXPECT_EQ(parse_identity_directory(bytes_of(exact)).value(), d);
  EXPECT_FALSE(parse_identity_directory(bytes_of("[[\"A\",\"n\"]]")));
}

TEST(IdentityDirectory, WriterListTable) {
  using Devs = std::vector<IdentityDirectoryDevice>;
  struct Case {
    const char* name;
    Devs stored;
    Devs expected;
  };
  const IdentityDirectoryDevice mine{"B", "Laptop", "LMK0:b-new"};
  const std::vector<Case> cases = {
      {"C, A become A, B, C", {{"C", "c", "kc"}, {"A", "a", "ka"}}, {{"A", "a", "ka"}, mine, {"C", "c", "kc"}}},
      {"own old entry replaced", {{"B", "Old", "LMK0:b-old"}, {"C", "c", "kc"}}, {mine, {"C", "c", "kc"}}},
      {"two entries of one device keep the first",
       {{"C", "first", "k1"}, {"A", "a", "ka"}, {"C", "second", "k2"}},
       {{"A", "a", "ka"}, mine, {"C", "first", "k1"}}},
      {"a prefix sorts first",
       {{"BB", "bb", "kbb"}, {"B-", "b-", "kb-"}, {"A", "a", "ka"}},
       {{"A", "a", "ka"}, mine, {"B-", "b-", "kb-"}, {"BB", "bb", "kbb"}}},
      {"bytes, not letters",
       {{"b", "lower", "k"}, {"\xC3\xA9", "e", "k"}},
       {mine, {"b", "lower", "k"}, {"\xC3\xA9", "e", "k"}}},
      {"empty stored list", {}, {mine}},
  };
  for (const auto& c : cases) {
    auto d = build_identity_directory(on_device_b(), "Laptop", "LMK0:b-new", bytes_of(text_of(directory_of(c.stored))),
                                      kNow);
    ASSERT_TRUE(d) << c.name << ": " << d.error();
    EXPECT_EQ(d->devices, c.expected) << c.name;
    EXPECT_EQ(*d,
              (IdentityDirectory{1, "identity_directory", 4242, "Ann", kOwnKey, c.expected, "2026-03-09T07:05:00Z"}))
        << c.name;
  }

  // Without credentials the list starts empty and nothing stored is read.
  SecureContext fresh = on_device_b();
  fresh.identity_record_key.reset();
  fresh.identity_owner_keypair.reset();
  EXPECT_EQ(identity_directory_needs_stored(fresh).value(), false);
  EXPECT_EQ(identity_directory_needs_stored(on_device_b()).value(), true);
  EXPECT_EQ(build_identity_directory(fresh, "Laptop", "LMK0:b-new", {}, kNow).value().devices, Devs{mine});

  const std::string incomplete = "Protected identity-directory credentials are incomplete on this device.";
  SecureContext half = on_device_b();
  half.identity_owner_keypair.reset();
  EXPECT_EQ(identity_directory_needs_stored(half).error(), incomplete);
  EXPECT_EQ(build_identity_directory(half, "L", "k", {}, kNow).error(), incomplete);
  half = on_device_b();
  half.identity_record_key.reset();
  EXPECT_EQ(build_identity_directory(half, "L", "k", {}, kNow).error(), incomplete);

  const std::string mismatch = "Stored Lumerk identity directory does not match this cryptographic identity.";
  const auto stored_with = [&](auto change) {
    IdentityDirectory d = directory_of({{"C", "c", "kc"}});
    change(d);
    return build_identity_directory(on_device_b(), "L", "k", bytes_of(text_of(d)), kNow);
  };
  EXPECT_EQ(stored_with([](auto& d) { d.user_id = 4243; }).error(), mismatch);
  EXPECT_EQ(stored_with([](auto& d) { d.encryption_public_key = encode_base64(public_key_of(0x12)); }).error(),
            mismatch);
  EXPECT_EQ(stored_with([](auto& d) { d.encryption_public_key += " "; }).error(), mismatch);
  EXPECT_EQ(stored_with([](auto& d) { d.kind = "Identity_Directory"; }).error(), mismatch);
  EXPECT_EQ(stored_with([](auto& d) { d.v = 2; }).error(), mismatch);
  for (std::string_view bad : {"", "{}", "{\"v\":1,\"kind\":\"identity_directory\"}"})
    EXPECT_EQ(build_identity_directory(on_device_b(), "L", "k", bytes_of(bad), kNow).error(),
              "Stored Lumerk identity directory contains invalid data.");

  SecureContext keyless = on_device_b();
  keyless.identity_keypair.reset();
  EXPECT_EQ(build_identity_directory(keyless, "L", "k", {}, kNow).error(),
            "Secure identity is not available on this device.");
}

TEST(IdentityDirectory, PeerLookupTable) {
  const PeerIdentity peer{4242, kOwnKey};
  const std::string k512(512, 'k');
  const std::string invalid = "Peer Lumerk identity directory contains invalid data.";
  const std::string identity = "Peer Lumerk identity directory failed identity validation.";
  struct Case {
    const char* name;
    std::string text;
    lumerk::Result<PeerDirectoryDevices, std::string> expected;
  };
  const auto with = [&](auto change) {
    IdentityDirectory d = directory_of({{"A", "a", "ka"}});
    change(d);
    return text_of(d);
  };
  const std::string no_devices =
      "{\"v\":1,\"kind\":\"identity_directory\",\"userId\":4242,\"username\":\"Ann\",\"encryptionPublicKey\":\"" +
      kOwnKey + "\",\"updatedAt\":\"t\"}";
  const std::string unnamed_entry = no_devices.substr(0, no_devices.size() - 1) +
                                    ",\"devices\":[{\"deviceId\":\"A\",\"deviceName\":\"a\",\"recordKey\":\"ka\"},"
                                    "{\"deviceId\":\"B\",\"recordKey\":\"kb\"}]}";
  const std::vector<Case> cases = {
      {"no devices member", no_devices, lumerk::err(invalid)},
      {"an entry without deviceName", unnamed_entry, lumerk::err(invalid)},
      {"not json", "tkm:", lumerk::err(invalid)},
      {"empty devices", with([](auto& d) { d.devices.clear(); }),
       lumerk::err(std::string("Peer Lumerk identity directory has no devices."))},
      {"kind in other case", with([](auto& d) { d.kind = "IDENTITY_DIRECTORY"; }), lumerk::err(identity)},
      {"v 2", with([](auto& d) { d.v = 2; }), lumerk::err(identity)},
      {"other user", with([](auto& d) { d.user_id = 1; }), lumerk::err(identity)},
      {"key with trailing space", with([](auto& d) { d.encryption_public_key += " "; }), lumerk::err(identity)},
      {"entries passed over and kept", with([&](auto& d) {
         d.devices = {{"A", "a", k512},  {"B", "b", k512 + "k"}, {" ", "blank id", "kx"},
                      {"C", "c", " \t"}, {" D ", " d ", " kd "}, {"A", "a again", "ka2"}};
       }),
       PeerDirectoryDevices{{{"A", "a", k512}, {" D ", " d ", " kd "}, {"A", "a again", "ka2"}}, 6}},
      {"one entry", with([](auto&) {}), PeerDirectoryDevices{{{"A", "a", "ka"}}, 1}},
  };
  for (const auto& c : cases) {
    auto got = check_peer_identity_directory(bytes_of(c.text), peer);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(IdentityDirectory, InviteRecordReading) {
  constexpr int64_t kOwn = 77;
  const std::string dir_invalid = "Contact invite identity directory is invalid.";
  const std::string name_invalid = "Contact invite display name is invalid.";
  const auto dir_with = [&](auto change) {
    IdentityDirectory d = directory_of({{"A", "a", "ka"}});
    change(d);
    return read_invite_record(bytes_of(text_of(d)), kOwn);
  };
  auto ok = dir_with([](auto&) {});
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_TRUE(std::holds_alternative<IdentityDirectory>(ok->record));
  EXPECT_EQ(ok->user_id(), 4242);
  EXPECT_EQ(ok->username(), "Ann");
  EXPECT_EQ(ok->public_key, public_key_of(0x11));

  const std::string e47 = [] {
    std::string s;
    for (int i = 0; i < 47; ++i) s += "\xC3\xA9";
    return s;
  }();
  EXPECT_TRUE(dir_with([&](auto& d) { d.username = e47 + "x"; }));
  EXPECT_EQ(dir_with([&](auto& d) { d.username = e47 + "xy"; }).error(), name_invalid);
  EXPECT_TRUE(dir_with([&](auto& d) { d.username = " " + e47.substr(2 * 1) + " "; }));  // 46 + 2 spaces
  EXPECT_EQ(dir_with([&](auto& d) { d.username = " " + e47 + " "; }).error(), name_invalid);
  EXPECT_EQ(dir_with([](auto& d) { d.username = " \t"; }).error(), name_invalid);
  EXPECT_EQ(dir_with([](auto& d) { d.user_id = kOwn; }).error(), dir_invalid);
  EXPECT_EQ(dir_with([](auto& d) { d.user_id = 0; }).error(), dir_invalid);
  EXPECT_EQ(dir_with([](auto& d) { d.devices.clear(); }).error(), dir_invalid);
  // The device count is checked before the name.
  EXPECT_EQ(dir_with([](auto& d) { d.devices.clear(), d.username = ""; }).error(), dir_invalid);
  EXPECT_EQ(dir_with([](auto& d) { d.encryption_public_key = "AAAA"; }).error(),
            "Secure public key must be exactly 32 bytes.");
  // Not a directory of version 1 and kind "identity_directory": read as a
  // rendezvous record, which it is not.
  EXPECT_EQ(dir_with([](auto& d) { d.v = 2; }).error(), "Contact invite Lumerk record is invalid.");
  EXPECT_EQ(dir_with([](auto& d) { d.kind = "Identity_directory"; }).error(),
            "Contact invite Lumerk record is invalid.");

  RendezvousRecord r;
  r.v = 1;
  r.user_id = 4242;
  r.username = " Ann ";
  r.device_id = "A";
  r.encryption_public_key = " " + kOwnKey + "\n";
  r.route_blob = "AQ==";
  r.app_version = "1.0.9";
  const auto rec_with = [&](auto change) {
    RendezvousRecord x = r;
    change(x);
    return read_invite_record(bytes_of(serialize_rendezvous_record(x).value()), kOwn);
  };
  auto rec = rec_with([](auto&) {});
  ASSERT_TRUE(rec) << rec.error();
  ASSERT_TRUE(std::holds_alternative<RendezvousRecord>(rec->record));
  EXPECT_EQ(rec->user_id(), 4242);
  EXPECT_EQ(rec->username(), " Ann ");
  EXPECT_EQ(rec->public_key, public_key_of(0x11));
  // The four texts, each shown while the later checks would fail too.
  EXPECT_EQ(read_invite_record(bytes_of("{\"v\":2}"), kOwn).error(), "Contact invite Lumerk record is invalid.");
  EXPECT_EQ(rec_with([](auto& x) { x.v = 2, x.user_id = 0, x.encryption_public_key = "?"; }).error(),
            "Contact invite Lumerk record version is unsupported.");
  EXPECT_EQ(rec_with([](auto& x) { x.user_id = 0, x.encryption_public_key = "?"; }).error(),
            "Contact invite identity is invalid.");
  EXPECT_EQ(rec_with([](auto& x) { x.user_id = kOwn; }).error(), "Contact invite identity is invalid.");
  EXPECT_EQ(rec_with([](auto& x) { x.username = "\xC2\xA0"; }).error(), "Contact invite identity is invalid.");
  EXPECT_EQ(rec_with([](auto& x) { x.encryption_public_key = "?"; }).error(), "Secure public key is invalid.");
  // A rendezvous record names no directory and has no length limit on its name.
  EXPECT_TRUE(rec_with([&](auto& x) { x.username = e47 + e47; }));
}

}  // namespace directory_test
}  // namespace messenger
