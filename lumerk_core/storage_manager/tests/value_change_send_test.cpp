// The send of one value-change notification over a scripted path: what
// refuses it before anything is resolved or sent (with its failure line),
// the destination and statement it builds for a node or a private route,
// and the network outcomes that are no failure.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/rpc_processor/tests/send_path_fixture.h"
#include "lumerk_core/storage_manager/value_change_send.h"
#include "lumerk_tools/runtime.h"

namespace lumerk::value_change_send_test {
namespace {

using lumerk::testing::private_route_of;
using lumerk::testing::route_id_of;
using lumerk::testing::SendPathTable;

template <class T>
T typed(uint8_t fill) {
  return T(kCryptoKindLMK0, typename T::bare_type(std::vector<uint8_t>(32, fill)));
}

ValueSubkeyRangeSet ranges(uint32_t n) {
  ValueSubkeyRangeSet s;
  for (uint32_t i = 0; i < n; ++i) s.insert(2 * i, 2 * i);
  return s;
}

std::shared_ptr<const SignedValueData> a_value() {
  auto blob = EncryptedValueData::create(1, std::vector<uint8_t>(8, 0x5a), typed<PublicKey>(0x11), std::nullopt);
  return std::make_shared<const SignedValueData>(
      SignedValueData{std::move(*blob), Signature(kCryptoKindLMK0, BareSignature(std::vector<uint8_t>(64, 0x22)))});
}

// A private route with no hop left: the send does not look inside it.
SharedPrivateRoute a_route() { return private_route_of(0x62, PrivateRouteHops{PrivateRouteHops::Empty{}}); }

ValueChangedInfo info_for(Target target) {
  return ValueChangedInfo{std::move(target), typed<OpaqueRecordKey>(0x41), ValueSubkeyRangeSet::single(3), 4, 77,
                          a_value()};
}

// The path as a test scripts it, with what each step was asked.
struct ScriptedPath {
  bool online = true;
  std::function<RPCResult<std::optional<NodeRef>>()> resolved = [] { return RPCResult<std::optional<NodeRef>>{}; };
  SharedPrivateRoute route;
  RPCNetworkResult<> statement_result = NetworkResult<void>::ok();

  std::vector<NodeId> resolve_asked;
  std::vector<SafetySelection> resolve_selections;
  std::vector<RouteId> route_asked;
  std::vector<Destination> sent_to;
  std::vector<ValueChangedFields> sent;

  ValueChangeSendPath path() {
    ValueChangeSendPath p;
    p.is_online = [this] { return online; };
    p.resolve_node = [this](NodeId id, SafetySelection selection) -> Awaitable<RPCResult<std::optional<NodeRef>>> {
      resolve_asked.push_back(id);
      resolve_selections.push_back(selection);
      co_return resolved();
    };
    p.remote_private_route = [this](const RouteId& id) {
      route_asked.push_back(id);
      return route;
    };
    p.send_statement = [this](Destination dest, RPCOperationValueChanged op) -> Awaitable<RPCNetworkResult<>> {
      sent_to.push_back(dest);
      sent.push_back(op.fields());
      co_return statement_result;
    };
    return p;
  }
};

class ValueChangeSendTest : public ::testing::Test {
 protected:
  void send(ScriptedPath& scripted, ValueChangedInfo info) {
    rt_.block_on(send_value_change_over(scripted.path(), "test", std::move(info)));
  }
  std::vector<std::string> lines(log::Level level) const {
    std::vector<std::string> out;
    for (const log::Record& r : capture_.sink().matching(level, "stor")) out.push_back(r.message);
    return out;
  }
  std::vector<std::string> failures() const {
    std::vector<std::string> out;
    for (const std::string& line : lines(log::Level::Debug))
      if (line.starts_with("Failed to send value change: ")) out.push_back(line);
    return out;
  }

  mutable log::ScopedCapture capture_;
  Runtime rt_{1, 1};
  SendPathTable table_;
};

// Each refusal comes before the statement: its failure line is the only
// thing logged, and nothing is sent.
TEST_F(ValueChangeSendTest, RefusalsBeforeTheStatement) {
  struct Case {
    const char* name;
    std::function<void(ScriptedPath&)> arrange;
    std::function<ValueChangedInfo()> info;
    std::string line;
    bool resolves;
  };
  const Target node{typed<NodeId>(0x61)};
  const Target route{route_id_of(0x62)};
  const std::vector<Case> cases = {
      {"offline", [](ScriptedPath& p) { p.online = false; }, [&] { return info_for(node); },
       "TryAgain: network is not available", false},
      {"node not found", [](ScriptedPath&) {}, [&] { return info_for(node); },
       "No connection: could not resolve node id", true},
      {"own node id",
       [](ScriptedPath& p) {
         p.resolved = [] {
           return RPCResult<std::optional<NodeRef>>(
               err(RPCError::internal("can't look up own node id in routing table")));
         };
       },
       [&] { return info_for(node); }, "Internal: can't look up own node id in routing table", true},
      {"route unknown or gone", [](ScriptedPath&) {}, [&] { return info_for(route); },
       "No connection: could not get remote private route", false},
      {"value without subkeys", [](ScriptedPath& p) { p.route = a_route(); },
       [&] {
         ValueChangedInfo i = info_for(route);
         i.subkeys = ValueSubkeyRangeSet();
         return i;
       },
       "Internal: ValueChanged with a value must have subkeys", false},
      {"513 ranges", [](ScriptedPath& p) { p.route = a_route(); },
       [&] {
         ValueChangedInfo i = info_for(route);
         i.subkeys = ranges(513);
         i.value = nullptr;
         return i;
       },
       "Internal: ValueChanged subkey ranges length too long", false},
      {"statement refused",
       [](ScriptedPath& p) {
         p.route = a_route();
         p.statement_result = err(RPCError::try_again("not started up: Not started"));
       },
       [&] { return info_for(route); }, "TryAgain: not started up: Not started", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->clear();
    ScriptedPath scripted;
    c.arrange(scripted);
    send(scripted, c.info());
    EXPECT_EQ(failures(), std::vector<std::string>{"Failed to send value change: " + c.line});
    EXPECT_EQ(lines(log::Level::Debug).size(), 1u);
    EXPECT_EQ(scripted.resolve_asked.size(), c.resolves ? 1u : 0u);
    if (std::string_view(c.name) != "statement refused") EXPECT_TRUE(scripted.sent.empty());
  }
}

// A found node gets a direct statement without safety route, ordered
// delivery preferred, carrying every field of the notification; 512
// ranges still go.
TEST_F(ValueChangeSendTest, NodeTargetGoesDirectWithTheNotificationsFields) {
  const NodeRef watcher = table_.node(0x40);
  ScriptedPath scripted;
  scripted.resolved = [&] { return RPCResult<std::optional<NodeRef>>(std::optional<NodeRef>(watcher)); };
  ValueChangedInfo info = info_for(Target{watcher.best_node_id()});
  info.subkeys = ranges(512);
  info.value = nullptr;
  send(scripted, info);

  EXPECT_TRUE(failures().empty());
  ASSERT_EQ(scripted.resolve_asked, std::vector<NodeId>{watcher.best_node_id()});
  EXPECT_EQ(scripted.resolve_selections[0], SafetySelection::unsafe(Sequencing::PreferOrdered));
  ASSERT_EQ(scripted.sent.size(), 1u);
  const Destination::Direct* direct = scripted.sent_to[0].as_direct();
  ASSERT_NE(direct, nullptr);
  EXPECT_EQ(direct->safety_selection, SafetySelection::unsafe(Sequencing::PreferOrdered));
  EXPECT_EQ(direct->node.sequencing(), Sequencing::PreferOrdered);
  EXPECT_EQ(direct->node.node_ref().best_node_id(), watcher.best_node_id());
  EXPECT_EQ(scripted.sent[0],
            (ValueChangedFields{info.record_key, info.subkeys, info.count, info.watch_id, std::nullopt}));
}

TEST_F(ValueChangeSendTest, RouteTargetGoesIntoItsPrivateRoute) {
  ScriptedPath scripted;
  scripted.route = a_route();
  const ValueChangedInfo info = info_for(Target{route_id_of(0x62)});
  send(scripted, info);

  EXPECT_TRUE(failures().empty());
  EXPECT_EQ(scripted.route_asked, std::vector<RouteId>{route_id_of(0x62)});
  ASSERT_EQ(scripted.sent.size(), 1u);
  const Destination::PrivateRoute* routed = scripted.sent_to[0].as_private_route();
  ASSERT_NE(routed, nullptr);
  EXPECT_EQ(routed->private_route, scripted.route);
  EXPECT_EQ(routed->safety_selection, SafetySelection::unsafe(Sequencing::PreferOrdered));
  EXPECT_EQ(scripted.sent[0], (ValueChangedFields{info.record_key, info.subkeys, 4, 77, *info.value}));
}

// An outcome other than a value is no failure: one debug line with the
// outcome, where the send was and what it sent.
TEST_F(ValueChangeSendTest, NetworkOutcomesAreNoFailure) {
  struct Case {
    const char* name;
    NetworkResult<void> outcome;
    std::string head;
  };
  const Case cases[] = {
      {"timeout", NetworkResult<void>::timeout(), "Timeout at "},
      {"service unavailable", NetworkResult<void>::service_unavailable("busy"), "ServiceUnavailable(busy) at "},
      {"invalid message", NetworkResult<void>::invalid_message("bad"), "Invalid message(bad) at "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->clear();
    ScriptedPath scripted;
    scripted.route = a_route();
    scripted.statement_result = c.outcome;
    send(scripted, info_for(Target{route_id_of(0x62)}));
    const std::vector<std::string> logged = lines(log::Level::Debug);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].starts_with(c.head)) << logged[0];
    EXPECT_NE(logged[0].find(" in send_value_change: dest="), std::string::npos) << logged[0];
    EXPECT_NE(logged[0].find(" vc=ValueChangedInfo"), std::string::npos) << logged[0];
    EXPECT_TRUE(failures().empty());
  }
}

}  // namespace
}  // namespace lumerk::value_change_send_test
