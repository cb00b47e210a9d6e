// The local action dispatcher: every row's arguments through a recording
// handler (missing, mistyped, first failure, defaults), the integer reader
// as a body member and as a parameter, checked against std::from_chars, the
// conversation list and sign-in names, the unsupported text, the answer
// writer's golden texts, and single flight on a real runtime.
#include <gtest/gtest.h>

#include <charconv>
#include <limits>
#include <random>

#include "lumerk_tools/runtime.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"
#include "src/secure_service/desktop_api/decimal_integer.h"
#include "src/secure_service/desktop_api/desktop_api.h"
#include "src/secure_service/trust/peer_security.h"

namespace messenger {
namespace {

using nlohmann::json;

// The arguments a handler received, as one JSON object in reading order.
std::string describe(const ActionArguments& arguments) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, value] : arguments.entries()) {
    std::visit(
        [&, &key = key](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            out[key] = "<absent>";
          } else if constexpr (std::is_same_v<T, json>) {
            out[key] = nlohmann::ordered_json::parse(v.dump());
          } else {
            out[key] = v;
          }
        },
        value);
  }
  return out.dump();
}

// Handlers are plain coroutines; the table's lambdas only call them.
lumerk::Awaitable<ActionOutcome> recording_handler(std::shared_ptr<const ActionCall> call) {
  co_return AnswerValue(json{{"action", call->action}, {"arguments", describe(call->arguments)}});
}

lumerk::Awaitable<ActionOutcome> failing_handler(std::string text) { co_return lumerk::err(std::move(text)); }

// Every row answers what it was called with.
ActionTable recording_table() {
  ActionTable table = ActionTable::standard();
  std::vector<std::string_view> names;
  for (const ActionRow& row : table.rows()) names.push_back(row.name);
  for (std::string_view name : names) {
    table.install(name, [](std::shared_ptr<const ActionCall> call) { return recording_handler(std::move(call)); });
  }
  return table;
}

// The arguments as read, or the failure text.
std::string read(const ActionTable& table, std::string_view action, const json& body, const ActionParams& params = {}) {
  auto prepared = prepare_action(table, action, body, params);
  if (!prepared) return prepared.error();
  return describe(prepared->arguments);
}

class DesktopApi : public ::testing::Test {
 protected:
  ApiAnswer call(std::string action, std::optional<json> body, std::optional<ActionParams> params = std::nullopt,
                 const ActionTable* table = nullptr) {
    if (!table) {
      return runtime_.block_on(
          desktop_api(state_, NetworkService{}, std::move(action), "POST", std::move(body), std::move(params)));
    }
    return runtime_.block_on(dispatch_action(*table, flights_, state_, NetworkService{}, std::move(action),
                                             std::move(body), std::move(params)));
  }

  lumerk::Runtime runtime_{2, 2};
  std::shared_ptr<MessengerServiceState> state_ = std::make_shared<MessengerServiceState>("unused.sqlite3");
  SingleFlight flights_;
  const ActionTable table_ = recording_table();
};

// The failure of an empty body, or "ran" when the action runs without any
// argument of the body or the parameters.
const std::vector<std::pair<std::string_view, std::string_view>> kEmptyBody = {
    {"session", "ran"},
    {"identity_sign_in", "ran"},
    {"login", "ran"},
    {"identity_sign_up", "ran"},
    {"logout", "ran"},
    {"save_settings", "ran"},
    {"heartbeat", "ran"},
    {"messages", "Missing peer ID."},
    {"group_messages", "Missing group ID."},
    {"send", "Missing or invalid peerId."},
    {"group_send", "Missing or invalid groupId."},
    {"typing", "Missing or invalid type."},
    {"delete_message", "Missing or invalid type."},
    {"clear_chat", "Missing or invalid type."},
    {"clear_chats", "Missing conversations to clear."},
    {"conversation_mute", "Missing or invalid type."},
    {"toggle_mute_all", "ran"},
    {"roster", "ran"},
    {"groups", "ran"},
    {"contact_requests", "ran"},
    {"blocked_users", "ran"},
    {"identity_pair_start", "ran"},
    {"identity_pair_status", "ran"},
    {"identity_pair_send", "Missing or invalid pairingCode."},
    {"identity_export_backup", "Missing or invalid passphrase."},
    {"identity_import_backup", "Missing or invalid backup."},
    {"contact_invite", "ran"},
    {"import_contact", "Missing or invalid invite."},
    {"contact_accept", "Missing or invalid userId."},
    {"contact_decline", "Missing or invalid userId."},
    {"contact_block", "Missing or invalid userId."},
    {"contact_retry", "Missing or invalid userId."},
    {"contact_local_update", "Missing or invalid userId."},
    {"remove_buddy", "Missing or invalid userId."},
    {"block_user", "Missing or invalid userId."},
    {"unblock_user", "Missing or invalid userId."},
    {"group_create", "Missing or invalid name."},
    {"group_add_members", "Missing or invalid groupId."},
    {"group_remove_member", "Missing or invalid groupId."},
    {"group_leave", "Missing or invalid groupId."},
    {"group_delete", "Missing or invalid groupId."},
};

TEST_F(DesktopApi, EveryRowWithoutItsArgumentsFailsOnItsFirstOrRunsWithDefaults) {
  ASSERT_EQ(table_.rows().size(), 41u);
  ASSERT_EQ(kEmptyBody.size(), 41u);
  for (const auto& [name, expected] : kEmptyBody) {
    ASSERT_NE(table_.find(name), nullptr) << name;
    // An absent body, and bodies that are not objects, have none of the keys.
    std::vector<std::optional<json>> bodies = {std::nullopt, json::object(), json::array({1}),
                                               json(5),      json("x"),      json(nullptr)};
    for (const auto& body : bodies) {
      auto answer = call(std::string(name), body, std::nullopt, &table_);
      if (expected == "ran") {
        ASSERT_TRUE(answer) << name << ": " << answer.error();
        EXPECT_EQ(json::parse(*answer)["action"], name);
      } else {
        ASSERT_FALSE(answer) << name;
        EXPECT_EQ(answer.error(), expected) << name << " with " << (body ? body->dump() : "no body");
      }
    }
  }
}

// A valid value of each kind, and one of the wrong type.
json valid_value(ArgumentKind kind) {
  switch (kind) {
    case ArgumentKind::text: return "x";
    case ArgumentKind::integer: return 5;
    case ArgumentKind::array: return json::array({1});
    case ArgumentKind::conversation_list: return json::array({{{"type", "dm"}, {"targetId", 1}}});
    default: return nullptr;
  }
}

json mistyped_value(ArgumentKind kind) {
  switch (kind) {
    case ArgumentKind::text: return 5;
    case ArgumentKind::integer: return "five";
    case ArgumentKind::array:
    case ArgumentKind::conversation_list: return json::object();
    default: return nullptr;
  }
}

bool required_in_body(ArgumentKind kind) {
  return kind == ArgumentKind::text || kind == ArgumentKind::integer || kind == ArgumentKind::array ||
         kind == ArgumentKind::conversation_list;
}

TEST_F(DesktopApi, EachMistypedArgumentFailsWithItsOwnText) {
  for (const ActionRow& row : table_.rows()) {
    json valid = json::object();
    ActionParams params;
    for (const ArgumentSpec& spec : row.arguments) {
      if (required_in_body(spec.kind)) valid[std::string(spec.key)] = valid_value(spec.kind);
      if (spec.kind == ArgumentKind::parameter_integer) params[std::string(spec.key)] = "5";
    }
    ASSERT_EQ(read(table_, row.name, valid, params).front(), '{') << row.name;
    for (const ArgumentSpec& spec : row.arguments) {
      const bool in_body = required_in_body(spec.kind);
      if (!in_body && spec.kind != ArgumentKind::parameter_integer) continue;
      json body = valid;
      ActionParams bad_params = params;
      if (in_body) {
        body[std::string(spec.key)] = mistyped_value(spec.kind);
      } else {
        bad_params[std::string(spec.key)] = "five";
      }
      const std::string expected = spec.text.empty() ? "Missing or invalid " + std::string(spec.key) + "."
                                                     : std::string(spec.text);
      EXPECT_EQ(read(table_, row.name, body, bad_params), expected) << row.name << " " << spec.key;
    }
  }
}

TEST_F(DesktopApi, ArgumentsArriveInReadingOrderWithTheirDefaults) {
  struct Case {
    std::string_view action;
    json body;
    ActionParams params;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"send",
       {{"body", "hi"}, {"peerId", "+12"}, {"format", {{"b", 1}}}},
       {},
       R"({"peerId":12,"body":"hi","format":{"b":1}})"},
      {"send", {{"body", "hi"}, {"peerId", 12}}, {}, R"({"peerId":12,"body":"hi","format":"<absent>"})"},
      {"group_send",
       {{"body", ""}, {"groupId", -3}, {"format", nullptr}},
       {},
       R"({"format":null,"groupId":-3,"body":""})"},
      {"heartbeat", json::object(), {}, R"({"status":"online","awayMessage":"","lastActivityMs":"<absent>"})"},
      {"heartbeat",
       {{"status", 1}, {"awayMessage", " brb "}, {"lastActivityMs", 1700000000000}},
       {},
       R"({"status":"online","awayMessage":" brb ","lastActivityMs":1700000000000})"},
      // The heartbeat's activity time is a JSON integer only.
      {"heartbeat",
       {{"lastActivityMs", "5"}},
       {},
       R"({"status":"online","awayMessage":"","lastActivityMs":"<absent>"})"},
      {"heartbeat",
       {{"lastActivityMs", 5.0}},
       {},
       R"({"status":"online","awayMessage":"","lastActivityMs":"<absent>"})"},
      {"typing",
       {{"type", "dm"}, {"targetId", 4}, {"active", "true"}},
       {},
       R"({"type":"dm","targetId":4,"active":false})"},
      {"typing",
       {{"type", "dm"}, {"targetId", 4}, {"active", true}},
       {},
       R"({"type":"dm","targetId":4,"active":true})"},
      {"conversation_mute", {{"type", " dm"}, {"targetId", 4}}, {}, R"({"type":" dm","targetId":4,"mode":"off"})"},
      {"contact_local_update", {{"userId", 9}}, {}, R"({"userId":9,"alias":"","category":"Buddies"})"},
      {"contact_local_update",
       {{"userId", 9}, {"alias", "Al"}, {"category", "Work"}},
       {},
       R"({"userId":9,"alias":"Al","category":"Work"})"},
      {"save_settings", {{"muteAll", true}}, {}, R"({"settings":{"muteAll":true}})"},
      {"save_settings", json::array(), {}, R"({"settings":[]})"},
      {"toggle_mute_all", {{"muteAll", 1}}, {}, R"({"muteAll":false})"},
      {"group_create", {{"name", "G"}, {"memberIds", {1, "2"}}}, {}, R"({"name":"G","memberIds":[1,"2"]})"},
      {"group_add_members", {{"groupId", 3}, {"memberIds", "1,2"}}, {}, "Missing group members."},
      {"messages", json::object(), {{"peer", "7"}, {"after", "x"}}, R"({"peer":7,"after":"<absent>"})"},
      {"messages", json::object(), {{"peer", "7"}, {"after", "-2"}}, R"({"peer":7,"after":-2})"},
      {"group_messages", json::object(), {{"group", "7"}}, R"({"group":7,"after":"<absent>"})"},
      {"group_messages", json::object(), {{"peer", "7"}}, "Missing group ID."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read(table_, c.action, c.body, c.params), c.expected) << c.action << " " << c.body;
}

// What the integer kind reads, from a body member and from a parameter.
struct IntegerCase {
  json member;
  std::optional<int64_t> expected;
};

std::vector<IntegerCase> integer_cases() {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  return {
      {5, 5},
      {"5", 5},
      {"+5", 5},
      {"-5", -5},
      {"007", 7},
      {kMin, kMin},
      {"-9223372036854775808", kMin},
      {kMax, kMax},
      {"9223372036854775807", kMax},
      {json::parse("9223372036854775807"), kMax},
      {5.0, std::nullopt},
      {json::parse("1e2"), std::nullopt},
      {json::parse("5.0"), std::nullopt},
      {"5.0", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"+-5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"\xd9\xa5", std::nullopt},  // ARABIC-INDIC DIGIT FIVE
      {json::parse("9223372036854775808"), std::nullopt},
      {json::parse("-9223372036854775809"), std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {json::array({5}), std::nullopt},
  };
}

TEST_F(DesktopApi, IntegerMembersAndParametersReadOnlyWholeSigned64BitIntegers) {
  for (const auto& c : integer_cases()) {
    const json body = {{"peerId", c.member}, {"body", "hi"}};
    auto v = required_int_field(body, "peerId");
    if (c.expected) {
      ASSERT_TRUE(v) << c.member;
      EXPECT_EQ(*v, *c.expected) << c.member;
      EXPECT_EQ(json::parse(read(table_, "send", body))["peerId"], *c.expected);
    } else {
      ASSERT_FALSE(v) << c.member;
      EXPECT_EQ(v.error(), "Missing or invalid peerId.");
      EXPECT_EQ(read(table_, "send", body), "Missing or invalid peerId.") << c.member;
    }
    // The same as a parameter, whose values are texts.
    if (!c.member.is_string()) continue;
    const std::string text = c.member.get<std::string>();
    const std::string peer = read(table_, "messages", json::object(), {{"peer", text}});
    const std::string after = read(table_, "messages", json::object(), {{"peer", "1"}, {"after", text}});
    if (c.expected) {
      EXPECT_EQ(json::parse(peer)["peer"], *c.expected) << text;
      EXPECT_EQ(json::parse(after)["after"], *c.expected) << text;
    } else {
      EXPECT_EQ(peer, "Missing peer ID.") << text;
      EXPECT_EQ(json::parse(after)["after"], "<absent>") << text;
    }
  }
}

// std::from_chars reads a leading "-" but no "+", and stops at the first
// other character: the strict reader must agree on every whole text.
std::optional<int64_t> from_chars_oracle(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

TEST(DecimalInteger, AgreesWithFromCharsOnRandomAndBoundaryTexts) {
  std::vector<std::string> texts = {"0",
                                    "-0",
                                    "+0",
                                    "9223372036854775807",
                                    "9223372036854775808",
                                    "-9223372036854775808",
                                    "-9223372036854775809",
                                    "00000000000000000000009",
                                    "18446744073709551616",
                                    "922337203685477580",
                                    "-922337203685477581"};
  std::mt19937_64 random(20261228);
  const std::string alphabet = "0123456789+- x";
  for (int i = 0; i < 200000; ++i) {
    std::string t;
    const size_t length = random() % 24;
    for (size_t j = 0; j < length; ++j) {
      // Mostly digits, so long texts near the range's edges are common.
      t += random() % 4 ? static_cast<char>('0' + random() % 10) : alphabet[random() % alphabet.size()];
    }
    texts.push_back(t);
    // Every value's text, and its neighbours at the edges.
    const auto v = static_cast<int64_t>(random());
    texts.push_back(std::to_string(v >> (random() % 64)));
  }
  for (const auto& t : texts) ASSERT_EQ(parse_decimal_i64(t), from_chars_oracle(t)) << t;
}

TEST_F(DesktopApi, ConversationListsNeedAnArrayOfTypedAndTargetedConversations) {
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"chats", {{"type", "dm"}, {"targetId", 7}}}}, "Missing conversations to clear."},
      {{{"chats", "dm:7"}}, "Missing conversations to clear."},
      {{{"chats", {{{"type", "dm"}, {"targetId", "7"}}}}}, "Conversation target is missing."},
      {{{"chats", {{{"type", "dm"}, {"targetId", 7.5}}}}}, "Conversation target is missing."},
      {{{"chats", {{{"targetId", 7}}}}}, "Conversation type is missing."},
      {{{"chats", {{{"type", 1}, {"targetId", 7}}}}}, "Conversation type is missing."},
      // Every element is checked, the type of each before its target.
      {{{"chats", {{{"type", "dm"}, {"targetId", 7}}, 5}}}, "Conversation type is missing."},
      {{{"chats", {{{"type", "dm"}, {"targetId", 7}}, {{"type", "group"}}}}}, "Conversation target is missing."},
      {{{"chats", json::array()}}, R"({"chats":[]})"},
      {{{"chats", {{{"type", "group"}, {"targetId", -1}}}}}, R"({"chats":[{"targetId":-1,"type":"group"}]})"},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(read(table_, "clear_chats", body), expected) << body;
}

TEST_F(DesktopApi, SignInNameIsTheFirstNameKeyPresent) {
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"identifier", "bob"}}, "bob"},
      {{{"username", "carol"}}, "carol"},
      {{{"identifier", "bob"}, {"username", "carol"}}, "bob"},
      {{{"displayName", "Ann"}, {"identifier", "bob"}}, "Ann"},
      // The first present key decides, whatever it holds.
      {{{"displayName", 5}, {"identifier", "bob"}}, ""},
      {{{"displayName", nullptr}, {"identifier", "bob"}}, ""},
      {{{"identifier", json::array()}, {"username", "carol"}}, ""},
      {{{"displayName", " Ann "}}, " Ann "},
      {json::object(), ""},
  };
  for (std::string_view action : {"identity_sign_in", "login", "identity_sign_up"}) {
    for (const auto& [body, expected] : cases) {
      EXPECT_EQ(json::parse(read(table_, action, body))["displayName"], expected) << action << " " << body;
    }
  }
}

TEST_F(DesktopApi, UnknownNamesAnswerTheUnsupportedText) {
  for (std::string name : {"Session", " session", "session ", "", "LOGIN", "desktop_api", "send\n"}) {
    auto answer = call(name, json::object());
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error(), "Unsupported local Messenger action: " + name);
  }
}

TEST(ActionTable, EveryStandardActionHasItsHandler) {
  const ActionTable& table = standard_action_table();
  ASSERT_EQ(table.rows().size(), kEmptyBody.size());
  for (const auto& [name, expected] : kEmptyBody) {
    const ActionRow* row = table.find(name);
    ASSERT_NE(row, nullptr) << name;
    EXPECT_TRUE(row->handler) << name;
  }
}

TEST_F(DesktopApi, ServiceErrorTextsPassUnchanged) {
  ActionTable table = ActionTable::standard();
  table.install("logout", [](std::shared_ptr<const ActionCall>) {
    return failing_handler("Could not clear active local identity: disk I/O error");
  });
  EXPECT_EQ(call("logout", std::nullopt, std::nullopt, &table).error(),
            "Could not clear active local identity: disk I/O error");
}

TEST(AnswerWriter, GoldenTexts) {
  // Built member by member: ascending byte order, upper case first.
  const json built = {
      {"ok", true}, {"b", {{"z", 1}, {"a", nullptr}}}, {"B", json::array({"x", 2})}, {"_", -1}, {"a", "é"}};
  EXPECT_EQ(write_answer(built), R"({"B":["x",2],"_":-1,"a":"é","b":{"a":null,"z":1},"ok":true})");
  // A peer's security record answered whole keeps the order its own writer
  // declares, which is not byte order.
  const PeerSecurity security{"bob", "808E-EDE7-C711-D68D-36BC-82D7-D3F5-BCB9-2D4E-54B3", "6668-7AAD-F862-BD77-6C8F",
                              42, false};
  const std::string record_text = peer_security_json(security);
  const std::string golden =
      R"({"peerId":42,"username":"bob","verified":false,"safetyCode":"808E-EDE7-C711-D68D-36BC-82D7-D3F5-BCB9-2D4E-54B3",)"
      R"("fingerprint":"6668-7AAD-F862-BD77-6C8F"})";
  EXPECT_EQ(record_text, golden);
  EXPECT_EQ(write_answer(nlohmann::ordered_json::parse(record_text)), golden);
  EXPECT_NE(write_answer(json::parse(record_text)), golden);
  // Invalid UTF-8, in a text or a key, comes out as U+FFFD.
  const json broken = {{"t", std::string("a\xff"
                                         "b\xc3")},
                       {std::string("k\x80"), 1}};
  EXPECT_EQ(write_answer(broken), "{\"k\xef\xbf\xbd\":1,\"t\":\"a\xef\xbf\xbd"
                                  "b\xef\xbf\xbd\"}");
  // An answer the action wrote as text already goes out as it is.
  EXPECT_EQ(write_answer(AnswerText{golden}), golden);
}

// A gate the test opens; a handler waits on it.
struct Gate {
  std::mutex mutex;
  lumerk::WaitQueue<> waiters{mutex};
  bool open = false;
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    waiters.notify_all();
  }
  lumerk::Awaitable<void> pass() {
    co_await waiters.wait([this] { return open; });
  }
};

// Counts its run, waits for the gate, then answers the run's number (or
// `error`).
lumerk::Awaitable<ActionOutcome> gated_handler(std::shared_ptr<Gate> gate, std::atomic<int>* runs,
                                               std::optional<std::string> error) {
  const int run = ++*runs;
  co_await gate->pass();
  if (error) co_return lumerk::err(std::move(*error));
  co_return AnswerValue(json{{"ok", true}, {"run", run}});
}

lumerk::Awaitable<std::vector<ApiAnswer>> join_all(std::vector<lumerk::MustJoinHandle<ApiAnswer>>* calls) {
  std::vector<ApiAnswer> answers;
  for (auto& c : *calls) answers.push_back(co_await c.join());
  co_return answers;
}

class SingleFlightTest : public DesktopApi {
 protected:
  void SetUp() override { install_gated("groups"); }

  void install_gated(std::string_view action, std::optional<std::string> error = std::nullopt) {
    table_.install(action,
                   [this, error](std::shared_ptr<const ActionCall>) { return gated_handler(gate_, &runs_, error); });
  }

  lumerk::MustJoinHandle<ApiAnswer> start(std::string action) {
    return lumerk::spawn_on(
        runtime_.executor(), "call",
        dispatch_action(table_, flights_, state_, NetworkService{}, std::move(action), std::nullopt, std::nullopt));
  }

  // Waits (generously) until `done` holds.
  void wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(done());
  }

  std::vector<ApiAnswer> join(std::vector<lumerk::MustJoinHandle<ApiAnswer>>& calls) {
    return runtime_.block_on(join_all(&calls));
  }

  ActionTable table_ = ActionTable::standard();
  std::atomic<int> runs_{0};
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST_F(SingleFlightTest, ConcurrentCallsShareOneRunAndLaterCallsRunAgain) {
  std::vector<lumerk::MustJoinHandle<ApiAnswer>> calls;
  for (int i = 0; i < 10; ++i) calls.push_back(start("groups"));
  wait_until([&] { return flights_.calls_in_flight() == 10 && runs_ == 1; });
  gate_->release();
  auto answers = join(calls);
  for (const auto& a : answers) {
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(*a, R"({"ok":true,"run":1})");
  }
  EXPECT_EQ(flights_.calls_in_flight(), 0u);
  // Nothing outlives the computation: the next call runs again.
  auto later = call("groups", std::nullopt, std::nullopt, &table_);
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, R"({"ok":true,"run":2})");
}

TEST_F(SingleFlightTest, ASignInBetweenTwoCallsGivesTwoRuns) {
  std::vector<lumerk::MustJoinHandle<ApiAnswer>> calls;
  calls.push_back(start("groups"));
  wait_until([&] { return runs_ == 1; });
  SecureContext context;
  context.user_id = 7;
  context.username = "Vera";
  state_->context.set(context);
  calls.push_back(start("groups"));
  wait_until([&] { return runs_ == 2; });
  // A third call of the signed-in user shares the second run.
  calls.push_back(start("groups"));
  wait_until([&] { return flights_.calls_in_flight() == 3; });
  gate_->release();
  auto answers = join(calls);
  for (const auto& a : answers) ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*answers[0], R"({"ok":true,"run":1})");
  EXPECT_EQ(*answers[1], R"({"ok":true,"run":2})");
  EXPECT_EQ(*answers[2], R"({"ok":true,"run":2})");
}

TEST_F(SingleFlightTest, OnlyTheListsAndTheSessionShareAndEachActionItsOwn) {
  for (const ActionRow& row : table_.rows()) {
    const bool shared = row.name == "session" || row.name == "roster" || row.name == "groups" ||
                        row.name == "contact_requests" || row.name == "blocked_users";
    EXPECT_EQ(row.single_flight, shared) << row.name;
  }
  // An error is shared the same way, and `roster` does not join `groups`.
  install_gated("roster", "Could not read local contacts: locked");
  std::vector<lumerk::MustJoinHandle<ApiAnswer>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(start("roster"));
  calls.push_back(start("groups"));
  wait_until([&] { return flights_.calls_in_flight() == 4 && runs_ == 2; });
  gate_->release();
  auto answers = join(calls);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(answers[i].error(), "Could not read local contacts: locked");
  EXPECT_TRUE(answers[3]);
}

}  // namespace
}  // namespace messenger
