// The network manager object: construction, registry entries, start-up,
// the ordered shut-down, a second start on the same object, the accessors
// of the started parts, the flow bookkeeping, the tick and the client
// allowlist. The parts are the real ones (connection manager, receipt
// manager, relay workers, envelope paths) over a recording platform
// network; their order shows in their own log lines and state. The
// neighbours are the stand-ins; the event bus, the crypto component and
// the runtime are real.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/network_manager/network_manager.h"
#include "lumerk_core/network_manager/network/tests/routing_domains_double.h"
#include "lumerk_core/network_manager/tests/stand_in_neighbours.h"
#include "lumerk_core/network_manager/tests/test_parts.h"
#include "lumerk_core/net_base/peers/peer_info.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/stop_race.h"
#include "lumerk_tools/testing/manual_clock.h"

namespace lumerk::network_manager_test {
namespace {

using testing::Journal;
using testing::PartsScript;

struct Marker {
  int id = 0;
};

constexpr uint32_t kWorkers = 3;

struct Node {
  explicit Node(std::optional<std::string> password = std::nullopt, NetworkManagerSettings settings = {kWorkers, 64},
                ResolverConfig resolver = {}) {
    registry->register_component<NodePunishmentMarks>(routing);
    registry->register_component<PlatformRoutingTable>(routing);
    registry->register_component<PlatformRoutingDomains>(platform_domains);
    rt.block_on([this]() -> Awaitable<void> {
      EXPECT_TRUE(bus.startup().has_value());
      co_return;
    }());
    auto callback = std::make_shared<const UpdateCallbackFn>([this](LumerkUpdate u) {
      std::lock_guard lock(updates_mutex);
      updates.push_back(std::get<LumerkStateNetwork>(std::move(u.payload)));
    });
    NetworkManagerEnvironment env{registry, bus, neighbours(), callback, "test", std::move(resolver)};
    env.make_network = nets.maker();
    nm = rt.block_on(NetworkManager::create(std::move(env), std::make_shared<NetworkManagerStartupContext>(),
                                            std::move(password), settings));
    registry->register_component(nm);
    bus.subscribe<Marker>([this](std::shared_ptr<const Marker> m) { return on_marker(m->id); });
  }
  ~Node() {
    rt.block_on(bus.shutdown());
    registry->release_all();
  }

  Awaitable<void> on_marker(int id) {
    std::lock_guard lock(marker_mutex);
    if (auto it = marker_waiters.find(id); it != marker_waiters.end()) it->second.set_value();
    co_return;
  }

  // Posts the event, then waits until the bus has handled it: the bus
  // delivers in order and finishes every handler of one event first.
  template <class E>
  void post_and_settle(E event) {
    std::future<void> done;
    const int id = ++next_marker;
    {
      std::lock_guard lock(marker_mutex);
      done = marker_waiters[id].get_future();
    }
    ASSERT_TRUE(bus.post(std::move(event)).has_value());
    ASSERT_TRUE(bus.post(Marker{id}).has_value());
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }

  NetworkNeighbours neighbours() const { return {routing->table, std::make_shared<testing::StandInRpc>(), bootstrap}; }

  Result<PlatformStartup, LumerkAPIError> start() { return rt.block_on(nm->startup()); }
  void stop() { rt.block_on(nm->shutdown()); }

  Runtime rt{2};
  ComponentDirectoryHandle registry = std::make_shared<ComponentDirectory>();
  EventBus bus;
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<PartsScript> script = std::make_shared<PartsScript>();
  std::shared_ptr<Crypto> crypto = Crypto::create_registered(registry);
  std::shared_ptr<testing::StandInRoutingTable> routing =
      std::make_shared<testing::StandInRoutingTable>(crypto, (*crypto->get(kCryptoKindLMK0))->generate_keypair());
  std::shared_ptr<testing::RecordingRoutingDomains> platform_domains =
      std::make_shared<testing::RecordingRoutingDomains>();
  testing::TestNetMaker nets{journal, script, nullptr};
  std::shared_ptr<testing::StandInBootstrap> bootstrap = std::make_shared<testing::StandInBootstrap>();
  std::shared_ptr<NetworkManager> nm;

  std::mutex updates_mutex;
  std::vector<LumerkStateNetwork> updates;
  std::mutex marker_mutex;
  std::map<int, std::promise<void>> marker_waiters;
  int next_marker = 0;
};

std::vector<std::string> messages(const std::vector<log::Record>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.message);
  return out;
}

// The debug lines of the manager and its parts ("net": the manager and the
// connection manager; "receipt"; "test_net": the platform network), in
// order, each as "target: message".
std::vector<std::string> part_lines(log::ScopedCapture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture->records())
    if (r.level == log::Level::Debug && (r.target == "net" || r.target == "receipt" || r.target == "test_net"))
      out.push_back(r.target + ": " + r.message);
  return out;
}

std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

Flow flow_of(ProtocolType p, const char* remote) {
  return Flow{PeerAddress{p, *SocketAddress::parse(remote)}, SocketAddress::parse("0.0.0.0:5150")};
}

TEST(NetworkManager, SettingsFromInternalConfiguration) {
  struct Case {
    uint32_t configured;
    uint32_t processors;
    uint32_t workers;
  };
  const Case cases[] = {{0, 8, 128}, {0, 0, 16}, {0, 1, 16}, {5, 8, 5}};
  for (const auto& c : cases) {
    LumerkConfigInternalRPC rpc;
    rpc.concurrency = c.configured;
    const auto s = NetworkManagerSettings::from_internal(rpc, c.processors);
    EXPECT_EQ(s.concurrency, c.workers) << c.configured << "/" << c.processors;
    EXPECT_EQ(s.queue_size, 1024u);
  }
}

TEST(NetworkManager, ConstructionAndRegistryEntries) {
  Node n(std::string("shared secret"));
  EXPECT_EQ(n.nm->name(), "NetworkManager");
  const auto facilities = n.nm->log_facilities();
  ASSERT_EQ(facilities.size(), 5u);
  EXPECT_EQ(facilities[0].name, "net");
  EXPECT_EQ(facilities[0].tags, std::vector<std::string>{"#common"});
  EXPECT_EQ(facilities[3].name, "network_result");
  EXPECT_EQ(facilities[4].tags, std::vector<std::string>{"#verbose"});
  ASSERT_TRUE(n.nm->network_key().has_value());
  EXPECT_EQ(n.nm->concurrency(), kWorkers);
  EXPECT_EQ(n.nm->queue_size(), 64u);
  EXPECT_FALSE(n.nm->opt_net());
  // Nothing is started by construction.
  EXPECT_TRUE(n.journal->calls().empty());

  // Two nodes with the same password hold the same key.
  Node other(std::string("shared secret"));
  EXPECT_EQ(*n.nm->network_key(), *other.nm->network_key());
  Node open;
  EXPECT_FALSE(open.nm->network_key().has_value());
}

TEST(NetworkManager, DebugFormListsItsFieldsAndNeverTheKey) {
  Node n(std::string("do not print me"));
  const std::string text = n.nm->debug_text();
  const std::vector<std::string> fields = {
      "inner: ",           "address_filter: ", "online_detector: ", "network_key: ",
      "startup_context: ", "concurrency: ",    "queue_size: "};
  std::size_t at = 0;
  for (const auto& f : fields) {
    const auto found = text.find(f, at);
    ASSERT_NE(found, std::string::npos) << f << " in " << text;
    at = found;
  }
  EXPECT_EQ(text.find(n.nm->network_key()->secret_text().substr(5)), std::string::npos);
  EXPECT_EQ(text.find("stats"), std::string::npos);
}

// The shut-down's lines from its tasks' stop on, after the lock was taken.
std::vector<std::string> shutdown_lines_after_the_lock() {
  return {"net: stopping network manager tasks",
          "net: stopping receipt manager tasks",
          "receipt: waiting for timeout task to stop",
          "test_net: net.cancel_tasks",
          "net: stopping rolling transfers task",
          "net: stopping address filter task",
          "net: Stopping 3 relay workers",
          "net: shutting down network components",
          "test_net: net.shutdown",
          "receipt: starting receipt manager shutdown",
          "receipt: finished receipt manager shutdown",
          "net: starting connection manager shutdown",
          "net: stopping reconnection processor task",
          "net: stopping async processor task",
          "net: waiting for async processor to stop",
          "net: waiting for connection handlers to complete",
          "net: finished connection manager shutdown",
          "net: resetting network manager state",
          "net: finished network manager shutdown"};
}

TEST(NetworkManager, StartShutDownAndStartAgainInOrder) {
  Node n;
  log::ScopedCapture capture;
  ASSERT_EQ(n.start(), PlatformStartup::Started);
  // The parts are made, then the relay workers, the connection manager and
  // the receipt manager start before the platform network binds.
  EXPECT_EQ(part_lines(capture),
            (std::vector<std::string>{"test_net: net.new", "net: Starting 3 relay workers",
                                      "net: startup connection manager", "receipt: startup receipt manager",
                                      "test_net: net.startup", "net: NetworkManager startup success"}));
  EXPECT_TRUE(n.nm->opt_net());
  EXPECT_EQ(n.nm->net(), n.nets.last_net);
  const std::shared_ptr<ConnectionManager> first_connections = n.nm->connection_manager();
  EXPECT_EQ(n.nm->opt_connection_manager(), first_connections);
  EXPECT_TRUE(first_connections->startup_lock().enter().has_value());
  EXPECT_EQ(n.nm->receipt_manager().record_count(), 0u);
  EXPECT_EQ(n.nm->relay_worker_count(), kWorkers);
  EXPECT_TRUE(n.nm->has_address_check());
  EXPECT_NE(n.nm->receiver(), nullptr);

  // A second start-up of a started manager changes nothing.
  n.journal->clear();
  ASSERT_EQ(n.start(), PlatformStartup::Started);
  EXPECT_TRUE(n.journal->calls().empty());
  EXPECT_EQ(n.nm->connection_manager(), first_connections);

  capture->clear();
  const auto first_net = n.nets.last_net;
  n.stop();
  // Periodic work first, then the relay workers, the platform network, the
  // receipt manager and last the connection manager.
  std::vector<std::string> expected{"net: starting network manager shutdown"};
  for (std::string& line : shutdown_lines_after_the_lock()) expected.push_back(std::move(line));
  EXPECT_EQ(part_lines(capture), expected);
  EXPECT_FALSE(n.nm->opt_net());
  EXPECT_EQ(n.nm->opt_connection_manager(), nullptr);
  EXPECT_FALSE(first_connections->startup_lock().enter().has_value());
  EXPECT_EQ(n.nm->receiver(), nullptr);
  EXPECT_EQ(n.nm->relay_worker_count(), 0u);
  EXPECT_FALSE(n.nm->has_address_check());
  EXPECT_FALSE(first_net->is_started());
  // The stop took the public internet offline until the next success.
  EXPECT_TRUE(n.nm->online_detector().is_offline(RoutingDomain::PublicInternet));
  EXPECT_FALSE(n.nm->online_detector().domain_state(RoutingDomain::LocalNetwork).has_value());

  // The same object starts again with fresh parts.
  capture->clear();
  ASSERT_EQ(n.start(), PlatformStartup::Started);
  EXPECT_TRUE(n.nm->opt_net());
  EXPECT_NE(n.nm->net(), first_net);
  EXPECT_NE(n.nm->connection_manager(), first_connections);
  EXPECT_EQ(n.nm->relay_worker_count(), kWorkers);
  n.stop();
  EXPECT_EQ(n.nm->relay_worker_count(), 0u);
  EXPECT_EQ(count_of(part_lines(capture), "net: finished connection manager shutdown"), 1u);
}

// What the manager's start-up lock said of operations that outlived its
// stop by more than a moment: where they entered, how long they stayed.
std::string named_by_the_lock(log::ScopedCapture& capture) {
  std::string out;
  for (const auto& r : capture->matching(log::Level::Warn, "net"))
    if (r.field("entered_at")) out += "\n  " + r.message;
  return out.empty() ? "nothing" : out;
}

// The manager's stop, in seconds (at most a minute is waited for).
double timed_stop(Node& n) {
  const auto began = std::chrono::steady_clock::now();
  auto stopping = asio::co_spawn(n.rt.executor(), n.nm->shutdown(), asio::use_future);
  (void)stopping.wait_for(std::chrono::minutes(1));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  stopping.get();
  return took;
}

// A receipt send that waits inside the manager's lock when the stop begins,
// and the last connection's report arriving after the stop began (while
// the send is being cut), with its request for a dial info confirmation:
// the stop runs its whole sequence in a moment, not after the send's 20 s.
TEST(NetworkManager, AStopBegunWhileAnOperationWaitsInsideTheLockEndsPromptly) {
  Node n;
  log::ScopedCapture capture;
  ASSERT_EQ(n.start(), PlatformStartup::Started);
  const std::shared_ptr<ConnectionManager> connections = n.nm->connection_manager();
  n.script->unbound_send_ms = 20'000;
  n.script->on_unbound_send_cut = [connections] { connections->report_connection_finished(424242); };
  auto sending = asio::co_spawn(
      n.rt.executor(), n.nm->send_out_of_band_receipt(DialInfo::udp(*SocketAddress::parse("192.0.2.7:5150")), {1, 2}),
      asio::use_future);
  ASSERT_TRUE(n.journal->wait_for("net.send_unbound"));
  capture->clear();

  const double took = timed_stop(n);
  EXPECT_LT(took, 5.0) << "the stop waited for the receipt send: it took " << took
                       << " s; the lock named: " << named_by_the_lock(capture);
  ASSERT_EQ(sending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(sending.get().has_value());
  n.script->on_unbound_send_cut = nullptr;
  EXPECT_EQ(named_by_the_lock(capture), "nothing");

  std::vector<std::string> expected{"net: starting network manager shutdown",
                                    "net: Connection table is empty, triggering dial info confirmation",
                                    "test_net: net.confirm_dial_info",
                                    "net: out-of-band receipt to udp|192.0.2.7:5150 not sent: the network is stopping"};
  for (std::string& line : shutdown_lines_after_the_lock()) expected.push_back(std::move(line));
  EXPECT_EQ(part_lines(capture), expected);
}

// A stop given up on while an operation that never leaves holds the
// manager's lock, as a shut-down that stops waiting for its detach does:
// the cancel ends the stop, and the network is torn down all the same.
TEST(NetworkManager, AStopCancelledWhileTheLockIsStillHeldTearsTheNetworkDownAllTheSame) {
  Node n;
  log::ScopedCapture capture;
  ASSERT_EQ(n.start(), PlatformStartup::Started);
  const auto net = n.nets.last_net;
  auto entered = n.nm->startup_context()->startup_lock->enter();
  ASSERT_TRUE(entered);
  std::optional<StartupLockEnterGuard> holder(std::move(*entered));
  capture->clear();

  StopSource cancel;
  auto stopping = asio::co_spawn(n.rt.executor(), race_stop(n.nm->shutdown(), cancel.token()), asio::use_future);
  EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "the stop did not wait for the operation in the lock";
  cancel.fire();
  ASSERT_EQ(stopping.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the cancelled stop still waited for the operation in the lock";
  EXPECT_FALSE(stopping.get().has_value()) << "the stop ended as if it had not been cancelled";

  EXPECT_EQ(messages(capture->matching(log::Level::Warn, "net")),
            std::vector<std::string>{"network manager shutdown cancelled while its start-up lock is still held: "
                                     "tearing the network down without it"});
  std::vector<std::string> expected{"net: starting network manager shutdown"};
  for (std::string& line : shutdown_lines_after_the_lock()) expected.push_back(std::move(line));
  expected.pop_back();  // not finished: the lock is still held
  EXPECT_EQ(part_lines(capture), expected);
  EXPECT_FALSE(n.nm->opt_net());
  EXPECT_FALSE(net->is_started());
  EXPECT_EQ(n.nm->opt_connection_manager(), nullptr);
  EXPECT_EQ(n.nm->relay_worker_count(), 0u);

  // Once the operation leaves, a stop finds nothing more to stop and ends
  // the lock's start.
  holder.reset();
  n.stop();
  EXPECT_TRUE(n.nm->startup_context()->startup_lock->is_shut_down());
}

// The TXT records of a host name through the manager's own resolution.
Awaitable<Result<std::vector<std::string>, std::string>> resolved_by(std::weak_ptr<NetworkManager> weak,
                                                                     std::string host) {
  const std::shared_ptr<NetworkManager> nm = weak.lock();
  if (!nm) co_return err(std::string("gone"));
  co_return co_await nm->resolve_bootstrap_txt(std::move(host));
}

// Passes every record on to the capture, and on the first record whose
// message is `line` runs `at` in the logging thread before the logger goes
// on; installed for the life of the object.
class HookAtLine final : public log::Sink {
 public:
  HookAtLine(log::ScopedCapture& capture, std::string line, std::function<void()> at)
      : capture_(capture), line_(std::move(line)), at_(std::move(at)), previous_(log::set_sink(handle())) {}
  ~HookAtLine() override { restore(); }
  HookAtLine(const HookAtLine&) = delete;
  HookAtLine& operator=(const HookAtLine&) = delete;
  void restore() {
    if (previous_) log::set_sink(std::exchange(previous_, nullptr));
  }
  void write(const log::Record& record) override {
    capture_->write(record);
    if (record.message == line_ && !ran_.exchange(true)) at_();
  }

 private:
  // A handle that does not own this object (the test does).
  std::shared_ptr<log::Sink> handle() {
    return std::shared_ptr<log::Sink>(this, [](log::Sink*) {});
  }
  log::ScopedCapture& capture_;
  std::string line_;
  std::function<void()> at_;
  std::atomic<bool> ran_{false};
  std::shared_ptr<log::Sink> previous_;
};

// A "B01T" request whose TXT lookup waits on a name server that never
// answers (the query's own time-out is seconds) when the stop begins: the
// lookup is given up at the stop, the answer goes on without its records,
// and the stop runs its whole sequence at once. The stop begins once the
// lookup is announced, or right at its announcement: the logging thread
// holds there until the stop has fired, so a lookup that read the stop
// token only after announcing itself would find none and wait out the name
// server's time-out.
TEST(NetworkManager, AStopBegunWhileABootAnswerWaitsForItsTxtLookupEndsPromptly) {
  for (const bool at_the_announcement : {false, true}) {
    SCOPED_TRACE(at_the_announcement ? "the stop begun at the lookup's announcement"
                                     : "the stop begun after the lookup's announcement");
    asio::io_context io;
    asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    Node n(std::nullopt, {kWorkers, 64}, ResolverConfig{silent.local_endpoint()});
    n.bootstrap->txt = [weak = std::weak_ptr<NetworkManager>(n.nm)](std::string host) {
      return resolved_by(weak, std::move(host));
    };
    log::ScopedCapture capture;
    const std::string announcement = "Resolving bootstrap TXT: boot.example";
    std::future<void> stopping;
    std::chrono::steady_clock::time_point began;
    bool fired = false;
    HookAtLine hook(capture, at_the_announcement ? announcement : std::string(), [&] {
      capture->clear();
      began = std::chrono::steady_clock::now();
      stopping = asio::co_spawn(n.rt.executor(), n.nm->shutdown(), asio::use_future);
      const auto bound = began + std::chrono::seconds(5);
      while (n.nm->startup_context()->startup_lock->stop_token() && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      fired = !n.nm->startup_context()->startup_lock->stop_token();
    });
    ASSERT_EQ(n.start(), PlatformStartup::Started);
    const std::vector<uint8_t> request{'B', '0', '1', 'T'};
    auto answering = asio::co_spawn(n.rt.executor(),
                                    n.nm->on_recv_envelope(request, flow_of(ProtocolType::UDP, "192.0.2.9:5150")),
                                    asio::use_future);
    double took = 0;
    if (at_the_announcement) {
      const auto asked = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!stopping.valid() && std::chrono::steady_clock::now() < asked)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_TRUE(stopping.valid()) << "the lookup was not announced";
      (void)stopping.wait_for(std::chrono::minutes(1));
      took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      stopping.get();
      EXPECT_TRUE(fired) << "the stop had not fired 5 s after it began";
    } else {
      const auto asked = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (count_of(messages(capture->records()), announcement) == 0 && std::chrono::steady_clock::now() < asked)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_EQ(count_of(messages(capture->records()), announcement), 1u);
      capture->clear();
      took = timed_stop(n);
    }
    EXPECT_LT(took, 3.0) << "the stop waited for the boot answer's TXT lookup: it took " << took
                         << " s; the lock named: " << named_by_the_lock(capture);
    ASSERT_EQ(answering.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const Result<bool, std::string> answered = answering.get();
    EXPECT_FALSE(answered.has_value() && *answered) << "an answer went out while the network stopped";
    EXPECT_EQ(named_by_the_lock(capture), "nothing");
    hook.restore();

    std::vector<std::string> expected{"net: starting network manager shutdown",
                                      "net: Bootstrap TXT lookup of boot.example given up: the network is stopping"};
    for (std::string& line : shutdown_lines_after_the_lock()) expected.push_back(std::move(line));
    EXPECT_EQ(part_lines(capture), expected);
    // Nothing of the answer was left behind unjoined.
    EXPECT_TRUE(capture->matching(log::Level::Error).empty()) << capture->matching(log::Level::Error)[0].message;
  }
}

// The first publication of a public-internet peer info without dial info.
PeerInfoChangeEvent published_peer_info() {
  return {RoutingDomain::PublicInternet, nullptr,
          std::make_shared<const PeerInfo>(RoutingDomain::PublicInternet, NodeIdGroup{}, NodeInfo{},
                                           std::vector<uint8_t>{}, std::vector<Signature>{})};
}

// Five peers in distinct blocks agreeing on one address, as status answers
// would report it.
void report_from_five_blocks(Node& n, const NetworkNodeRefPtr& reporter) {
  for (int i = 1; i <= 5; ++i) {
    ReportedSocketAddressChange e;
    e.routing_domain = RoutingDomain::PublicInternet;
    e.socket_address = *SocketAddress::parse("198.51.100.1:5150");
    e.flow = Flow{PeerAddress{ProtocolType::UDP, *SocketAddress::parse(fmt::format("203.0.113.{}:1", i))},
                  SocketAddress::parse("0.0.0.0:5150")};
    e.reporting_peer = reporter;
    n.post_and_settle(std::move(e));
  }
}

TEST(NetworkManager, AddressReportsReachTheAddressCheckWhileStarted) {
  Node n;
  n.script->listeners[{ProtocolType::UDP, AddressType::IPV4}] = *SocketAddress::parse("0.0.0.0:5150");
  auto reporter = std::make_shared<testing::TestNodeRef>(n.journal, "reporter");
  reporter->info = NodeDialInfo{
      {DialInfoDetail{DialInfoClass::Direct, DialInfo::udp(*SocketAddress::parse("198.51.100.9:5150"))}}, {}};
  ASSERT_TRUE(n.start());
  n.post_and_settle(published_peer_info());
  report_from_five_blocks(n, reporter);
  EXPECT_EQ(n.journal->count("net.confirm_dial_info"), 1u);
  n.stop();

  // After the stop the public internet counts as offline: reports are
  // ignored until an answer arrives again.
  ASSERT_TRUE(n.start());
  n.post_and_settle(published_peer_info());
  report_from_five_blocks(n, reporter);
  EXPECT_EQ(n.journal->count("net.confirm_dial_info"), 1u);
  // The new start made a new address check: the same reports count afresh.
  n.nm->online_detector().update(RoutingDomain::PublicInternet, OnlineDetectorReport::success());
  report_from_five_blocks(n, reporter);
  EXPECT_EQ(n.journal->count("net.confirm_dial_info"), 2u);
  n.stop();
}

TEST(NetworkManager, StoppedManagerHandlesNoEvents) {
  Node n;
  n.bus.subscribe<NetworkManagerStatsChangeEvent>(
      [j = n.journal](std::shared_ptr<const NetworkManagerStatsChangeEvent>) {
        j->add("stats.event");
        return []() -> Awaitable<void> { co_return; }();
      });
  ASSERT_TRUE(n.start());
  n.post_and_settle(TickEvent{});
  EXPECT_EQ(n.journal->count("net.tick"), 1u);
  ASSERT_TRUE(n.journal->wait_for("stats.event"));
  n.stop();
  n.journal->clear();
  n.post_and_settle(TickEvent{});
  n.post_and_settle(published_peer_info());
  report_from_five_blocks(n, std::make_shared<testing::TestNodeRef>(n.journal));
  n.post_and_settle(Marker{});
  EXPECT_TRUE(n.journal->calls().empty());
  EXPECT_EQ(n.nm->client_allowlist_size(), 0u);
}

TEST(NetworkManager, FailedStartUpIsUndone) {
  struct Case {
    const char* name;
    std::function<void(PartsScript&)> set;
    bool is_error;
  };
  const Case cases[] = {
      {"bind retry", [](PartsScript& s) { s.net_startup = PlatformStartup::BindRetry; }, false},
      {"net fails", [](PartsScript& s) { s.net_startup = err(std::string("no sockets")); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node n;
    c.set(*n.script);
    log::ScopedCapture capture;
    auto started = n.start();
    EXPECT_EQ(!started.has_value(), c.is_error);
    if (started) EXPECT_EQ(*started, PlatformStartup::BindRetry);
    // The parts were stopped and dropped, the manager is not started.
    const std::vector<std::string> lines = part_lines(capture);
    EXPECT_EQ(count_of(lines, "net: Stopping 3 relay workers"), 1u);
    EXPECT_EQ(count_of(lines, "test_net: net.shutdown"), 1u);
    EXPECT_EQ(count_of(lines, "receipt: finished receipt manager shutdown"), 1u);
    EXPECT_EQ(count_of(lines, "net: finished connection manager shutdown"), 1u);
    EXPECT_FALSE(n.nm->opt_net());
    EXPECT_EQ(n.nm->opt_connection_manager(), nullptr);
    EXPECT_FALSE(n.nm->has_address_check());
    EXPECT_TRUE(n.nm->startup_context()->startup_lock->is_shut_down());
    // And it can be started once the cause is gone.
    *n.script = PartsScript{};
    EXPECT_EQ(n.start(), PlatformStartup::Started);
    n.stop();
  }
}

TEST(NetworkManager, StartWithoutItsNeighboursIsRefusedByName) {
  Node n;
  // The routing domains are there, the platform routing table is not.
  auto registry = std::make_shared<ComponentDirectory>();
  registry->register_component<PlatformRoutingDomains>(n.platform_domains);
  NetworkManagerEnvironment env{registry, n.bus, {n.routing->table, nullptr, nullptr}, {}, "test"};
  env.make_network = n.nets.maker();
  auto lacking = std::make_shared<NetworkManager>(std::move(env), std::make_shared<NetworkManagerStartupContext>(),
                                                  std::nullopt, NetworkManagerSettings{kWorkers, 64});
  auto started = n.rt.block_on(lacking->startup());
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(
      started.error().to_string().find("network parts are missing: RPC processor, bootstrap, platform routing table"),
      std::string::npos)
      << started.error().to_string();
  // Refused before any part was made.
  EXPECT_EQ(n.journal->count("net.new"), 0u);
  EXPECT_FALSE(lacking->opt_net());
  EXPECT_TRUE(lacking->startup_context()->startup_lock->is_shut_down());
}

TEST(NetworkManager, StoppedAccessorsAndShutDownAreBrokenInvariants) {
  Node n;
  EXPECT_THROW(n.nm->net(), FatalFault);
  EXPECT_THROW(n.nm->connection_manager(), FatalFault);
  EXPECT_THROW(n.nm->receipt_manager(), FatalFault);
  log::ScopedCapture capture;
  EXPECT_THROW(n.stop(), FatalFault);
  const auto errors = capture->matching(log::Level::Error);
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.back().message.find("should be started up"), std::string::npos);
}

TEST(NetworkManager, PreTerminateComplainsOnlyWhileStarted) {
  Node n;
  log::ScopedCapture capture;
  EXPECT_TRUE(n.rt.block_on(n.nm->pre_terminate()).has_value());
  EXPECT_TRUE(capture->matching(log::Level::Error, "net").empty());
  ASSERT_TRUE(n.start());
  EXPECT_TRUE(n.rt.block_on(n.nm->pre_terminate()).has_value());
  EXPECT_EQ(messages(capture->matching(log::Level::Error, "net")),
            std::vector<std::string>{"network manager should have shut down by now"});
  n.stop();
  capture->clear();
  EXPECT_TRUE(n.rt.block_on(n.nm->pre_terminate()).has_value());
  EXPECT_TRUE(capture->matching(log::Level::Error, "net").empty());
}

TEST(NetworkManager, FlowUseRecordsAndProtectsRelayedStreams) {
  struct Case {
    const char* name;
    std::optional<RoutingDomain> domain;
    bool relays_through_us;
    ProtocolType protocol;
    bool connections_started;
    bool handed_over;
  };
  const Case cases[] = {
      {"relayed stream", RoutingDomain::PublicInternet, true, ProtocolType::TCP, true, true},
      {"relayed ws", RoutingDomain::LocalNetwork, true, ProtocolType::WS, true, true},
      {"relayed udp", RoutingDomain::PublicInternet, true, ProtocolType::UDP, true, false},
      {"not our relay", RoutingDomain::PublicInternet, false, ProtocolType::TCP, true, false},
      {"connections stopped", RoutingDomain::PublicInternet, true, ProtocolType::TCP, false, false},
      {"no domain", std::nullopt, true, ProtocolType::TCP, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node n;
    ASSERT_TRUE(n.start());
    n.journal->clear();
    const Flow flow = flow_of(c.protocol, "192.0.2.7:5150");
    // The stand-in table puts every flow in the public internet unless told.
    const Address& remote = flow.remote.socket_address.address;
    if (!c.domain)
      n.routing->add_unrouted(remote);
    else if (*c.domain != RoutingDomain::PublicInternet)
      n.routing->place_in_domain(remote, *c.domain);
    auto node = std::make_shared<testing::TestNodeRef>(n.journal);
    node->relays_through_us = c.relays_through_us;
    const std::shared_ptr<ConnectionManager> connections = n.nm->connection_manager();
    if (!c.connections_started) n.rt.block_on(connections->shutdown());
    n.journal->clear();
    log::ScopedCapture capture;
    n.nm->routing_domain_for_flow(node, flow, 42);
    EXPECT_EQ(n.journal->count("node.record_last_flow " + flow.to_string()), 1u);
    // A handed-over flow is kept from eviction by the connection table.
    EXPECT_EQ(connections->connection_table().is_priority_flow(flow), c.handed_over);
    const auto lines = messages(capture->matching(log::Level::Debug, "net"));
    const bool logged =
        std::find(lines.begin(), lines.end(), "flow found with no routing domain: " + flow.debug_text()) != lines.end();
    EXPECT_EQ(logged, !c.domain.has_value());
    n.stop();
  }
}

// Yields on the runtime until `done` holds, for up to 20 s.
bool settles(Runtime& rt, const std::function<bool()>& done) {
  return rt.block_on([](std::function<bool()> d) -> Awaitable<bool> {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!d()) {
      if (std::chrono::steady_clock::now() > deadline) co_return false;
      co_await lumerk::sleep(0);
    }
    co_return true;
  }(done));
}

// Issues a receipt of this node that has expired by the next tick.
void issue_expired_receipt(Node& n) {
  auto issued = n.rt.block_on(n.nm->generate_signed_receipt(0, {}));
  ASSERT_TRUE(issued.has_value()) << issued.error().to_string();
}

TEST(NetworkManager, TickDrivesTasksInOrderAndPostsStatistics) {
  Node n;
  n.bus.subscribe<NetworkManagerStatsChangeEvent>([j = n.journal, nm = std::weak_ptr<NetworkManager>(n.nm)](
                                                      std::shared_ptr<const NetworkManagerStatsChangeEvent> e) {
    // The event carries the manager's own record, not a copy.
    if (auto m = nm.lock(); m && e->stats == m->stats()) j->add("stats.event");
    return []() -> Awaitable<void> { co_return; }();
  });
  ASSERT_TRUE(n.start());
  // What the receipt manager still held when the platform network ticked.
  std::vector<std::size_t> receipts_at_net_tick;
  n.script->on_tick = [&] { receipts_at_net_tick.push_back(n.nm->receipt_manager().record_count()); };
  issue_expired_receipt(n);
  ASSERT_EQ(n.nm->receipt_manager().record_count(), 1u);
  n.journal->clear();
  n.nm->count_bytes_received(*Address::parse("192.0.2.1"), 500);
  n.post_and_settle(TickEvent{});
  // The tick tasks run their routines on tasks of their own.
  ASSERT_TRUE(n.journal->wait_for("stats.event"));
  // The platform network ticked first; the receipt manager's tick then
  // expired the receipt.
  EXPECT_EQ(receipts_at_net_tick, std::vector<std::size_t>{1u});
  EXPECT_TRUE(settles(n.rt, [&] { return n.nm->receipt_manager().record_count() == 0; }));
  {
    std::lock_guard lock(n.updates_mutex);
    ASSERT_EQ(n.updates.size(), 1u);
    EXPECT_TRUE(n.updates[0].started);
  }
  n.nm->stats()->read([](const NetworkManagerStats& s) { EXPECT_EQ(s.self_stats.transfer_stats.down.total, 500u); });

  // A failing platform tick skips the rest of that tick, once.
  n.script->net_tick = err(std::string("sockets gone"));
  issue_expired_receipt(n);
  n.journal->clear();
  {
    log::ScopedCapture capture;
    n.post_and_settle(TickEvent{});
    EXPECT_EQ(n.journal->calls(), std::vector<std::string>{"net.tick"});
    EXPECT_EQ(messages(capture->matching(log::Level::Error, "net")),
              std::vector<std::string>{"Error in network manager tick: sockets gone"});
    EXPECT_EQ(n.nm->receipt_manager().record_count(), 1u) << "the receipt manager did not tick";
  }
  n.script->net_tick = {};
  n.journal->clear();
  n.post_and_settle(TickEvent{});
  EXPECT_TRUE(settles(n.rt, [&] { return n.nm->receipt_manager().record_count() == 0; }));
  n.script->on_tick = nullptr;
  n.stop();
}

TEST(NetworkManager, RollStandsWhenTheBusRefusesTheEvent) {
  Node n;
  n.nm->count_bytes_sent(*Address::parse("192.0.2.1"), 1000);
  n.rt.block_on(n.bus.shutdown());
  log::ScopedCapture capture;
  const Timestamp now = monotonic_timestamp();
  EXPECT_TRUE(n.rt.block_on(n.nm->rolling_transfers_task_routine(StopToken{}, now - 1'000'000, now)).has_value());
  EXPECT_EQ(messages(capture->matching(log::Level::Debug, "net")),
            std::vector<std::string>{"failed to post network stats change event: Not started"});
  n.nm->stats()->read([](const NetworkManagerStats& s) {
    EXPECT_EQ(s.self_stats.transfer_stats.up.total, 1000u);
    EXPECT_EQ(s.self_stats.transfer_stats.up.average, 1000u);
  });
  std::lock_guard lock(n.updates_mutex);
  ASSERT_EQ(n.updates.size(), 1u);
  // A stopped manager reports no rates, whatever it counted.
  EXPECT_FALSE(n.updates[0].started);
  EXPECT_EQ(n.updates[0].upload_rate, 0u);
}

// The routing table as the network-state update reads it.
class RecentPeersTable final : public NetworkStateRoutingTable {
 public:
  std::vector<RecentPeer> get_recent_peers() override { return recent; }
  std::optional<PeerEntry> lookup_peer(const NodeId& id) const override {
    auto it = entries.find(id);
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
  NodeIdGroup node_ids() const override { return own; }

  std::vector<RecentPeer> recent;
  std::map<NodeId, PeerEntry> entries;
  NodeIdGroup own;
};

NodeId node_id_of(uint8_t fill) { return NodeId(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>(32, fill))); }

TEST(NetworkManager, NetworkStateListsTheRecentPeersStillKnownAndTheOwnIds) {
  Node n;
  auto table = std::make_shared<RecentPeersTable>();
  n.registry->register_component<NetworkStateRoutingTable>(table);
  const NodeId known = node_id_of(1);
  const NodeId gone = node_id_of(2);
  table->recent = {{known, flow_of(ProtocolType::UDP, "[2001:db8::5]:5150")},
                   {gone, flow_of(ProtocolType::TCP, "192.0.2.4:5150")}};
  PeerStats stats;
  stats.transfer.down.total = 77;
  table->entries[known] = {NodeIdGroup::typed_group_from_value(known), stats};
  table->own = NodeIdGroup::typed_group_from_value(node_id_of(9));

  EXPECT_FALSE(n.nm->network_state_update().started);
  ASSERT_TRUE(n.start());
  const LumerkStateNetwork state = n.nm->network_state_update();
  EXPECT_TRUE(state.started);
  ASSERT_EQ(state.peers.size(), 1u) << "a peer the table no longer finds is left out";
  EXPECT_EQ(state.peers[0].peer_address, "UDP:[2001:db8::5]:5150");
  EXPECT_EQ(state.peers[0].node_ids, NodeIdGroup::typed_group_from_value(known));
  EXPECT_EQ(state.peers[0].peer_stats.transfer.down.total, 77u);
  EXPECT_EQ(state.node_ids, table->own);

  n.stop();
  n.nm->count_bytes_sent(*Address::parse("192.0.2.1"), 1000);
  n.nm->send_network_update();
  std::lock_guard lock(n.updates_mutex);
  ASSERT_FALSE(n.updates.empty());
  const LumerkStateNetwork& stopped = n.updates.back();
  EXPECT_FALSE(stopped.started);
  EXPECT_EQ(stopped.download_rate, 0u);
  EXPECT_EQ(stopped.upload_rate, 0u);
  EXPECT_TRUE(stopped.peers.empty());
  EXPECT_TRUE(stopped.node_ids.empty());
}

TEST(NetworkManager, ClientAllowlistLivesInTheInnerState) {
  Node n;
  ASSERT_TRUE(n.start());
  const NodeId id(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>(32, 7)));
  EXPECT_FALSE(n.nm->check_client_allowlist(id));
  n.nm->add_to_client_allowlist(id);
  EXPECT_TRUE(n.nm->check_client_allowlist(id));
  n.post_and_settle(TickEvent{});  // a fresh entry survives the tick's purge
  EXPECT_TRUE(n.nm->check_client_allowlist(id));
  n.stop();
  EXPECT_EQ(n.nm->client_allowlist_size(), 0u);
}

TEST(NetworkManager, StartResetsConnectionCountsAndTheFilterTaskForgivesPunishments) {
  testing::ScopedManualClock clock;
  Node n;
  const Address a = *Address::parse("192.0.2.9");
  ASSERT_TRUE(n.nm->address_filter().check_and_add_connection(a).has_value());
  n.nm->address_filter().punish_ip_addr(*Address::parse("192.0.2.10"), PunishmentReason::InvalidFraming);
  ASSERT_TRUE(n.start());
  EXPECT_EQ(n.nm->address_filter().connection_count(a), 0u);
  clock->advance_us(61ull * 60 * 1'000'000);
  const Timestamp now = monotonic_timestamp();
  EXPECT_TRUE(n.rt.block_on(n.nm->address_filter_task_routine(StopToken{}, 0, now)).has_value());
  EXPECT_FALSE(n.nm->address_filter().is_ip_addr_punished(*Address::parse("192.0.2.10")));
  n.stop();
}

}  // namespace
}  // namespace lumerk::network_manager_test
