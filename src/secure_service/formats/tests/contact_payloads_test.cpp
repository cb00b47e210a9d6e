// Contact invite, request and response payloads: the invite text's
// recognition as a table of pasted texts, and the receiver's payload checks.
#include <gtest/gtest.h>

#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/contact_payloads.h"

namespace messenger {
namespace contact_test {

constexpr int64_t kOwn = 77;

std::string key_text(std::size_t n, uint8_t fill = 0x42) { return encode_base64(std::vector<uint8_t>(n, fill)); }

std::string invite_json(std::string members) { return "{" + members + "}"; }
const std::string kMembers = R"("v":1,"userId":4242,"username":"Ann","encryptionPublicKey":")" + key_text(32) +
                             R"(","deviceId":"dev-a","deviceName":"Desk","rendezvousRecordKey":"LMK0:rec")";

std::string replaced(std::string s, std::string_view from, std::string_view to) {
  s.replace(s.find(from), from.size(), to);
  return s;
}
std::string link_of(std::string_view json) {
  return "tarnmsg://contact/" + encode_base64url({reinterpret_cast<const uint8_t*>(json.data()), json.size()});
}

TEST(ContactInvite, InviteTextTable) {
  const std::string k512(512, 'k');
  const std::string good_link = link_of(invite_json(kMembers));
  // The link's base64url with its "=" padding put back.
  std::string padded = good_link;
  while ((padded.size() - std::string_view("tarnmsg://contact/").size()) % 4 != 0) padded += "=";
  ASSERT_NE(padded, good_link);

  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: reads
  };
  const std::vector<Case> cases = {
      {"link", good_link, ""},
      {"link with white space around", " \n\xE2\x80\x83" + good_link + "\t ", ""},
      {"padded link", padded, "Contact invite encoding is invalid."},
      {"standard alphabet", "tarnmsg://contact/ab+/", "Contact invite encoding is invalid."},
      {"spare bits set", "tarnmsg://contact/ab", "Contact invite encoding is invalid."},
      {"empty link", "tarnmsg://contact/", "Contact invite data is invalid."},
      {"not json", link_of("hello"), "Contact invite data is invalid."},
      {"no rendezvousRecordKey", link_of(invite_json(replaced(kMembers, R"(,"rendezvousRecordKey":"LMK0:rec")", ""))),
       "Contact invite data is invalid."},
      {"userId as text", link_of(invite_json(replaced(kMembers, "4242", "\"4242\""))),
       "Contact invite data is invalid."},
      {"extra member", link_of(invite_json(kMembers + R"(,"note":[1,{"x":null}])")), ""},
      {"array form", link_of("[1,4242,\"Ann\",\"" + key_text(32) + R"(","dev-a","Desk","LMK0:rec"])"), ""},
      {"short array", link_of("[1,4242,\"Ann\",\"" + key_text(32) + R"(","dev-a","Desk"])"),
       "Contact invite data is invalid."},
      {"v 2", link_of(invite_json(replaced(kMembers, "\"v\":1", "\"v\":2"))), "Contact invite identity is invalid."},
      {"userId 0", link_of(invite_json(replaced(kMembers, "4242", "0"))), "Contact invite identity is invalid."},
      {"own user id", link_of(invite_json(replaced(kMembers, "4242", "77"))), "Contact invite identity is invalid."},
      {"blank name", link_of(invite_json(replaced(kMembers, "\"Ann\"", "\" \\t\""))),
       "Contact invite identity is invalid."},
      {"31-byte key", link_of(invite_json(replaced(kMembers, key_text(32), key_text(31)))),
       "Secure public key must be exactly 32 bytes."},
      {"key not base64", link_of(invite_json(replaced(kMembers, key_text(32), "***"))),
       "Secure public key is invalid."},
      {"code", "tkm:LMK0:dir", ""},
      {"code 512", "tkm:" + k512, ""},
      {"code 512 with spaces", "tkm: " + k512 + " ", ""},
      {"code 513", "tkm:" + k512 + "k", "Contact invite Lumerk pointer is invalid."},
      {"empty code", "tkm: \t", "Contact invite Lumerk pointer is invalid."},
      {"capital prefix", "TKM:LMK0:dir", "That is not a Tarnwick contact invite."},
      {"capital link", replaced(good_link, "tarnmsg", "TARNMSG"), "That is not a Tarnwick contact invite."},
      {"anything else", "hello", "That is not a Tarnwick contact invite."},
  };
  for (const auto& c : cases) {
    auto read = read_invite_text(c.text, kOwn);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.name << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(), c.error) << c.name;
    }
  }

  auto code = read_invite_text(" tkm: LMK0:dir \n", kOwn).value();
  EXPECT_EQ(std::get<std::string>(code), "LMK0:dir");
  auto link = read_invite_text(good_link, kOwn).value();
  const auto& checked = std::get<CheckedContactInvite>(link);
  EXPECT_EQ(checked.invite, (ContactInvite{1, 4242, "Ann", key_text(32), "dev-a", "Desk", "LMK0:rec"}));
  crypto::Key expected{};
  expected.fill(0x42);
  EXPECT_EQ(checked.public_key, expected);
}

TEST(ContactPayloads, WritersAndReceiverChecks) {
  const ContactRequestPayload request{1, "0f8fad5b-d9cb-469f-a165-70867728950e", "LMK0:dir"};
  const std::string request_text = serialize_contact_request_payload(request).value();
  EXPECT_EQ(request_text,
            R"({"v":1,"requestId":"0f8fad5b-d9cb-469f-a165-70867728950e","identityRecordKey":"LMK0:dir"})");
  EXPECT_EQ(read_contact_request_body(request_text).value(), request);
  EXPECT_EQ(read_contact_request_body(R"(["r","k"])").error(), "Incoming contact request is invalid.");
  EXPECT_EQ(read_contact_request_body(R"([1,"r","k"])").value(), (ContactRequestPayload{1, "r", "k"}));

  const std::string bad_request = "Incoming contact request is invalid.";
  const std::string bad_meta = "Incoming contact request metadata is invalid.";
  const std::string id80(80, 'r');
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: passes both steps
  };
  const std::vector<Case> cases = {
      {"requestId 80 bytes", R"({"v":1,"requestId":")" + id80 + R"(","identityRecordKey":"k"})", ""},
      {"requestId 81 bytes", R"({"v":1,"requestId":")" + id80 + R"(r","identityRecordKey":"k"})", bad_meta},
      {"key 512 bytes", R"({"v":1,"requestId":"r","identityRecordKey":")" + std::string(512, 'k') + "\"}", ""},
      {"key 513 bytes", R"({"v":1,"requestId":"r","identityRecordKey":")" + std::string(513, 'k') + "\"}", bad_meta},
      {"v 0", R"({"v":0,"requestId":"r","identityRecordKey":"k"})", bad_meta},
      {"blank requestId", R"({"v":1,"requestId":"\u00a0","identityRecordKey":"k"})", bad_meta},
      {"blank key", R"({"v":1,"requestId":"r","identityRecordKey":" "})", bad_meta},
      {"not json", "contact me", bad_request},
      {"no identityRecordKey", R"({"v":1,"requestId":"r"})", bad_request},
      {"repeated key", R"({"v":1,"v":1,"requestId":"r","identityRecordKey":"k"})", bad_request},
      {"trailing text", R"({"v":1,"requestId":"r","identityRecordKey":"k"}x)", bad_request},
      {"v 256", R"({"v":256,"requestId":"r","identityRecordKey":"k"})", bad_request},
  };
  for (const auto& c : cases) {
    auto read = read_contact_request_body(c.body);
    std::string error;
    if (!read)
      error = read.error();
    else if (auto checked = check_contact_request_payload(*read); !checked)
      error = checked.error();
    EXPECT_EQ(error, c.error) << c.name;
  }

  const ContactResponsePayload response{1, " r "};
  const std::string response_text = serialize_contact_response_payload(response).value();
  EXPECT_EQ(response_text, R"({"v":1,"requestId":" r "})");
  EXPECT_EQ(read_contact_response_body("contact_accept", response_text).value(), response);
  EXPECT_EQ(read_contact_response_body("contact_decline", response_text).value(), response);
  for (const auto& [kind, what] :
       {std::pair{"contact_accept", "acceptance"}, std::pair{"contact_decline", "decline"}}) {
    const std::string w = what;
    EXPECT_EQ(read_contact_response_body(kind, "{").error(), "Incoming contact " + w + " is invalid.");
    EXPECT_EQ(read_contact_response_body(kind, R"({"v":1,"requestId":"r","requestId":"r"})").error(),
              "Incoming contact " + w + " is invalid.");
    EXPECT_EQ(read_contact_response_body(kind, R"([1,"r","x"])").error(), "Incoming contact " + w + " is invalid.");
    EXPECT_EQ(read_contact_response_body(kind, R"({"v":2,"requestId":"r"})").error(),
              "Incoming contact " + w + " metadata is invalid.");
    EXPECT_EQ(read_contact_response_body(kind, R"({"v":1,"requestId":"\t"})").error(),
              "Incoming contact " + w + " metadata is invalid.");
  }
}

}  // namespace contact_test
}  // namespace messenger
