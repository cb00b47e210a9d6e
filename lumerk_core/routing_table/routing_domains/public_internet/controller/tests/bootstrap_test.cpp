// The public internet's bootstrap run between whole cores on the simulated
// network: core 0 bootstraps, the other cores are its candidate peers. The
// bootstrap sources are scripted (each configured entry answers with chosen
// peer infos, an error, or never); the questions, contact methods and
// searches are the core's own unless a case replaces one of them.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/core_context/bootstrap_neighbours_adapter.h"
#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/network_manager/network/sim/tests/sim_cores.h"
#include "lumerk_core/routing_table/routing_domains/public_internet/controller/bootstrap_neighbours.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/run_on.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/stop_token.h"
#include "lumerk_tools/task_group.h"

namespace lumerk::bootstrap_test {
namespace {

using sim::testing::keep_tick_off_own_messages;
using sim::testing::SimCore;
using sim::testing::SimCoreOptions;
using sim::testing::SimCores;

constexpr std::string_view kUrl = "udp://192.0.2.1:5150";
constexpr std::string_view kHost = "boot.test";

std::string url_key() { return parse_dial_info_url(kUrl).value().front().to_string(); }

// What one configured source answers.
struct Source {
  std::vector<SharedPeerInfo> peers;
  std::optional<std::string> error;
  // Never answers (until the run drops it).
  bool hang = false;
  // Answers only once this other source has been asked.
  std::optional<std::string> after;
};

// The sources as scripted, the rest as the core's own.
class ScriptedNeighbours final : public BootstrapNeighbours {
 public:
  explicit ScriptedNeighbours(std::shared_ptr<BootstrapNeighbours> real) : real_(std::move(real)) {}

  void set_source(std::string key, Source source) {
    std::lock_guard lock(mutex_);
    sources_[std::move(key)] = std::move(source);
  }
  // Replaces every contact-method resolution.
  void set_contact_method(NodeContactMethodResult result) {
    std::lock_guard lock(mutex_);
    contact_method_ = std::move(result);
  }
  // The searches after the first question time out.
  void set_searches_time_out() {
    std::lock_guard lock(mutex_);
    searches_time_out_ = true;
  }
  // The first question to this node never ends.
  void hang_question_to(NodeId id) {
    std::lock_guard lock(mutex_);
    hanging_.insert(std::move(id));
  }
  // Runs after each first question, with the asked node's ids.
  void set_after_question(std::function<void(const NodeIdGroup&)> f) {
    std::lock_guard lock(mutex_);
    after_question_ = std::move(f);
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::size_t questions() const {
    std::lock_guard lock(mutex_);
    return questions_;
  }

  Awaitable<BootstrapPeersResult> direct_bootstrap(DialInfo dial_info) override {
    return answer(dial_info.to_string());
  }
  Awaitable<BootstrapPeersResult> txt_bootstrap_peers(std::string host) override { return answer(std::move(host)); }
  Result<NodeContactMethodResult, ErrorReport> get_node_contact_method(const FilteredNodeRef& node) override {
    {
      std::lock_guard lock(mutex_);
      if (contact_method_) return *contact_method_;
    }
    return real_->get_node_contact_method(node);
  }
  Awaitable<BootstrapSearchResult> find_nodes_close_to_node_ref(CryptoKind kind, FilteredNodeRef node,
                                                                std::vector<Capability> capabilities) override {
    bool hang = false;
    {
      std::lock_guard lock(mutex_);
      ++questions_;
      for (const NodeId& id : node.node_ref().node_ids()) hang = hang || hanging_.contains(id);
    }
    if (hang) co_await never_.token().wait();
    const NodeIdGroup ids = node.node_ref().node_ids();
    auto asking = real_->find_nodes_close_to_node_ref(kind, std::move(node), std::move(capabilities));
    BootstrapSearchResult asked = co_await std::move(asking);
    std::function<void(const NodeIdGroup&)> after;
    {
      std::lock_guard lock(mutex_);
      after = after_question_;
    }
    if (after) after(ids);
    co_return asked;
  }
  Awaitable<BootstrapSearchResult> find_nodes_close_to_self(CryptoKind kind, FilteredNodeRef node,
                                                            std::vector<Capability> capabilities,
                                                            SharedLiveNodeIds live) override {
    if (time_out()) co_return NetworkResult<std::vector<NodeRef>>::timeout();
    auto asking = real_->find_nodes_close_to_self(kind, std::move(node), std::move(capabilities), std::move(live));
    co_return co_await std::move(asking);
  }
  Awaitable<Result<std::vector<NodeRef>, ErrorReport>> find_new_nodes_wide(CryptoKind kind, RoutingDomain domain,
                                                                           std::vector<Capability> capabilities,
                                                                           SharedLiveNodeIds live) override {
    // A wide search whose questions all time out finds nothing.
    if (time_out()) co_return std::vector<NodeRef>{};
    auto asking = real_->find_new_nodes_wide(kind, domain, std::move(capabilities), std::move(live));
    co_return co_await std::move(asking);
  }

 private:
  bool time_out() const {
    std::lock_guard lock(mutex_);
    return searches_time_out_;
  }
  Awaitable<BootstrapPeersResult> answer(std::string key) {
    Source source;
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(key);
      auto it = sources_.find(key);
      if (it == sources_.end()) co_return err(ErrorReport("no such source: " + key));
      source = it->second;
    }
    if (source.hang) co_await never_.token().wait();
    if (source.after) {
      auto asked = [&] {
        std::lock_guard lock(mutex_);
        return std::find(asked_.begin(), asked_.end(), *source.after) != asked_.end();
      };
      while (!asked()) co_await lumerk::sleep(1);
    }
    if (source.error) co_return err(ErrorReport(*source.error));
    co_return source.peers;
  }

  std::shared_ptr<BootstrapNeighbours> real_;
  StopSource never_;
  mutable std::mutex mutex_;
  std::map<std::string, Source> sources_;  // under mutex_
  std::optional<NodeContactMethodResult> contact_method_;
  bool searches_time_out_ = false;
  std::set<NodeId> hanging_;
  std::function<void(const NodeIdGroup&)> after_question_;
  std::vector<std::string> asked_;
  std::size_t questions_ = 0;
};

// The same peer info in another routing domain.
SharedPeerInfo in_domain(const SharedPeerInfo& p, RoutingDomain domain) {
  return std::make_shared<const PeerInfo>(domain, p->node_ids(), p->node_info(), p->node_info_message(),
                                          p->signatures());
}
// The same peer info without its signatures, as a TXT record gives it.
SharedPeerInfo unsigned_copy(const SharedPeerInfo& p) {
  return std::make_shared<const PeerInfo>(p->routing_domain(), p->node_ids(), p->node_info(), p->node_info_message(),
                                          std::vector<Signature>{});
}
// The same peer info with node ids of a kind nobody needs.
SharedPeerInfo with_foreign_ids(const SharedPeerInfo& p) {
  NodeIdGroup ids;
  ids.typed_group_add(NodeId(CryptoKind::from_chars("XYZ9"), BareNodeId(std::vector<uint8_t>(32, 0x42))));
  return std::make_shared<const PeerInfo>(p->routing_domain(), std::move(ids), p->node_info(), p->node_info_message(),
                                          p->signatures());
}

// Core 0 with `peers` other cores, all attached; core 0's bootstrap list
// is `bootstrap` and its sources are scripted.
struct BootstrapWorld {
  SimCores cores;
  std::shared_ptr<ScriptedNeighbours> neighbours;
  std::shared_ptr<PublicInternetRoutingDomainController> controller;
  StopSource stop;

  BootstrapWorld(uint64_t seed, std::size_t peers,
                 std::vector<std::string> bootstrap = {std::string(kUrl), std::string(kHost)})
      : cores(seed) {
    SimCoreOptions options;
    options.adjust_config = [bootstrap](LumerkConfig& c) { c.network.routing_table.bootstrap = bootstrap; };
    // The test runs the bootstrap routine itself.
    options.adjust_routing_domain_hooks = keep_tick_off_own_messages;
    SimCore* node = cores.add_core(options);
    SimCoreOptions peer_options;
    peer_options.adjust_routing_domain_hooks = keep_tick_off_own_messages;
    for (std::size_t i = 0; i < peers; ++i) EXPECT_NE(cores.add_core(peer_options), nullptr);
    if (!node || cores.size() != peers + 1) return;
    EXPECT_TRUE(cores.attach_all());
    const ComponentDirectoryHandle& directory = node->context().component_directory();
    // Replaces the core's own (the directory logs the replacement).
    neighbours = std::make_shared<ScriptedNeighbours>(directory->lookup<BootstrapNeighbours>());
    directory->register_component<BootstrapNeighbours>(neighbours);
    controller = std::dynamic_pointer_cast<PublicInternetRoutingDomainController>(node->public_internet());
  }
  bool ready() const { return controller != nullptr; }

  SimCore& node() { return cores.core(0); }
  SharedPeerInfo peer(std::size_t i) { return cores.core(i).introduction(); }
  NodeId id(std::size_t i) { return cores.core(i).node_id(); }

  void run() { cores.run(routine()); }
  Awaitable<void> routine() {
    auto running = controller->bootstrap_task_routine(stop.token(), 0, raw_timestamp());
    auto ran = co_await std::move(running);
    EXPECT_TRUE(ran) << ran.error().to_string();
  }
  // Runs the routine and fires its stop token once `when` holds.
  void run_stopping_when(std::function<bool()> when) {
    using namespace asio::experimental::awaitable_operators;
    cores.run([](BootstrapWorld& w, std::function<bool()> when) -> Awaitable<void> {
      auto watch = [](BootstrapWorld& w, std::function<bool()> when) -> Awaitable<void> {
        while (!when()) co_await lumerk::sleep(1);
        w.stop = StopSource();
      };
      co_await (w.routine() && watch(w, std::move(when)));
    }(*this, std::move(when)));
  }

  std::vector<NodeId> bootstrap_peer_ids() const {
    std::vector<NodeId> out;
    for (const NodeRef& n : controller->detail([](const RoutingDomainDetail& d) { return d.bootstrap_peers(); }))
      out.push_back(n.node_ids().typed_group_get(kCryptoKindLMK0).value());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Asks peer `i` its status until the node holds it as a responsive
  // entry (one that has answered); whether it did within a few tries.
  bool hears_answer(std::size_t i) {
    auto responsive = [&] {
      auto found = node().routing_table()->lookup_node_ref(id(i));
      return found && *found && (*found)->state(raw_timestamp()) >= BucketEntryState::Unreliable;
    };
    for (int attempt = 0; attempt < 5 && !responsive(); ++attempt) {
      auto found = node().routing_table()->lookup_node_ref(id(i));
      if (!found || !*found) return false;
      (void)cores.run(node().rpc()->rpc_call_status(Destination::direct(FilteredNodeRef(**found))));
    }
    return responsive();
  }
  bool knows(std::size_t i) {
    auto found = node().routing_table()->lookup_node_ref(id(i));
    return found && found->has_value();
  }
};

std::vector<NodeId> sorted(std::vector<NodeId> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The node's "rtab" lines at `level`.
std::vector<std::string> lines(log::CaptureSink& sink, const BootstrapWorld& w, log::Level level,
                               std::string_view target = "rtab") {
  std::vector<std::string> out;
  const std::string key(w.controller->log_key());
  for (const log::Record& r : sink.matching(level, target))
    if (const std::string* k = r.field(kLogKeyField); k && *k == key) out.push_back(r.message);
  return out;
}
std::size_t count_of(const std::vector<std::string>& lines, std::string_view text) {
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l == text; });
}
std::size_t count_starting(const std::vector<std::string>& lines, std::string_view prefix) {
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

TEST(PublicInternetBootstrap, NoKindNeedingBootstrapSendsNothing) {
  BootstrapWorld w(201, 4);
  ASSERT_TRUE(w.ready());
  w.cores.introduce_all();
  // The node hears each peer answer: with no responsive peer it would need
  // bootstrap once 10 s had passed since its start, and the attaches alone
  // may take that long.
  for (std::size_t i = 1; i < w.cores.size(); ++i) ASSERT_TRUE(w.hears_answer(i)) << w.cores.core(i).name();
  w.node().routing_table()->update_routing_domain_health({});
  ASSERT_TRUE(w.controller->readiness_inputs().needs_bootstrap.empty());
  log::ScopedCapture logs;
  w.run();
  EXPECT_TRUE(w.neighbours->asked().empty());
  // The core's own tick may report its new stage meanwhile; the bootstrap
  // itself writes nothing.
  std::vector<std::string> logged = lines(logs.sink(), w, log::Level::Debug);
  std::erase_if(logged, [](const std::string& l) { return l.starts_with("[PublicInternet] stage: "); });
  EXPECT_TRUE(logged.empty()) << logged.front();
  EXPECT_EQ(w.controller->bootstrap_start_ts(), 0u);
}

TEST(PublicInternetBootstrap, AnEmptyListEndsBeforeTheHealthUpdate) {
  BootstrapWorld w(202, 1, {});
  ASSERT_TRUE(w.ready());
  ASSERT_FALSE(w.controller->readiness_inputs().needs_bootstrap.empty());
  // The core's own tick updates the health every second, so the health is
  // compared by what it says, not by which object holds it.
  const auto health = [&w] {
    const SharedRoutingTableHealth h = w.node().routing_table()->get_routing_table_health();
    std::vector<std::pair<bool, bool>> ready;
    for (const auto& [domain, d] : h->routing_domain_health) ready.emplace_back(d.inbound_ready, d.outbound_ready);
    return std::make_tuple(h->entry_count, h->entry_count_by_state, ready);
  };
  const auto before = health();
  w.run();
  EXPECT_TRUE(w.neighbours->asked().empty());
  EXPECT_EQ(health(), before);
  EXPECT_EQ(w.controller->bootstrap_start_ts(), 0u);
}

TEST(PublicInternetBootstrap, BothSourcesRunTogetherAndAPeerOfBothIsUsedOnce) {
  BootstrapWorld w(203, 3);
  ASSERT_TRUE(w.ready());
  // The direct source answers only once the TXT one has been asked: the
  // run would never end if it asked them one after the other.
  w.neighbours->set_source(url_key(), Source{{w.peer(1), w.peer(2)}, {}, false, std::string(kHost)});
  w.neighbours->set_source(std::string(kHost), Source{{w.peer(2), w.peer(3)}});
  log::ScopedCapture logs;
  w.run();
  EXPECT_EQ(w.neighbours->asked(), (std::vector<std::string>{url_key(), std::string(kHost)}));
  const std::vector<std::string> debug = lines(logs.sink(), w, log::Level::Debug);
  EXPECT_EQ(count_starting(debug, "Attempting bootstrap: "), 3u);
  EXPECT_EQ(w.neighbours->questions(), 3u);
  EXPECT_EQ(count_of(debug, "Direct bootstrap with: " + url_key()), 1u);
  EXPECT_EQ(count_of(debug, "TXT bootstrap with: boot.test"), 1u);
  // Every answering peer, and only those, are the bootstrap peers.
  EXPECT_EQ(w.bootstrap_peer_ids(), sorted({w.id(1), w.id(2), w.id(3)}));
  const std::vector<std::string> info = lines(logs.sink(), w, log::Level::Info);
  EXPECT_EQ(count_of(info, "Waiting for bootstrap..."), 1u);
  EXPECT_EQ(count_starting(info, "Bootstrap finished in "), 1u);
  EXPECT_EQ(w.controller->bootstrap_start_ts(), 0u);
}

TEST(PublicInternetBootstrap, CandidatesThatAreDroppedOrSkipped) {
  // The node's own peer info, other-domain and foreign-kind peers.
  struct Case {
    const char* name;
    std::function<std::vector<SharedPeerInfo>(BootstrapWorld&)> direct;
    std::function<std::vector<SharedPeerInfo>(BootstrapWorld&)> txt;
    std::size_t own_lines;
    std::size_t attempts;
    bool no_suitable;
    std::vector<std::size_t> bootstrap_peers;
  };
  const std::vector<Case> cases = {
      {"own peer info in both answers",
       [](BootstrapWorld& w) {
         return std::vector{w.node().introduction(), w.peer(1)};
       },
       [](BootstrapWorld& w) { return std::vector{w.node().introduction()}; },
       2,
       1,
       false,
       {1}},
      {"only LocalNetwork peer infos",
       [](BootstrapWorld& w) { return std::vector{in_domain(w.peer(1), RoutingDomain::LocalNetwork)}; },
       [](BootstrapWorld& w) { return std::vector{in_domain(w.peer(1), RoutingDomain::LocalNetwork)}; },
       0,
       0,
       true,
       {}},
      {"ids only of another kind",
       [](BootstrapWorld& w) { return std::vector{with_foreign_ids(w.peer(1))}; },
       [](BootstrapWorld&) { return std::vector<SharedPeerInfo>{}; },
       0,
       0,
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BootstrapWorld w(204, 1);
    ASSERT_TRUE(w.ready());
    w.neighbours->set_source(url_key(), Source{c.direct(w)});
    w.neighbours->set_source(std::string(kHost), Source{c.txt(w)});
    log::ScopedCapture logs;
    w.run();
    const std::vector<std::string> debug = lines(logs.sink(), w, log::Level::Debug);
    EXPECT_EQ(count_of(debug, "Ignoring own node in bootstrap response"), c.own_lines);
    EXPECT_EQ(count_starting(debug, "Attempting bootstrap: "), c.attempts);
    EXPECT_EQ(count_of(debug, "No peers suitable for bootstrap"), c.no_suitable ? 1u : 0u);
    EXPECT_EQ(count_of(debug, "No external bootstrap peers"), c.bootstrap_peers.empty() ? 1u : 0u);
    std::vector<NodeId> expected;
    for (std::size_t i : c.bootstrap_peers) expected.push_back(w.id(i));
    EXPECT_EQ(w.bootstrap_peer_ids(), sorted(expected));
    // A skipped peer is not even registered.
    if (c.attempts == 0) EXPECT_FALSE(w.knows(1));
  }
}

TEST(PublicInternetBootstrap, TheWaitIsLoggedOnceAndTimedFromTheFirstRun) {
  BootstrapWorld w(205, 1);
  ASSERT_TRUE(w.ready());
  w.neighbours->set_source(url_key(), Source{{}, std::string("no reply")});
  w.neighbours->set_source(std::string(kHost), Source{});
  log::ScopedCapture logs;
  w.run();
  const Timestamp waiting_since = w.controller->bootstrap_start_ts();
  EXPECT_NE(waiting_since, 0u);
  w.cores.run_for(3'000);
  w.run();
  EXPECT_EQ(w.controller->bootstrap_start_ts(), waiting_since);
  const std::vector<std::string> debug = lines(logs.sink(), w, log::Level::Debug);
  EXPECT_EQ(count_of(debug, "Bootstrap error: no reply"), 2u);
  EXPECT_EQ(count_of(debug, "No external bootstrap peers"), 2u);

  w.cores.run_for(3'000);
  w.neighbours->set_source(std::string(kHost), Source{{w.peer(1)}});
  w.run();
  const std::vector<std::string> info = lines(logs.sink(), w, log::Level::Info);
  EXPECT_EQ(count_of(info, "Waiting for bootstrap..."), 1u);
  ASSERT_EQ(count_starting(info, "Bootstrap finished in "), 1u);
  const std::string& finished = *std::find_if(
      info.begin(), info.end(), [](const std::string& l) { return l.starts_with("Bootstrap finished in "); });
  // At least the six seconds since the first run, via the one peer.
  const double waited_s = static_cast<double>(raw_timestamp() - waiting_since) / 1e6;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(finished, m,
                               std::regex("Bootstrap finished in ([0-9]+\\.[0-9]{3})s via " + w.id(1).to_string())))
      << finished;
  EXPECT_GE(std::stod(m[1].str()), 6.0) << finished;
  EXPECT_LE(std::stod(m[1].str()), waited_s) << finished;
  EXPECT_EQ(w.controller->bootstrap_start_ts(), 0u);
  EXPECT_EQ(w.bootstrap_peer_ids(), std::vector<NodeId>{w.id(1)});
}

TEST(PublicInternetBootstrap, AStopWhileLookingUpLeavesEverythingAsItWas) {
  BootstrapWorld w(206, 2);
  ASSERT_TRUE(w.ready());
  w.neighbours->set_source(url_key(), Source{{w.peer(1)}});
  w.neighbours->set_source(std::string(kHost), Source{});
  w.run();
  ASSERT_EQ(w.bootstrap_peer_ids(), std::vector<NodeId>{w.id(1)});

  w.neighbours->set_source(url_key(), Source{{w.peer(2)}});
  w.neighbours->set_source(std::string(kHost), Source{{}, {}, true});
  log::ScopedCapture logs;
  w.run_stopping_when([&] { return w.neighbours->asked().size() == 4; });
  EXPECT_TRUE(lines(logs.sink(), w, log::Level::Info).empty());
  const std::vector<std::string> debug = lines(logs.sink(), w, log::Level::Debug);
  EXPECT_EQ(count_starting(debug, "Attempting bootstrap: "), 0u);
  EXPECT_EQ(count_of(debug, "No external bootstrap peers"), 0u);
  EXPECT_EQ(w.bootstrap_peer_ids(), std::vector<NodeId>{w.id(1)});
  EXPECT_FALSE(w.knows(2));
}

// With nobody answering, the 1 s tick looks the sources up after 1, 2, 4 ...
// seconds, then once a minute: at most 15 look-ups of the name in five
// minutes. A reset (a network change) or a run that finds someone starts
// over at once.
TEST(PublicInternetBootstrap, FruitlessRunsBackOffToOnceAMinute) {
  BootstrapWorld w(208, 1);
  ASSERT_TRUE(w.ready());
  w.neighbours->set_source(url_key(), Source{{}, std::string("no reply")});
  w.neighbours->set_source(std::string(kHost), Source{{}, std::string("no such name")});
  const std::function<std::size_t()> host_asks = [&] {
    const std::vector<std::string> asked = w.neighbours->asked();
    return static_cast<std::size_t>(std::count(asked.begin(), asked.end(), std::string(kHost)));
  };
  // When each look-up came, in simulated seconds from the start. The five
  // minutes run as one task on the cores' runtime: between two runs from
  // this thread the runtime goes on alone, and its clock jumps to each
  // deadline of the cores' ticks while this thread is not looking.
  std::vector<double> asked_at;
  w.cores.run([](BootstrapWorld& w, const std::function<std::size_t()>& host_asks,
                 std::vector<double>& asked_at) -> Awaitable<void> {
    const Timestamp start = raw_timestamp();
    while (raw_timestamp() - start < 300'000'000) {
      const double now = static_cast<double>(raw_timestamp() - start) / 1e6;
      const std::size_t before = host_asks();
      co_await w.routine();
      if (host_asks() > before) asked_at.push_back(now);
      co_await lumerk::sleep(1'000);
    }
  }(w, host_asks, asked_at));
  ASSERT_GE(asked_at.size(), 8u);
  EXPECT_LE(asked_at.size(), 15u);
  // The gaps double up to a minute and stay there. The test ticks once a
  // second plus what a run takes, so a look-up comes at most a tick after
  // its wait has ended.
  const double want[] = {1, 2, 4, 8, 16, 32, 60, 60};
  for (std::size_t i = 1; i < asked_at.size(); ++i) {
    const double gap = asked_at[i] - asked_at[i - 1];
    const double expected = want[std::min<std::size_t>(i - 1, std::size(want) - 1)];
    EXPECT_GE(gap, expected - 0.01) << i;
    EXPECT_LT(gap, expected + 2) << i;
  }

  w.controller->reset_bootstrap_backoff();
  const std::size_t before = host_asks();
  w.run();
  EXPECT_EQ(host_asks(), before + 1);
  // A second later the next run finds the peer.
  w.neighbours->set_source(url_key(), Source{{w.peer(1)}});
  w.cores.run_for(1'000);
  w.run();
  EXPECT_EQ(host_asks(), before + 2);
  EXPECT_EQ(w.bootstrap_peer_ids(), std::vector<NodeId>{w.id(1)});
}

TEST(PublicInternetBootstrap, AStopDuringThePeerBootstrapsKeepsTheSuccessfulOnes) {
  BootstrapWorld w(207, 2);
  ASSERT_TRUE(w.ready());
  w.neighbours->set_source(url_key(), Source{{w.peer(1), w.peer(2)}});
  w.neighbours->set_source(std::string(kHost), Source{});
  w.neighbours->hang_question_to(w.id(2));
  log::ScopedCapture logs;
  const std::string succeeded = "Bootstrap of LMK0 successful via " + w.id(1).to_string();
  w.run_stopping_when([&] { return count_starting(lines(logs.sink(), w, log::Level::Debug), succeeded) == 1; });
  EXPECT_EQ(w.bootstrap_peer_ids(), std::vector<NodeId>{w.id(1)});
  EXPECT_EQ(count_starting(lines(logs.sink(), w, log::Level::Info), "Bootstrap finished in "), 1u);
}

// --- one peer ---

TEST(PublicInternetBootstrapWithPeer, AnUnsignedPeerInfoCountsOnceThePeerHasSentItsSignedOne) {
  BootstrapWorld w(211, 2);
  ASSERT_TRUE(w.ready());
  // Core 1's signed peer info arrives with its answer, as a published
  // node's does (here put in the table as the answer's registration would:
  // cores on the simulated network do not publish yet); core 2's never.
  const SharedPeerInfo signed_core1 = w.peer(1);
  const NodeId core1 = w.id(1);
  std::shared_ptr<RoutingTable> table = w.node().routing_table();
  w.neighbours->set_after_question([table, signed_core1, core1](const NodeIdGroup& ids) {
    if (ids.typed_group_get(kCryptoKindLMK0) == core1)
      EXPECT_TRUE(table->register_node_with_peer_info(signed_core1, false));
  });
  w.neighbours->set_source(std::string(kHost), Source{{unsigned_copy(w.peer(1)), unsigned_copy(w.peer(2))}});
  w.neighbours->set_source(url_key(), Source{});
  log::ScopedCapture logs;
  w.run();
  EXPECT_TRUE(w.knows(1));
  EXPECT_TRUE(w.knows(2));
  const std::vector<std::string> debug = lines(logs.sink(), w, log::Level::Debug);
  EXPECT_EQ(count_starting(debug, "Bootstrap of LMK0 successful via " + w.id(1).to_string()), 1u);
  EXPECT_EQ(count_starting(debug, "bootstrap server is not responding for dialinfo: "), 1u);
  EXPECT_EQ(count_starting(debug, "Bootstrap of LMK0 successful via "), 1u);
  EXPECT_FALSE(w.cores.core(0).routing_table()->lookup_node_ref(w.id(2)).value()->has_signed_peer_info(
      RoutingDomain::PublicInternet));
  EXPECT_EQ(w.bootstrap_peer_ids(), std::vector<NodeId>{w.id(1)});
}

TEST(PublicInternetBootstrapWithPeer, NoDirectContactMeansNoQuestion) {
  const DialInfo relay = parse_dial_info_url("udp://192.0.2.9:5150").value().front();
  const std::vector<std::pair<NodeContactMethodResult, std::string>> cases = {
      {NodeContactMethodResult::resolved(ContactMethod::SignalReverse{relay}), ""},
      {NodeContactMethodResult::resolved(ContactMethod::InboundRelay{relay}), ""},
      {NodeContactMethodResult::no_contact_method(), ""},
  };
  for (const auto& [result, unused] : cases) {
    SCOPED_TRACE(result.debug_text());
    BootstrapWorld w(212, 1);
    ASSERT_TRUE(w.ready());
    w.neighbours->set_source(url_key(), Source{{w.peer(1)}});
    w.neighbours->set_source(std::string(kHost), Source{});
    w.neighbours->set_contact_method(result);
    log::ScopedCapture logs;
    w.run();
    const std::string expected = "invalid contact method for bootstrap, ignoring peer: " +
                                 (result.is_resolved() ? result.contact_method()->debug_text() : result.debug_text());
    EXPECT_EQ(count_of(lines(logs.sink(), w, log::Level::Debug), expected), 1u);
    EXPECT_EQ(w.neighbours->questions(), 0u);
    EXPECT_TRUE(w.bootstrap_peer_ids().empty());
  }
}

TEST(PublicInternetBootstrapWithPeer, SearchesThatTimeOutStillSucceed) {
  BootstrapWorld w(213, 1);
  ASSERT_TRUE(w.ready());
  w.neighbours->set_source(url_key(), Source{{w.peer(1)}});
  w.neighbours->set_source(std::string(kHost), Source{});
  w.neighbours->set_searches_time_out();
  log::ScopedCapture logs;
  w.run();
  const std::vector<std::string> debug = lines(logs.sink(), w, log::Level::Debug);
  EXPECT_EQ(count_of(debug, "Bootstrap of LMK0 successful via " + w.id(1).to_string() +
                                " with 0 close nodes and 0 wide nodes"),
            1u);
  const std::vector<std::string> results = lines(logs.sink(), w, log::Level::Debug, "network_result");
  EXPECT_EQ(count_of(results, "bootstrap: found 0 nodes close to self for LMK0 in PublicInternet with [RLAY, SGNL, "
                              "ROUT, DIAL]"),
            1u);
  EXPECT_EQ(w.bootstrap_peer_ids(), std::vector<NodeId>{w.id(1)});
}

TEST(PublicInternetBootstrapWithPeer, TheNodesOwnIdIsAnErrorAndNothingElse) {
  BootstrapWorld w(214, 0);
  ASSERT_TRUE(w.ready());
  log::ScopedCapture logs;
  const std::size_t added = w.cores.run(on_own_strand([](BootstrapWorld& w) -> Awaitable<std::size_t> {
    TaskGroup<std::optional<NodeRef>> operations(co_await asio::this_coro::executor);
    w.controller->bootstrap_with_peer({kCryptoKindLMK0}, w.node().introduction(), std::make_shared<LiveNodeIds>(),
                                      operations);
    const std::size_t size = operations.size();
    co_await operations.shutdown();
    co_return size;
  }(w)));
  EXPECT_EQ(added, 0u);
  EXPECT_EQ(
      lines(logs.sink(), w, log::Level::Error),
      std::vector<std::string>{"failed to register bootstrap peer info: can't register own node id in routing table"});
  EXPECT_EQ(w.neighbours->questions(), 0u);
}

}  // namespace
}  // namespace lumerk::bootstrap_test
