// The ValueChanged handler on whole cores of the DHT scenario: which node a
// statement is from, by the way it came, what is handed to the storage side
// (a recording double), the refusals, and a statement sent over the wire
// reaching the handler through the processor's dispatch.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/value_changed_recording.h"
#include "lumerk_core/rpc_processor/dht_questions/rpc_dht_frame.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/sleep.h"

namespace lumerk::sim::value_changed_test {
namespace {

using namespace testing;

// What the storage side was handed.
using Handed = HandedValueChange;

struct Recording {
  std::vector<Handed> handed;
  // What the double answers.
  APIResult<NetworkResult<void>> outcome = NetworkResult<void>::ok();
};

Awaitable<APIResult<NetworkResult<void>>> record_handoff(std::shared_ptr<Recording> recording, Handed handed) {
  recording->handed.push_back(std::move(handed));
  co_return recording->outcome;
}

DhtOperationHandlers::ValueChangedHandoff recording_handoff(std::shared_ptr<Recording> recording) {
  return [recording](OpaqueRecordKey key, ValueSubkeyRangeSet subkeys, uint32_t count, uint64_t watch_id,
                     std::optional<SignedValueData> value, NodeId from) {
    return record_handoff(
        recording, Handed{std::move(key), std::move(subkeys), count, watch_id, std::move(value), std::move(from)});
  };
}

class ValueChangedOnSim : public DhtScenarioSuite<ValueChangedOnSim> {
 public:
  static DhtScenarioOptions scenario_options() {
    DhtScenarioOptions options;
    options.cores = 2;
    return options;
  }

 protected:
  SimCore& watched() { return s().core(0); }
  SimCore& watcher() { return s().core(1); }

  RPCMessage received(RPCStatementDetail detail, HeaderKind kind) {
    return received_statement(s().cores(), watcher(), watched(), std::move(detail),
                              flow_from(listener_dial_info(s().cores(), watched(), ProtocolType::UDP)), kind);
  }
  std::string handle(const std::shared_ptr<Recording>& recording, RPCMessage msg) {
    DhtOperationHandlers handlers(watcher().context().downgrade(), {}, recording_handoff(recording));
    return outcome(s().cores().run(handlers.process_value_changed(std::move(msg))));
  }
};

TEST_F(ValueChangedOnSim, HandsTheChangeOnWithTheNodeItIsFrom) {
  const DhtTestRecord record = s().make_record(watched(), 4);
  const SignedValueData value = s().make_value(watched(), record, 2, 6, {'c'});
  // The remote safety route key of a private-routed message made by the
  // fixture: 32 bytes, so it is its own node id.
  const NodeId route_node(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>(32, 9)));
  struct Row {
    const char* name;
    HeaderKind kind;
    bool with_value;
    std::string outcome;
    // The inbound node id, when handed on.
    std::optional<NodeId> from;
  };
  const Row rows[] = {
      {"direct: the envelope's sender", HeaderKind::Direct, true, "Value", watched().node_id()},
      {"over this node's private route: the safety route's node", HeaderKind::PrivateRouted, true, "Value", route_node},
      {"over a safety route only", HeaderKind::SafetyRouted, true,
       "InvalidMessage(not processing value change over only a safety route)", std::nullopt},
      {"without a value", HeaderKind::Direct, false, "Value", watched().node_id()},
  };
  log::ScopedCapture logs;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto recording = std::make_shared<Recording>();
    const std::optional<SignedValueData> carried = row.with_value ? std::optional(value) : std::nullopt;
    ValueSubkeyRangeSet subkeys = range(2, 3);
    RPCStatementDetail detail{*set_value_changed(record.key, subkeys, 4, 91, carried)};
    logs->clear();
    EXPECT_EQ(handle(recording, received(std::move(detail), row.kind)), row.outcome);
    if (!row.from) {
      EXPECT_TRUE(recording->handed.empty());
      continue;
    }
    ASSERT_EQ(recording->handed.size(), 1u);
    const Handed& handed = recording->handed[0];
    EXPECT_EQ(handed.key, record.key);
    EXPECT_EQ(handed.subkeys, subkeys);
    EXPECT_EQ(handed.count, 4u);
    EXPECT_EQ(handed.watch_id, 91u);
    EXPECT_EQ(handed.value, carried);
    EXPECT_EQ(handed.from, *row.from);
    // Without a value nothing stands between the count and the sender.
    const std::string line = "IN <== ValueChanged(id=91 " + record.key.to_string() + " #" + subkeys.debug_text() +
                             "+4" + (row.with_value ? " " : ") from " + row.from->to_string());
    const auto lines = logs->matching(log::Level::Debug, "dht");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const log::Record& r) {
      return r.message.starts_with(line);
    })) << line;
  }
}

TEST_F(ValueChangedOnSim, RefusalsAndTheStorageSidesOutcome) {
  const DhtTestRecord record = s().make_record(watched(), 2);
  auto statement = [&] {
    return received(RPCStatementDetail{*set_value_changed(record.key, range(0, 0), 1, 5, std::nullopt)},
                    HeaderKind::Direct);
  };
  {
    SCOPED_TRACE("another statement");
    auto recording = std::make_shared<Recording>();
    EXPECT_EQ(handle(recording, received(RPCStatementDetail{*set_app_message({'x'})}, HeaderKind::Direct)),
              "InvalidMessage(not a value changed statement)");
    RPCMessage question = statement();
    question.operation = RPCOperation::new_question(
        RPCQuestion(RespondTo::sender(),
                    RPCQuestionDetail{*RPCOperationWatchValueQ::create(record.key, range(0, 0), 0, 1, std::nullopt)}),
        SenderPeerInfo{});
    EXPECT_EQ(handle(recording, std::move(question)), "InvalidMessage(not a statement)");
    EXPECT_TRUE(recording->handed.empty());
  }
  struct Row {
    const char* name;
    APIResult<NetworkResult<void>> storage;
    std::string outcome;
  };
  const Row rows[] = {
      {"a bad value", NetworkResult<void>::invalid_message("invalid signed value data signature"),
       "InvalidMessage(invalid signed value data signature)"},
      {"an error of the storage side", err(LumerkAPIError::internal("broken")),
       "[RPCError: Internal(Internal: broken)]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto recording = std::make_shared<Recording>();
    recording->outcome = row.storage;
    EXPECT_EQ(handle(recording, statement()), row.outcome);
    EXPECT_EQ(recording->handed.size(), 1u);
  }
  {
    SCOPED_TRACE("the storage manager ignores a statement about a record that is not open");
    DhtOperationHandlers handlers(watcher().context().downgrade());
    EXPECT_EQ(outcome(s().cores().run(handlers.process_value_changed(statement()))), "Value");
  }
}

TEST_F(ValueChangedOnSim, AStatementOverTheWireReachesTheHandler) {
  const DhtTestRecord record = s().make_record(watched(), 2);
  log::ScopedCapture logs;
  const auto sent = s().cores().run([&]() -> Awaitable<RPCNetworkResult<>> {
    RPCStatementDetail detail{*set_value_changed(record.key, range(1, 1), 2, 33, std::nullopt)};
    auto sending = watched().rpc()->statement(to(watched(), watcher()), RPCStatement(std::move(detail)), std::nullopt);
    RPCNetworkResult<> result = co_await std::move(sending);
    co_await lumerk::sleep(500);
    co_return result;
  }());
  ASSERT_EQ(outcome(sent), "Value");
  const std::string line = "IN <== ValueChanged(id=33 " + record.key.to_string() + " #" + range(1, 1).debug_text() +
                           "+2) from " + watched().node_id().to_string();
  const auto lines = logs->matching(log::Level::Debug, "dht");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const log::Record& r) {
    return r.message.starts_with(line);
  })) << line;
}

}  // namespace
}  // namespace lumerk::sim::value_changed_test
