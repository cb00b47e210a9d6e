// What the overlay costs at one size, on the simulated network: N cores on
// public hosts over clean links of 10-20 ms, all bootstrapping from the
// first two (overlay_scenario.h), left to settle, then measured:
//  - idle: the bytes each core put on the wire a second (mean and the
//    busiest core) and the process's processor time a core a simulated
//    minute over a quiet window; the process's resident memory a core
//    (what N cores added to it, over N) and each core's routing-table
//    entries;
//  - a new core's attach: from its attach to AttachedGood;
//  - a record set by one core and a forced get of it by others: the
//    GetValue questions each get sent, its hops (a node the getter held
//    is one hop away, one an answer named is one more than the node that
//    named it) and its time;
//  - private routes: a new route's allocation time, and an app message
//    over it from another core (through that core's safety route) until
//    the owner's application has it.
// Times are simulated time: the gated manual clock runs ahead only while
// every core is idle, so the machine's speed and load change none of them
// (the processor figures are the machine's own).
//
// bench/growth/overlay.py runs it at each size (LUMERK_GROWTH_NODES) and
// reads its figures from LUMERK_GROWTH_JSON; disabled in the default
// suite.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lumerk_core/lumerk_api/routing_context.h"
#include "lumerk_core/network_manager/network/sim/tests/overlay_scenario.h"
#include "lumerk_core/network_manager/network/sim/tests/route_messenger.h"
#include "lumerk_core/storage_manager/storage_manager.h"

namespace lumerk::sim::overlay_growth_sim_test {
namespace {

using testing::OverlayOutcome;
using testing::OverlayRun;
using testing::OverlayScenario;
using testing::SimCores;

uint32_t env_number(const char* name, uint32_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : fallback;
}

// The process's resident memory, MiB.
double resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

// The process's processor time so far, seconds.
double processor_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double p90(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 9 / 10)];
}

std::string json_list(const std::vector<double>& v) {
  std::ostringstream out;
  out << "[";
  for (std::size_t i = 0; i < v.size(); ++i) out << (i ? ", " : "") << v[i];
  out << "]";
  return out.str();
}

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Every message the router carries while it is on.
class Recorder {
 public:
  explicit Recorder(SimNetwork& net) : net_(net) {
    net_.set_message_observer([this](const ObservedMessage& m) {
      std::lock_guard lock(mutex_);
      messages_.push_back(m);
    });
  }
  ~Recorder() { net_.set_message_observer(nullptr); }
  std::vector<ObservedMessage> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(messages_, {});
  }

 private:
  SimNetwork& net_;
  std::mutex mutex_;
  std::vector<ObservedMessage> messages_;
};

// The GetValue questions a get sent and the hops it went.
struct GetSearch {
  std::size_t questions = 0;
  int hops = 0;
};

GetSearch search_of(OverlayScenario& scenario, const std::vector<ObservedMessage>& messages, const NodeId& getter,
                    const std::set<NodeId>& held) {
  SimCores& cores = scenario.cores();
  std::map<NodeId, std::size_t> recipients;
  for (std::size_t i = 0; i < cores.size(); ++i) recipients[cores.core(i).node_id()] = i;
  std::map<NodeId, int> hop;
  GetSearch out;
  for (const ObservedMessage& m : messages) {
    const OverlayScenario::OpenedEnvelope opened = cores.run(scenario.open_operation(m.data, recipients));
    if (!opened.operation || !opened.sender) continue;
    if (const RPCQuestion* question = opened.operation->kind().as_question()) {
      if (*opened.sender != getter || !std::holds_alternative<RPCOperationGetValueQ>(question->detail().value))
        continue;
      ++out.questions;
      const NodeId asked = *opened.operation_recipient;
      auto [it, fresh] = hop.try_emplace(asked, held.contains(asked) ? 1 : 2);
      out.hops = std::max(out.hops, it->second);
    } else if (const RPCAnswer* answer = opened.operation->kind().as_answer()) {
      const auto* get = std::get_if<RPCOperationGetValueA>(&answer->detail().value);
      if (!get || opened.operation_recipient != getter) continue;
      const auto from = hop.find(*opened.sender);
      const int next = (from == hop.end() ? 1 : from->second) + 1;
      for (const SharedPeerInfo& peer : get->fields().peers)
        if (const auto id = peer->node_ids().typed_group_get(kCryptoKindLMK0))
          if (!held.contains(*id)) hop.try_emplace(*id, next);
    }
  }
  return out;
}

// The node ids the core's routing table holds (any state).
std::set<NodeId> held_ids(testing::SimCore& core) {
  std::set<NodeId> out;
  const auto held = core.routing_table()->get_entries_with_min_state(raw_timestamp(), BucketEntryState::Punished);
  for (const auto& entry : held->entries)
    for (const NodeId& id : entry->node_ids) out.insert(id);
  return out;
}

TEST(OverlayGrowthOnSim, DISABLED_MeasuresTheOverlayAtOneSize) {
  const uint32_t nodes = env_number("LUMERK_GROWTH_NODES", 8);
  const uint32_t settle_ms = env_number("LUMERK_GROWTH_SETTLE_S", 180) * 1000;
  const uint32_t idle_ms = env_number("LUMERK_GROWTH_IDLE_S", 60) * 1000;
  const uint32_t gets = std::min<uint32_t>(env_number("LUMERK_GROWTH_GETS", 10), nodes - 1);
  const uint32_t routes = std::min<uint32_t>(env_number("LUMERK_GROWTH_ROUTES", 5), nodes / 2);
  const char* json_path = std::getenv("LUMERK_GROWTH_JSON");
  ASSERT_GE(nodes, 4u);
  const auto wall_start = std::chrono::steady_clock::now();
  const double resident_before = resident_mib();

  OverlayRun run;
  run.seed = 97;
  run.nats.assign(nodes, NatType::None);
  run.link.latency = std::chrono::milliseconds(10);
  run.link.jitter = std::chrono::milliseconds(10);
  run.run_ms = settle_ms;
  run.check = false;
  run.first_sample_ms = UINT32_MAX;
  run.count_from_ms = UINT32_MAX;
  OverlayScenario scenario(run);
  std::mutex received_mutex;
  std::map<std::size_t, std::vector<std::pair<Timestamp, std::vector<uint8_t>>>> received;
  scenario.on_update = [&](std::size_t i, LumerkUpdate update) {
    if (update.kind() != LumerkUpdate::Kind::AppMessage) return;
    std::lock_guard lock(received_mutex);
    received[i].emplace_back(raw_timestamp(), std::get<ReceivedAppMessage>(update.payload).message);
  };
  // The router's trace of every delivery is of no use here: emptied every
  // second, so it does not count as the cores' memory.
  // Every ten simulated seconds the log says how far the settling got, in
  // wall time and in the tables' entries: a large size takes long.
  scenario.on_second = [&](uint32_t elapsed_ms) {
    scenario.cores().net().clear_trace();
    if (elapsed_ms / 1000 % 10 != 0) return;
    double entries = 0;
    for (std::size_t i = 0; i < scenario.cores().size(); ++i)
      entries += static_cast<double>(scenario.cores()
                                         .core(i)
                                         .routing_table()
                                         ->get_entries_with_min_state(raw_timestamp(), BucketEntryState::Punished)
                                         ->entries.size());
    std::printf("settling: %u s simulated, %.0f s of wall time, %.1f entries a core\n", elapsed_ms / 1000,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count(),
                entries / static_cast<double>(scenario.cores().size()));
    std::fflush(stdout);
  };
  scenario.start();
  if (HasFatalFailure() || IsSkipped()) return;
  const OverlayOutcome out = scenario.run_all();
  SimCores& cores = scenario.cores();
  std::ostringstream json;
  json << "{\"nodes\": " << nodes << ", \"settle_s\": " << settle_ms / 1000 << ", \"idle_s\": " << idle_ms / 1000;

  std::vector<double> good_s;
  std::size_t never_good = 0;
  for (const auto& t : out.attached_good_ms) t ? good_s.push_back(*t / 1000.0) : void(++never_good);
  json << ", \"attached_good_s\": " << json_list(good_s) << ", \"never_good\": " << never_good;

  // Idle.
  {
    std::map<NodeIndex, std::size_t> core_of_host;
    for (std::size_t i = 0; i < cores.size(); ++i) core_of_host[cores.core(i).host()] = i;
    std::vector<double> sent(nodes, 0);
    const bool by_kind = env_number("LUMERK_GROWTH_BY_KIND", 0) != 0;
    std::vector<ObservedMessage> window;
    const double cpu_before = processor_seconds();
    {
      Recorder recorder(cores.net());
      for (uint32_t waited = 0; waited < idle_ms; waited += 1000) {
        cores.run_for(1000);
        cores.net().clear_trace();
        for (const ObservedMessage& m : recorder.take()) {
          const auto core = core_of_host.find(m.host);
          if (core != core_of_host.end()) sent[core->second] += static_cast<double>(m.data.size());
          if (by_kind) window.push_back(m);
        }
      }
    }
    const double cpu = processor_seconds() - cpu_before;
    if (by_kind) {
      // What the window carried, by operation: to trace a cost that grows.
      std::map<NodeId, std::size_t> recipients;
      for (std::size_t i = 0; i < cores.size(); ++i) recipients[cores.core(i).node_id()] = i;
      const std::size_t busiest = static_cast<std::size_t>(std::max_element(sent.begin(), sent.end()) - sent.begin());
      std::map<std::string, std::pair<double, double>> kinds, busiest_kinds;
      for (const ObservedMessage& m : window) {
        const OverlayScenario::OpenedEnvelope opened = cores.run(scenario.open_operation(m.data, recipients));
        const std::string kind = opened.operation ? std::string(opened.operation->desc()) : opened.failure;
        auto& [count, bytes] = kinds[kind];
        count += 1;
        bytes += static_cast<double>(m.data.size());
        if (m.host == cores.core(busiest).host()) {
          auto& [busiest_count, busiest_bytes] = busiest_kinds[kind];
          busiest_count += 1;
          busiest_bytes += static_cast<double>(m.data.size());
        }
      }
      for (const auto& [kind, tally] : busiest_kinds)
        std::printf("  busiest, %s: %-16s %8.2f messages %9.0f bytes a second\n", cores.core(busiest).name().c_str(),
                    kind.c_str(), tally.first / (idle_ms / 1000.0), tally.second / (idle_ms / 1000.0));
      const double per = nodes * (idle_ms / 1000.0);
      json << ", \"by_kind\": {";
      bool first = true;
      for (const auto& [kind, tally] : kinds) {
        std::printf("  %-16s %8.2f messages %9.0f bytes a core a second\n", kind.c_str(), tally.first / per,
                    tally.second / per);
        json << (first ? "" : ", ") << "\"" << kind << "\": [" << tally.first / per << ", " << tally.second / per
             << "]";
        first = false;
      }
      json << "}";
    }
    std::vector<double> rate;
    for (double b : sent) rate.push_back(b / (idle_ms / 1000.0));
    double total = 0;
    for (double r : rate) total += r;
    std::vector<double> entries, live;
    for (std::size_t i = 0; i < cores.size(); ++i) {
      const auto table = cores.core(i).routing_table();
      entries.push_back(static_cast<double>(
          table->get_entries_with_min_state(raw_timestamp(), BucketEntryState::Punished)->entries.size()));
      live.push_back(static_cast<double>(
          table->get_entries_with_min_state(raw_timestamp(), BucketEntryState::Unreliable)->entries.size()));
    }
    double entries_total = 0, live_total = 0;
    for (double e : entries) entries_total += e;
    for (double e : live) live_total += e;
    const double resident = resident_mib();
    json << ", \"idle_bytes_per_s\": " << total / nodes
         << ", \"idle_bytes_per_s_busiest\": " << *std::max_element(rate.begin(), rate.end())
         << ", \"idle_bytes_per_s_median\": " << median(rate) << ", \"idle_bytes_per_s_by_core\": " << json_list(rate)
         << ", \"cpu_s_per_node_minute\": " << cpu / nodes / (idle_ms / 60'000.0)
         << ", \"entries_mean\": " << entries_total / nodes
         << ", \"entries_max\": " << *std::max_element(entries.begin(), entries.end())
         << ", \"live_entries_mean\": " << live_total / nodes << ", \"resident_mib\": " << resident
         << ", \"resident_before_mib\": " << resident_before
         << ", \"resident_mib_per_node\": " << (resident - resident_before) / nodes;
    std::printf("%u cores idle: %.0f B/s a core (busiest %.0f), %.3f s of processor a core a minute, %.1f entries, "
                "%.1f MiB a core\n",
                nodes, total / nodes, *std::max_element(rate.begin(), rate.end()), cpu / nodes / (idle_ms / 60'000.0),
                entries_total / nodes, (resident - resident_before) / nodes);
  }

  // A record set by one core, forced gets by others: straight to the
  // nodes (the questions and hops of the search itself), and through the
  // getters' safety routes (the default selection of a routing context).
  const auto record_road = [&](const SafetySelection& selection, const std::string& label) {
    const std::size_t writer = 2;
    const auto writer_sm = registry_component<StorageManager>(cores.core(writer).context());
    auto created = cores.run(
        writer_sm->create_record(kCryptoKindLMK0, DHTSchema(*DHTSchemaDFLT::create(1)), std::nullopt, selection));
    ASSERT_TRUE(created) << created.error().to_string();
    const RecordKey key = created->key();
    const Timestamp set_start = raw_timestamp();
    auto set = cores.run(writer_sm->set_value(key, 0, bytes_of("growth"), std::nullopt));
    ASSERT_TRUE(set) << set.error().to_string();
    const double set_ms = static_cast<double>(raw_timestamp() - set_start) / 1000.0;
    std::vector<double> get_ms, questions, hops;
    for (uint32_t k = 0; k < gets; ++k) {
      const std::size_t getter = (writer + 1 + k * (nodes - 1) / gets) % nodes;
      if (getter == writer) continue;
      testing::SimCore& core = cores.core(getter);
      const auto sm = registry_component<StorageManager>(core.context());
      auto opened = cores.run(sm->open_record(key, std::nullopt, selection));
      ASSERT_TRUE(opened) << core.name() << ": " << opened.error().to_string();
      const std::set<NodeId> held = held_ids(core);
      std::vector<ObservedMessage> messages;
      Timestamp start = 0, end = 0;
      {
        Recorder recorder(cores.net());
        start = raw_timestamp();
        auto got = cores.run(sm->get_value(key, 0, true));
        end = raw_timestamp();
        messages = recorder.take();
        ASSERT_TRUE(got) << core.name() << ": " << got.error().to_string();
        ASSERT_TRUE(got->has_value()) << core.name() << " got no value";
        EXPECT_EQ((*got)->data, bytes_of("growth")) << core.name();
      }
      get_ms.push_back(static_cast<double>(end - start) / 1000.0);
      if (!selection.is_safe()) {
        const GetSearch search = search_of(scenario, messages, core.node_id(), held);
        questions.push_back(static_cast<double>(search.questions));
        hops.push_back(search.hops);
      }
      cores.run(sm->close_record(key));
    }
    json << ", \"" << label << "_set_ms\": " << set_ms << ", \"" << label << "_get_ms\": " << json_list(get_ms);
    if (!selection.is_safe())
      json << ", \"get_questions\": " << json_list(questions) << ", \"get_hops\": " << json_list(hops);
    std::printf("%u cores, %s: set %.1f ms, forced get %.1f ms median, %.1f p90, %.1f questions, %.1f hops\n", nodes,
                label.c_str(), set_ms, median(get_ms), p90(get_ms), median(questions), median(hops));
  };
  record_road(SafetySelection::unsafe(), "direct");
  if (HasFatalFailure()) return;
  record_road(cores.core(2).api().routing_context().value().safety_selection(), "safe");
  if (HasFatalFailure()) return;

  // Private routes: allocation, and a message over one.
  {
    std::vector<double> allocate_ms, message_ms;
    for (uint32_t k = 0; k < routes; ++k) {
      const std::size_t owner = 3 + k * (nodes - 3) / std::max<uint32_t>(routes, 1);
      const std::size_t sender = (owner + nodes / 2) % nodes;
      std::optional<CustomPrivateRoute> route;
      std::string why;
      for (int attempt = 0; attempt < 10 && !route; ++attempt) {
        if (attempt > 0) cores.run_for(3000);
        const Timestamp start = raw_timestamp();
        APIResult<CustomPrivateRoute> made = cores.run(cores.core(owner).api().new_custom_private_route(PrivateSpec{}));
        if (made) {
          allocate_ms.push_back(static_cast<double>(raw_timestamp() - start) / 1000.0);
          route = std::move(*made);
        } else {
          why = made.error().to_string();
        }
      }
      ASSERT_TRUE(route) << cores.core(owner).name() << ": " << why;
      const APIResult<RouteId> imported = cores.core(sender).api().import_remote_private_route(route->blob);
      ASSERT_TRUE(imported) << imported.error().to_string();
      const std::vector<uint8_t> text = bytes_of("growth " + std::to_string(k));
      const RoutingContext sc = cores.core(sender).api().routing_context().value();
      const Timestamp start = raw_timestamp();
      const APIResult<void> sent = cores.run(sc.app_message(Target{*imported}, text));
      ASSERT_TRUE(sent) << sent.error().to_string();
      std::optional<Timestamp> arrived;
      cores.run_until(
          [&] {
            std::lock_guard lock(received_mutex);
            for (const auto& [at, bytes] : received[owner])
              if (bytes == text) arrived = at;
            return arrived.has_value();
          },
          20'000, 1);
      ASSERT_TRUE(arrived) << cores.core(owner).name() << " never got the message over its route";
      message_ms.push_back(static_cast<double>(*arrived - start) / 1000.0);
    }
    json << ", \"route_allocate_ms\": " << json_list(allocate_ms)
         << ", \"route_message_ms\": " << json_list(message_ms);
    std::printf("%u cores: private route allocated in %.1f ms median, a message over it %.1f ms median\n", nodes,
                median(allocate_ms), median(message_ms));
  }

  // New cores' attach, one after another: the attachment level is
  // reckoned once a second, so each time is whole seconds and their mean
  // is the figure.
  {
    std::vector<double> attach_s;
    for (int k = 0; k < 3; ++k) {
      const std::size_t late = scenario.start_late_core(NatType::None);
      const Timestamp start = raw_timestamp();
      const auto manager = cores.core(late).attachment_manager();
      const bool good =
          cores.run_until([&] { return manager->attachment_state() >= AttachmentState::AttachedGood; }, 180'000, 10);
      ASSERT_TRUE(good) << cores.core(late).name() << " was not AttachedGood within 180 s";
      attach_s.push_back(static_cast<double>(raw_timestamp() - start) / 1e6);
    }
    double sum = 0;
    for (double t : attach_s) sum += t;
    json << ", \"new_node_attach_s\": " << sum / attach_s.size()
         << ", \"new_node_attach_each_s\": " << json_list(attach_s);
    std::printf("%u cores: new cores AttachedGood after %s s\n", nodes, json_list(attach_s).c_str());
  }

  json << ", \"wall_s\": " << std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count()
       << "}\n";
  if (json_path) std::ofstream(json_path) << json.str();
  std::printf("%s", json.str().c_str());
}

}  // namespace
}  // namespace lumerk::sim::overlay_growth_sim_test
