// One whole network core run by lumerk-test-node: started from its
// configuration with the core's own components on the machine's network,
// attached at once, and driven by line commands (test_node_command.h),
// each answered with one JSON object.
//
// Every reply has "command" (the command's name) and "ok"; a command that
// could not be carried out has "ok": false and "error". What each command
// adds is written beside its handler in test_node.cpp (test_node_dht.cpp
// for the commands on DHT records).
#pragma once

#include <nlohmann/json.hpp>

#include <deque>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lumerk_core/lumerk_api/lumerk_api.h"
#include "lumerk_core/lumerk_api/routing_context.h"
#include "lumerk_core/lumerk_config/config.h"
#include "lumerk_core/network_manager/network/discovery/dial_info_confirmation.h"
#include "lumerk_core/routing_table/routing_domains/readiness.h"
#include "lumerk_core/test_node/refusal_log.h"
#include "lumerk_core/test_node/test_node_command.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"

namespace lumerk::test_node {

// The app messages the core handed to the application, the most recent
// kMaxMessages of them.
class DeliveredAppMessages {
 public:
  static constexpr std::size_t kMaxMessages = 1000;
  void add(std::vector<uint8_t> message);
  std::vector<std::vector<uint8_t>> messages() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::vector<uint8_t>> messages_;  // under mutex_
};

// The app-message and dead-route updates the core gave the application
// since they were last taken, at most kMaxUpdates of them (older ones are
// dropped and counted), as the JSON objects "updates" answers.
class UpdateLog {
 public:
  static constexpr std::size_t kMaxUpdates = 10'000;
  void add(nlohmann::json update);
  // The updates in order and how many were dropped since the last take.
  std::pair<std::vector<nlohmann::json>, uint64_t> take();

 private:
  std::mutex mutex_;
  std::deque<nlohmann::json> updates_;  // under mutex_
  uint64_t dropped_ = 0;                // under mutex_
};

class TestNode {
 public:
  // Starts the core and asks it to attach; the error says what failed.
  static Awaitable<Result<std::unique_ptr<TestNode>, std::string>> start(LumerkConfig config,
                                                                         std::shared_ptr<const RefusalLog> refusals);
  ~TestNode();
  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;

  // The reply to one command. `quit` only answers; the caller shuts down.
  Awaitable<nlohmann::json> execute(const Command& command);

  // Shuts the core down (once).
  Awaitable<void> shutdown();

 private:
  TestNode(LumerkAPI api, std::shared_ptr<DeliveredAppMessages> delivered, std::shared_ptr<UpdateLog> updates,
           std::shared_ptr<const RefusalLog> refusals)
      : api_(std::move(api)),
        delivered_(std::move(delivered)),
        updates_(std::move(updates)),
        refusals_(std::move(refusals)) {}

  struct Core;
  Result<Core, std::string> core() const;

  nlohmann::json info(const Core& core) const;
  nlohmann::json table(const Core& core) const;
  nlohmann::json attachment(const Core& core) const;
  nlohmann::json readiness(const Core& core) const;
  Awaitable<nlohmann::json> status(const Core& core, const StatusCommand& command) const;
  Awaitable<nlohmann::json> validate(const Core& core, const ValidateCommand& command) const;
  Awaitable<nlohmann::json> app_message(const Core& core, const AppMessageCommand& command) const;
  nlohmann::json app_messages() const;
  Awaitable<nlohmann::json> new_private_route() const;
  nlohmann::json import_private_route(const ImportPrivateRouteCommand& command) const;
  nlohmann::json release_private_route(const ReleasePrivateRouteCommand& command) const;
  Awaitable<nlohmann::json> route_message(const RouteMessageCommand& command) const;
  nlohmann::json updates() const;
  nlohmann::json refusals() const;

  // The commands on DHT records (test_node_dht.cpp).
  Awaitable<nlohmann::json> dht(const Command& command);
  Awaitable<nlohmann::json> dht_create(RoutingContext context, const DhtCreateCommand& command);
  Awaitable<nlohmann::json> dht_open(RoutingContext context, const DhtOpenCommand& command);
  Awaitable<nlohmann::json> dht_set(RoutingContext context, const DhtSetCommand& command) const;
  Awaitable<nlohmann::json> dht_get(RoutingContext context, const DhtGetCommand& command) const;
  Awaitable<nlohmann::json> dht_flush(RoutingContext context, const DhtFlushCommand& command) const;
  Awaitable<nlohmann::json> dht_close(RoutingContext context, const DhtCloseCommand& command);
  // The subkey's refusal when the record is open here and has no such
  // subkey.
  std::optional<std::string> subkey_outside(const RecordKey& key, uint32_t subkey) const;
  void remember_open(const DHTRecordDescriptor& descriptor);

  LumerkAPI api_;
  std::shared_ptr<DeliveredAppMessages> delivered_;
  std::shared_ptr<UpdateLog> updates_;
  std::shared_ptr<const RefusalLog> refusals_;
  bool shut_down_ = false;
  // The highest subkey of each record opened or created here and not
  // closed, by its key's text without the encryption key. Commands run one
  // at a time.
  std::map<std::string, uint32_t> open_records_;
};

// The "readiness" reply: the public internet's "outbound" and "inbound"
// stages, whether a peer info is "published", and, while the inbound stage
// is NeedsDialInfoConfirmation, the confirmation's "nodes_counted" and
// "nodes_needed" (null at any other stage).
nlohmann::json readiness_reply(PublicInternetReadinessStage outbound, PublicInternetInboundStage inbound,
                               bool published, const DialInfoConfirmer::NodeCount& nodes);

// The text of a reply: one line of JSON, bytes that are not UTF-8 replaced.
std::string reply_line(const nlohmann::json& reply);

// The reply to a line that is not a command.
nlohmann::json refused_line(const std::string& error);

}  // namespace lumerk::test_node
