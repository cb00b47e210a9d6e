#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/secure_service/formats/secure_event.h"

namespace messenger {
namespace {

codec::ReadResult<SecureEvent> read_event(std::string_view text) {
  return parse_secure_event(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}
codec::ReadResult<WireEnvelope> read_envelope(std::string_view text) {
  return parse_wire_envelope(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

SecureEvent sample_event() {
  SecureEvent e;
  e.v = 1;
  e.kind = "message";
  e.wire_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  e.sender_user_id = 9007199254740991;
  e.sender_username = "Zo\xC3\xAB";
  e.conversation_type = "dm";
  e.target_id = 42;
  e.created_at = "2026-03-09T07:05:00Z";
  e.body = "hi \"you\"\n\xF0\x9F\x98\x80";
  return e;
}

const std::string kRequired =
    R"("v":1,"kind":"message","wireId":"w","senderUserId":1,"senderUsername":"a","conversationType":"dm",)"
    R"("targetId":2,"createdAt":"2026-03-09T07:05:00Z")";

TEST(SecureEvent, WritesGoldenText) {
  const SecureEvent e = sample_event();
  EXPECT_EQ(serialize_secure_event(e).value(),
            "{\"v\":1,\"kind\":\"message\",\"wireId\":\"0f8fad5b-d9cb-469f-a165-70867728950e\","
            "\"senderUserId\":9007199254740991,\"senderUsername\":\"Zo\xC3\xAB\",\"conversationType\":\"dm\","
            "\"targetId\":42,\"createdAt\":\"2026-03-09T07:05:00Z\",\"body\":\"hi \\\"you\\\"\\n\xF0\x9F\x98\x80\","
            "\"active\":false,\"deleteId\":\"\",\"ackFor\":\"\",\"replyRoute\":\"\",\"proofFor\":\"\","
            "\"proofPayloadHash\":\"\",\"proofPlaintextHash\":\"\"}");

  SecureEvent formatted = e;
  formatted.body = "hi";
  formatted.format = MessageFormat{1, {MessageFormatRun{0, 2, false, true}}};
  EXPECT_EQ(serialize_secure_event(formatted).value(),
            R"({"v":1,"kind":"message","wireId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
            "\"senderUserId\":9007199254740991,\"senderUsername\":\"Zo\xC3\xAB\","
            R"("conversationType":"dm","targetId":42,"createdAt":"2026-03-09T07:05:00Z","body":"hi",)"
            R"("format":{"v":1,"runs":[{"start":0,"end":2,"bold":false,"italic":true,"underline":false,)"
            R"("fontFamily":"","fontSize":0,"link":""}]},"active":false,"deleteId":"","ackFor":"",)"
            R"("replyRoute":"","proofFor":"","proofPayloadHash":"","proofPlaintextHash":""})");

  for (const auto& event : {e, formatted}) {
    const std::string text = serialize_secure_event(event).value();
    auto back = read_event(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, event);
  }

  const WireEnvelope envelope{1, "nYHMrmEGCS/YwoiFSKuU/O7kN1RWmjc0jF2Dqb1VrxA=", "2MkV6pRYR0lFpxoXerBbWBMOULApyL+7",
                              "QuA5mEHlOAtwYxkip/zJ7w=="};
  const std::string envelope_text =
      R"({"v":1,"senderPublicKey":"nYHMrmEGCS/YwoiFSKuU/O7kN1RWmjc0jF2Dqb1VrxA=",)"
      R"("nonce":"2MkV6pRYR0lFpxoXerBbWBMOULApyL+7","ciphertext":"QuA5mEHlOAtwYxkip/zJ7w=="})";
  EXPECT_EQ(serialize_wire_envelope(envelope).value(), envelope_text);
  EXPECT_EQ(read_envelope(envelope_text).value(), envelope);
  // The fixed part of an envelope: everything but the ciphertext's Base64.
  EXPECT_EQ(serialize_wire_envelope(WireEnvelope{1, envelope.sender_public_key, envelope.nonce, ""})->size(),
            kEnvelopeOverheadBytes);
  const std::size_t sealed_base64 = (kMaxEventTextBytes + 16 + 2) / 3 * 4;
  EXPECT_LE(kEnvelopeOverheadBytes + sealed_base64, kMaxEnvelopeBytes);
  EXPECT_GT(kEnvelopeOverheadBytes + (kMaxEventTextBytes + 17 + 2) / 3 * 4, kMaxEnvelopeBytes);
}

TEST(SecureEvent, ReaderCases) {
  struct Case {
    std::string label;
    std::string text;
    bool reads;
  };
  const std::vector<Case> cases = {
      {"eight required members alone", "{" + kRequired + "}", true},
      {"format null", "{" + kRequired + R"(,"format":null})", true},
      {"v 2 reads",
       R"({"v":2,"kind":"message","wireId":"w","senderUserId":1,"senderUsername":"a",)"
       R"("conversationType":"dm","targetId":2,"createdAt":"t"})",
       true},
      {"a second kind", "{" + kRequired + R"(,"kind":"typing"})", false},
      {"senderUserId as a string",
       R"({"v":1,"kind":"message","wireId":"w","senderUserId":"1",)"
       R"("senderUsername":"a","conversationType":"dm","targetId":2,"createdAt":"t"})",
       false},
      {"body null", "{" + kRequired + R"(,"body":null})", false},
      {"createdAt missing",
       R"({"v":1,"kind":"message","wireId":"w","senderUserId":1,"senderUsername":"a",)"
       R"("conversationType":"dm","targetId":2})",
       false},
      {"array of eight", R"([1,"message","w",1,"a","dm",2,"t"])", true},
      {"array of seven", R"([1,"message","w",1,"a","dm",2])", false},
      {"array of seventeen", R"([1,"message","w",1,"a","dm",2,"t","b",null,true,"d","k","r","p","h1","h2"])", true},
      {"array of eighteen", R"([1,"message","w",1,"a","dm",2,"t","b",null,true,"d","k","r","p","h1","h2","x"])", false},
      {"format with a null fontFamily",
       "{" + kRequired + R"(,"format":{"v":1,"runs":[{"start":0,"end":1,"fontFamily":null}]}})", false},
      {"unknown member skipped", "{" + kRequired + R"(,"extra":{"a":[1,{"b":[]}]}})", true},
  };
  for (const auto& c : cases) {
    auto r = read_event(c.text);
    EXPECT_EQ(r.has_value(), c.reads) << c.label << (r ? "" : ": " + r.error().to_string());
  }

  auto bare = read_event("{" + kRequired + "}");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->body, "");
  EXPECT_FALSE(bare->active);
  EXPECT_FALSE(bare->format);
  EXPECT_EQ(bare->proof_plaintext_hash, "");
  // A null format reads as none and is left out when written again.
  auto null_format = read_event("{" + kRequired + R"(,"format":null})");
  ASSERT_TRUE(null_format);
  EXPECT_FALSE(null_format->format);
  EXPECT_EQ(serialize_secure_event(*null_format)->find("format"), std::string::npos);

  const std::vector<std::pair<std::string, bool>> envelopes = {
      {R"({"v":1,"senderPublicKey":"k","nonce":"n","ciphertext":"c"})", true},
      {R"([1,"k","n","c"])", true},
      {R"([1,"k","n"])", false},
      {R"({"v":1,"senderPublicKey":"k","nonce":"n"})", false},
      {R"({"v":1,"senderPublicKey":"k","nonce":"n","ciphertext":"c"})"
       "\n",
       true},
      {R"({"v":1,"senderPublicKey":"k","nonce":"n","ciphertext":"c"}{"v":1})", false},
      {R"({"v":1,"senderPublicKey":"k","nonce":"n","ciphertext":null})", false},
  };
  for (const auto& [text, reads] : envelopes) EXPECT_EQ(read_envelope(text).has_value(), reads) << text;
}

TEST(SecureEvent, KindConditions) {
  const auto event = [](std::string kind, std::string conversation, auto&& fill) {
    SecureEvent e = sample_event();
    e.kind = std::move(kind);
    e.conversation_type = std::move(conversation);
    e.body.clear();
    fill(e);
    return e;
  };
  const auto none = [](SecureEvent&) {};
  std::string body_4000;
  for (int i = 0; i < 4000; ++i) body_4000 += "\xF0\x9F\x98\x80";
  struct Case {
    std::string label;
    SecureEvent e;
    EventVerdict verdict;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"message of 4000 characters", event("message", "dm", [&](SecureEvent& e) { e.body = body_4000; }),
       EventVerdict::Accept, ""},
      {"message of 4001 characters", event("message", "group", [&](SecureEvent& e) { e.body = body_4000 + "x"; }),
       EventVerdict::Drop, ""},
      {"message with a bad format",
       event("message", "dm",
             [](SecureEvent& e) {
               e.body = "hi";
               e.format = MessageFormat{1, {MessageFormatRun{0, 3, true}}};
             }),
       EventVerdict::Refuse, "Message formatting ranges are invalid."},
      {"message with format version 2",
       event("message", "dm",
             [](SecureEvent& e) {
               e.format = MessageFormat{2, {}};
             }),
       EventVerdict::Refuse, "Unsupported message formatting version."},
      {"away reply", event("away_reply", "dm", [](SecureEvent& e) { e.body = "away"; }), EventVerdict::Accept, ""},
      {"away reply in a group", event("away_reply", "group", none), EventVerdict::Drop, ""},
      {"away reply of 4001", event("away_reply", "dm", [&](SecureEvent& e) { e.body = body_4000 + "x"; }),
       EventVerdict::Drop, ""},
      {"typing", event("typing", "group", none), EventVerdict::Accept, ""},
      {"delete", event("delete", "dm", [](SecureEvent& e) { e.delete_id = "w"; }), EventVerdict::Accept, ""},
      {"delete without id", event("delete", "dm", none), EventVerdict::Drop, ""},
      {"ack", event("ack", "group", [](SecureEvent& e) { e.ack_for = "w"; }), EventVerdict::Accept, ""},
      {"ack without ackFor", event("ack", "dm", none), EventVerdict::Drop, ""},
      {"read without ackFor", event("read", "dm", none), EventVerdict::Drop, ""},
      {"contact request", event("contact_request", "dm", none), EventVerdict::Accept, ""},
      {"group manifest", event("group_manifest", "group", none), EventVerdict::Accept, ""},
      {"group leave request", event("group_leave_request", "group", none), EventVerdict::Accept, ""},
      {"group leave request as dm", event("group_leave_request", "dm", none), EventVerdict::Drop, ""},
      {"proof challenge",
       event("proof_challenge", "dm",
             [](SecureEvent& e) {
               e.body = "a:b";
               e.reply_route = "AQID";
             }),
       EventVerdict::Accept, ""},
      {"proof challenge with a bad route",
       event("proof_challenge", "dm",
             [](SecureEvent& e) {
               e.body = "a:b";
               e.reply_route = "AQID ";
             }),
       EventVerdict::Drop, ""},
      {"proof challenge with an empty route", event("proof_challenge", "dm", [](SecureEvent& e) { e.body = "a:b"; }),
       EventVerdict::Drop, ""},
      {"proof challenge without body", event("proof_challenge", "dm", [](SecureEvent& e) { e.reply_route = "AQID"; }),
       EventVerdict::Drop, ""},
      {"proof challenge in a group",
       event("proof_challenge", "group",
             [](SecureEvent& e) {
               e.body = "a:b";
               e.reply_route = "AQID";
             }),
       EventVerdict::Drop, ""},
      {"proof response", event("proof_response", "dm", [](SecureEvent& e) { e.proof_for = "w"; }), EventVerdict::Accept,
       ""},
      {"proof response without proofFor", event("proof_response", "dm", none), EventVerdict::Drop, ""},
      {"kind wave ignored", event("wave", "dm", none), EventVerdict::Drop, ""},
  };
  for (const auto& c : cases) {
    const auto check = check_event_kind(c.e);
    EXPECT_EQ(check.verdict, c.verdict) << c.label;
    EXPECT_EQ(check.reason, c.reason) << c.label;
  }

  // An accepted message carries its cleaned-up format.
  SecureEvent cleaned = event("message", "dm", [](SecureEvent& e) {
    e.body = "hello";
    MessageFormatRun run{0, 5, true};
    run.font_size = 13;
    e.format = MessageFormat{0, {run, MessageFormatRun{5, 5}}};
  });
  EXPECT_EQ(check_event_kind(cleaned).verdict, EventVerdict::Refuse);
  cleaned.format->runs.pop_back();
  const auto check = check_event_kind(cleaned);
  ASSERT_EQ(check.verdict, EventVerdict::Accept);
  EXPECT_EQ(check.format, (MessageFormat{1, {MessageFormatRun{0, 5, true}}}));
}

}  // namespace
}  // namespace messenger
