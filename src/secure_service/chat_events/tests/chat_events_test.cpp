// The five chat-event constructors: every field of each against the
// skeleton (the one reference field set, the others empty), the wire ids
// over many draws, and the creation time's whole seconds.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "lumerk_tools/testing/manual_clock.h"
#include "src/secure_service/chat_events/chat_events.h"

namespace messenger {
namespace {

// 2026-03-09T09:05:07.250400Z
constexpr int64_t kNowUs = 1'773'047'107'250'400;
constexpr const char* kNowText = "2026-03-09T09:05:07Z";

SecureContext sender() {
  SecureContext context;
  context.user_id = 7;
  context.username = "Olga";
  return context;
}

SecureEvent expected_skeleton(std::string kind, std::string type, int64_t target) {
  SecureEvent e;
  e.v = 1;
  e.kind = std::move(kind);
  e.sender_user_id = 7;
  e.sender_username = "Olga";
  e.conversation_type = std::move(type);
  e.target_id = target;
  e.created_at = kNowText;
  return e;
}

TEST(ChatEvents, EveryFieldOfEachConstructor) {
  lumerk::testing::ScopedManualClock clock(kNowUs);
  const SecureContext context = sender();
  MessageFormat format;
  format.v = 1;
  format.runs.push_back(MessageFormatRun{0, 2, true, false, false, "Serif", 12, ""});
  const std::string wire = "0f8e2c7a-1b2c-4d3e-8f40-5a6b7c8d9e0f";

  struct Case {
    const char* name;
    SecureEvent built;
    SecureEvent expected;
  };
  std::vector<Case> cases;
  {
    SecureEvent e = expected_skeleton("message", "dm", 42);
    e.body = "hi";
    e.format = format;
    cases.push_back({"formatted direct message", new_message_event(context, "dm", 42, "hi", format), e});
  }
  {
    SecureEvent e = expected_skeleton("message", "group", 9);
    cases.push_back({"empty group message, no format", new_message_event(context, "group", 9, "", std::nullopt), e});
  }
  {
    SecureEvent e = expected_skeleton("group_manifest", "group", 9);
    e.body = R"({"recordKey":"k"})";
    cases.push_back(
        {"group manifest notice", new_group_event(context, "group_manifest", 9, R"({"recordKey":"k"})"), e});
  }
  {
    SecureEvent e = expected_skeleton("group_leave_request", "group", -3);
    cases.push_back({"leave request", new_group_event(context, "group_leave_request", -3, ""), e});
  }
  for (bool active : {true, false}) {
    SecureEvent e = expected_skeleton("typing", "dm", 42);
    e.active = active;
    cases.push_back({active ? "typing on" : "typing off", new_typing_event(context, "dm", 42, active), e});
  }
  {
    SecureEvent e = expected_skeleton("read", "group", 9);
    e.ack_for = wire;
    cases.push_back({"read receipt", new_read_event(context, "group", 9, wire), e});
  }
  {
    SecureEvent e = expected_skeleton("delete", "dm", 42);
    e.delete_id = wire;
    cases.push_back({"deletion", new_delete_event(context, "dm", 42, wire), e});
  }
  // The constructors check nothing: an unknown conversation type is kept.
  {
    SecureEvent e = expected_skeleton("typing", "channel", 0);
    cases.push_back({"unchecked type", new_typing_event(context, "channel", 0, false), e});
  }

  std::set<std::string> wire_ids;
  for (Case& c : cases) {
    EXPECT_EQ(c.built.wire_id.size(), 36u) << c.name;
    wire_ids.insert(c.built.wire_id);
    c.expected.wire_id = c.built.wire_id;
    EXPECT_EQ(c.built, c.expected) << c.name;
    // The JSON form leaves an absent format out, not empty.
    const std::string text = serialize_secure_event(c.built).value();
    EXPECT_EQ(text.find("\"format\"") != std::string::npos, c.expected.format.has_value()) << c.name << text;
  }
  EXPECT_EQ(wire_ids.size(), cases.size());
}

TEST(ChatEvents, WireIdsAreVersion4LowerCaseAndDistinct) {
  const SecureContext context = sender();
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  constexpr int kDraws = 4000;
  for (int k = 0; k < kDraws; ++k) {
    const SecureEvent e = k % 2 ? new_typing_event(context, "dm", 1, true) : new_read_event(context, "dm", 1, "x");
    ASSERT_TRUE(std::regex_match(e.wire_id, form)) << e.wire_id;
    seen.insert(e.wire_id);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kDraws));
}

TEST(ChatEvents, CreatedAtHasWholeSeconds) {
  lumerk::testing::ScopedManualClock clock(kNowUs);
  const SecureContext context = sender();
  const SecureEvent first = new_message_event(context, "dm", 42, "a", std::nullopt);
  clock->advance_us(749'000);  // 07.999400: the same second
  const SecureEvent second = new_delete_event(context, "dm", 42, first.wire_id);
  EXPECT_EQ(first.created_at, kNowText);
  EXPECT_EQ(second.created_at, first.created_at);
  EXPECT_NE(second.wire_id, first.wire_id);
  clock->advance_us(1'000);  // 08.000400
  EXPECT_EQ(new_group_event(context, "group_manifest", 9, "").created_at, "2026-03-09T09:05:08Z");
}

}  // namespace
}  // namespace messenger
