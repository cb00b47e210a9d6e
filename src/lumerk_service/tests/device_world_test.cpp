// The network service over whole cores on the simulated network, and the
// devices' vault scopes in one keyring.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "credential_store/secure.h"
#include "credential_store/testing/private_secret_service.h"
#include "lumerk_core/component/core_events.h"
#include "lumerk_core/lumerk_api/routing_context.h"
#include "src/lumerk_service/testing/device_world.h"
#include "src/lumerk_service/start_network.h"
#include "src/lumerk_service/stop_network.h"
#include "src/lumerk_service/testing/gated_handlers.h"
#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/accounts/vault/vault_entries.h"
#include "src/secure_service/formats/rendezvous_record.h"

namespace messenger::testing {
namespace {

using lumerk::LumerkAPI;
using lumerk::testing::PrivateSecretService;
using Bytes = std::vector<uint8_t>;

lumerk::APIResult<lumerk::LumerkState> state_of(DeviceWorld& w, const LumerkAPI& api) { return w.run(api.get_state()); }

bool ready_of(DeviceWorld& w, const LumerkAPI& api) {
  auto state = state_of(w, api);
  EXPECT_TRUE(state) << state.error().to_string();
  return state && state->attachment.public_internet_ready;
}

// `from` imports `blob` and sends `message` to it, again after ten seconds
// while `to`'s service has received none (an app message is a statement),
// three times at most; whether it was received.
bool send_until_received(DeviceWorld& w, const LumerkAPI& from, const Bytes& blob, const Bytes& message, Device& to) {
  const lumerk::APIResult<lumerk::RouteId> target = from.import_remote_private_route(blob);
  EXPECT_TRUE(target) << target.error().to_string();
  if (!target) return false;
  const lumerk::RoutingContext context = from.routing_context().value();
  for (int attempt = 0; attempt < 3; ++attempt) {
    const lumerk::APIResult<void> sent = w.run(context.app_message(lumerk::Target{*target}, message));
    EXPECT_TRUE(sent) << sent.error().to_string();
    if (w.cores().run_until([&] { return to.service.network_metrics_snapshot().rx_app_messages > 0; }, 10'000))
      return true;
  }
  return false;
}

// The statuses with repeats collapsed.
std::vector<std::string> collapsed(const std::vector<std::string>& statuses) {
  std::vector<std::string> out;
  for (const std::string& s : statuses)
    if (out.empty() || out.back() != s) out.push_back(s);
  return out;
}

// The gaps in milliseconds between consecutive settings of `text`.
std::vector<uint64_t> gaps_of(Device& d, const std::string& text) {
  const std::vector<std::string> statuses = d.seen->status_copies();
  const std::vector<lumerk::Timestamp> times = d.seen->status_time_copies();
  std::vector<uint64_t> out;
  std::optional<lumerk::Timestamp> last;
  for (std::size_t k = 0; k < statuses.size(); ++k) {
    if (statuses[k] != text) {
      last.reset();
      continue;
    }
    if (last) out.push_back((times[k] - *last) / 1000);
    last = times[k];
  }
  return out;
}

// The hosts of the hops of the route device `d` holds; none without one.
std::vector<lumerk::sim::NodeIndex> route_hop_hosts(DeviceWorld& w, Device& d) {
  std::optional<lumerk::RouteId> held;
  d.service.node->with([&](std::optional<NodeHandle>& node) { held = node ? node->route_id : std::nullopt; });
  std::vector<lumerk::sim::NodeIndex> hosts;
  const auto info = held ? d.core->routing_table()->route_spec_store()->allocated_route_info(*held) : nullptr;
  if (!info) return hosts;
  for (const lumerk::NodeRef& hop : info->hop_node_refs)
    for (std::size_t k = 0; k < w.cores().size(); ++k)
      if (w.cores().core(k).node_id() == hop.best_node_id()) hosts.push_back(w.cores().core(k).host());
  return hosts;
}

constexpr const char* kStarting = "Lumerk: starting\u2026";
constexpr const char* kAttaching = "Lumerk: attaching\u2026";
constexpr const char* kDiscovering = "Lumerk: attached \u2022 discovering network\u2026";
constexpr const char* kAllocating = "Lumerk: online \u2022 allocating private route\u2026";
constexpr const char* kReady = "Lumerk: READY \u2022 private route active";

// Three devices on six public cores, each started by its own network task:
// two that know the public cores get ready and allocate their route, one
// left alone never does; node state through the API; one app message from
// device 0's core to device 1's service over device 1's route; then device
// 0's node shut down.
TEST(DeviceWorldOnSim, NetworkTasksStateAppMessageAndShutdown) {
  DeviceWorld w(DeviceWorldOptions{1, 3, 6});
  ASSERT_TRUE(w.start_public_cores());
  ASSERT_TRUE(w.start_device(2, /*alone=*/true));
  Device& alone = w.device(2);
  const LumerkAPI api_alone = alone.service.network_ready_check().value();
  EXPECT_FALSE(ready_of(w, api_alone));
  ASSERT_TRUE(w.start_device(0));
  ASSERT_TRUE(w.start_device(1));
  Device& a = w.device(0);
  Device& b = w.device(1);
  const LumerkAPI api_a = a.service.network_ready_check().value();

  const std::optional<Bytes> blob_a = w.wait_for_route(0);
  const std::optional<Bytes> blob = w.wait_for_route(1);
  ASSERT_TRUE(blob_a && blob) << "no route:" << w.readiness_text();
  // Passes go on: 10 s apart once the route is held.
  w.cores().run_for(35'000);

  for (Device* d : {&a, &b}) {
    auto state = state_of(w, d->service.network_ready_check().value());
    ASSERT_TRUE(state) << state.error().to_string();
    EXPECT_TRUE(state->attachment.public_internet_ready) << d->name;
    EXPECT_TRUE(state->network.started) << d->name;
    EXPECT_EQ(state->config.config.program_name, "tarnwick_messenger");
    EXPECT_EQ(state->config.config.namespace_, d->name);
    EXPECT_EQ(state->config.config.table_store.directory, (d->folder / "core" / "table_store").string());

    const std::vector<std::string> statuses = collapsed(d->seen->status_copies());
    ASSERT_GE(statuses.size(), 5u) << d->name;
    EXPECT_EQ(statuses[0], kStarting) << d->name;
    EXPECT_EQ(statuses[1], kAttaching) << d->name;
    EXPECT_EQ(statuses[2], kDiscovering) << d->name;
    EXPECT_EQ(statuses.back(), kReady) << d->name;
    const auto allocating = std::find(statuses.begin(), statuses.end(), kAllocating);
    EXPECT_LT(allocating, std::find(statuses.begin(), statuses.end(), kReady)) << d->name;
    for (uint64_t gap : gaps_of(*d, kDiscovering)) EXPECT_TRUE(gap >= 3000 && gap < 3500) << d->name << " " << gap;
    const std::vector<uint64_t> ready_gaps = gaps_of(*d, kReady);
    EXPECT_GE(ready_gaps.size(), 3u) << d->name;
    // The first READY is set twice in one pass: after the allocation, and by
    // the next pass 10 s later.
    for (uint64_t gap : ready_gaps) EXPECT_TRUE(gap >= 10'000 && gap < 10'500) << d->name << " " << gap;
    EXPECT_EQ(d->seen->route_copies().size(), 1u) << d->name;
    const NetworkMetrics m = d->service.network_metrics_snapshot();
    EXPECT_TRUE(m.public_internet_ready);
    EXPECT_TRUE(m.private_route_active);
    EXPECT_TRUE(m.listener_port.has_value());
    EXPECT_EQ(m.startup_error, std::nullopt);
  }
  EXPECT_EQ(b.service.current_route_blob(), blob);

  // Left alone, the third device discovers on every pass, 3 s apart, and
  // allocates nothing.
  EXPECT_FALSE(ready_of(w, api_alone));
  const std::vector<std::string> lonely = collapsed(alone.seen->status_copies());
  EXPECT_EQ(lonely, (std::vector<std::string>{kStarting, kAttaching, kDiscovering}));
  const std::vector<uint64_t> lonely_gaps = gaps_of(alone, kDiscovering);
  EXPECT_GE(lonely_gaps.size(), 10u);
  for (uint64_t gap : lonely_gaps) EXPECT_TRUE(gap >= 3000 && gap < 3500) << gap;
  EXPECT_TRUE(alone.seen->route_copies().empty());
  EXPECT_FALSE(alone.service.network_metrics_snapshot().private_route_active);

  // Device 0's core sends one app message to device 1's route.
  const Bytes message = {'h', 'e', 'l', 'l', 'o', 0, 0xff};
  ASSERT_TRUE(send_until_received(w, api_a, *blob, message, b)) << "device 1's service got no app message";
  const NetworkMetrics m = b.service.network_metrics_snapshot();
  EXPECT_EQ(m.last_rx_bytes, message.size());
  EXPECT_EQ(m.last_rx_payload_sha256->size(), 64u);
  EXPECT_EQ(m.last_rx_at->size(), 24u);
  const std::vector<Bytes> incoming = b.seen->incoming_copies();
  ASSERT_FALSE(incoming.empty());
  EXPECT_EQ(incoming.front(), message);
  EXPECT_EQ(m.rx_app_messages, incoming.size());
  EXPECT_EQ(a.service.network_metrics_snapshot().rx_app_messages, 0u);

  // Device 0's node is taken out and shut down; every copy sees it, and
  // its network task ends at its next pass without a status.
  std::optional<NodeHandle> taken;
  a.service.node->with([&](std::optional<NodeHandle>& node) { taken.swap(node); });
  ASSERT_TRUE(taken);
  EXPECT_EQ(a.service.network_ready_check().error(), "Lumerk is not ready.");
  EXPECT_FALSE(api_a.is_shutdown());
  w.run(std::move(taken->api).shutdown());
  EXPECT_TRUE(api_a.is_shutdown());
  auto after = state_of(w, api_a);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().variant(), lumerk::LumerkAPIError::Variant::NotInitialized);
  const std::size_t statuses_at_stop = a.seen->status_copies().size();
  w.cores().run_for(25'000);
  EXPECT_EQ(a.seen->status_copies().size(), statuses_at_stop);
  EXPECT_FALSE(b.service.network_ready_check().value().is_shutdown());
}

// The last tick each core posted, as milliseconds into the second.
struct TickPhases {
  std::mutex mutex;
  std::vector<int64_t> last_ms;
};

lumerk::Awaitable<void> note_tick(std::shared_ptr<TickPhases> phases, std::size_t core, lumerk::Timestamp at_us) {
  std::lock_guard lock(phases->mutex);
  phases->last_ms[core] = static_cast<int64_t>(at_us / 1000 % 1000);
  co_return;
}

// The public cores tick each on its own share of the second, however long
// the test's own thread takes between two steps, and the devices' cores
// between them: in step, their pings, route tests and relay checks would
// fall on the world's one thread at once every second, and hold up
// whatever else runs then (a delivery, a device's poll).
TEST(DeviceWorldOnSim, TheCoresTickEachOnItsOwnShareOfTheSecond) {
  constexpr std::size_t kPublic = 6, kDevices = 2, kCores = kPublic + kDevices;
  DeviceWorld w(DeviceWorldOptions{2, kDevices, kPublic});
  ASSERT_TRUE(w.start_public_cores());
  for (std::size_t i = 0; i < kDevices; ++i) ASSERT_TRUE(w.start_device(i));
  ASSERT_EQ(w.cores().size(), kCores);
  auto phases = std::make_shared<TickPhases>();
  phases->last_ms.assign(kCores, -1);
  std::vector<lumerk::EventBusSubscription> subscriptions;
  for (std::size_t k = 0; k < kCores; ++k)
    subscriptions.push_back(w.cores().core(k).event_bus().subscribe<lumerk::TickEvent>(
        [phases, k](std::shared_ptr<const lumerk::TickEvent> e) { return note_tick(phases, k, e->cur_tick_ts); }));
  w.cores().run_for(2'500);
  std::lock_guard lock(phases->mutex);
  for (std::size_t a = 0; a < kCores; ++a) {
    ASSERT_GE(phases->last_ms[a], 0) << "core" << a << " did not tick";
    for (std::size_t b = a + 1; b < kCores; ++b) {
      const int64_t apart = std::abs(phases->last_ms[a] - phases->last_ms[b]);
      // A sixth of the second is 166 ms; a device sits halfway between two
      // public cores, 83 ms from either.
      const int64_t least = b < kPublic ? 150 : 70;
      EXPECT_GE(std::min(apart, 1000 - apart), least)
          << "core" << a << " ticks at " << phases->last_ms[a] << " ms, core" << b << " at " << phases->last_ms[b];
    }
  }
}

// Device 1's route cut off from its hops until its core reports it dead:
// the service drops it, the network task allocates another one with the
// same steps (one more route callback, another fingerprint) and a peer's
// app message to the new blob arrives.
TEST(DeviceWorldOnSim, ARouteTheCoreReportsDeadIsRenewed) {
  DeviceWorld w(DeviceWorldOptions{2, 2, 6});
  ASSERT_TRUE(w.start_public_cores());
  ASSERT_TRUE(w.start_device(0));
  ASSERT_TRUE(w.start_device(1));
  Device& a = w.device(0);
  Device& b = w.device(1);
  const std::optional<Bytes> first = w.wait_for_route(1);
  ASSERT_TRUE(first && w.wait_for_route(0)) << "no route:" << w.readiness_text();
  const std::string first_fingerprint = *b.service.network_metrics_snapshot().private_route_fingerprint;

  // The hops of the held route, cut off from the device both ways.
  const std::vector<lumerk::sim::NodeIndex> cut = route_hop_hosts(w, b);
  ASSERT_FALSE(cut.empty());
  for (lumerk::sim::NodeIndex hop : cut) {
    w.cores().net().cut(b.core->host(), hop);
    w.cores().net().cut(hop, b.core->host());
  }
  // The network task's next pass may allocate the new route within one poll
  // of the drop, so the new route's callback counts as having seen it.
  ASSERT_TRUE(w.cores().run_until(
      [&] { return !b.service.network_metrics_snapshot().private_route_active || b.seen->route_copies().size() > 1; },
      600'000, 500))
      << "the core never reported the cut route dead";
  if (b.seen->route_copies().size() == 1) EXPECT_EQ(b.service.current_route_blob(), std::nullopt);

  ASSERT_TRUE(w.cores().run_until([&] { return b.seen->route_copies().size() == 2; }, 120'000, 500))
      << "no new route; status " << b.service.network_metrics_snapshot().status;
  const Bytes renewed = b.seen->route_copies().back();
  EXPECT_NE(renewed, *first);
  EXPECT_EQ(b.service.current_route_blob(), renewed);
  const NetworkMetrics m = b.service.network_metrics_snapshot();
  EXPECT_TRUE(m.private_route_active);
  EXPECT_NE(m.private_route_fingerprint, first_fingerprint);

  const Bytes message = {'a', 'g', 'a', 'i', 'n'};
  ASSERT_TRUE(send_until_received(w, a.service.network_ready_check().value(), renewed, message, b))
      << "no app message over the new route";
  EXPECT_EQ(b.seen->incoming_copies().front(), message);
  EXPECT_EQ(b.seen->route_copies().size(), 2u);
}

// Device 1 cut off from every public core that is not a hop of its route
// until its node is no longer ready for the public internet, then joined
// again until it is: the route lived through it, so the network task shows
// the status and hands the route callback nothing more.
TEST(DeviceWorldOnSim, ReadinessLostAndRegainedWithALiveRouteCallsBackOnce) {
  DeviceWorld w(DeviceWorldOptions{4, 2, 6});
  ASSERT_TRUE(w.start_public_cores());
  ASSERT_TRUE(w.start_device(0));
  ASSERT_TRUE(w.start_device(1));
  Device& b = w.device(1);
  const std::optional<Bytes> first = w.wait_for_route(1);
  ASSERT_TRUE(first) << "no route:" << w.readiness_text();

  const std::vector<lumerk::sim::NodeIndex> hops = route_hop_hosts(w, b);
  ASSERT_FALSE(hops.empty());
  std::vector<lumerk::sim::NodeIndex> cut;
  for (std::size_t k = 0; k < w.cores().size(); ++k) {
    const lumerk::sim::NodeIndex host = w.cores().core(k).host();
    if (host == b.core->host() || std::find(hops.begin(), hops.end(), host) != hops.end()) continue;
    cut.push_back(host);
  }
  for (lumerk::sim::NodeIndex host : cut) {
    w.cores().net().cut(b.core->host(), host);
    w.cores().net().cut(host, b.core->host());
  }
  const auto ready = [&] { return b.service.network_metrics_snapshot().public_internet_ready; };
  ASSERT_TRUE(w.cores().run_until([&] { return !ready(); }, 600'000, 500)) << "never lost readiness";
  EXPECT_TRUE(b.service.network_metrics_snapshot().private_route_active);
  EXPECT_EQ(b.service.current_route_blob(), first);
  for (lumerk::sim::NodeIndex host : cut) {
    w.cores().net().restore(b.core->host(), host);
    w.cores().net().restore(host, b.core->host());
  }
  ASSERT_TRUE(w.cores().run_until(ready, 600'000, 500)) << "never ready again:" << w.readiness_text();
  w.cores().run_for(25'000);
  EXPECT_EQ(b.seen->route_copies().size(), 1u);
  EXPECT_EQ(b.service.current_route_blob(), first);
  const std::vector<std::string> statuses = collapsed(b.seen->status_copies());
  const auto lost = std::find(statuses.begin(), statuses.end(), kDiscovering);
  ASSERT_NE(std::find(lost + 1, statuses.end(), kDiscovering), statuses.end()) << ::testing::PrintToString(statuses);
  EXPECT_EQ(statuses.back(), kReady);
}

// The core refuses the first allocation (the public cores drop every
// route statement from the moment the device is ready): "route pending",
// then a later pass allocates once they route again.
TEST(DeviceWorldOnSim, ARefusedAllocationIsPendingAndRetried) {
  auto refusing = std::make_shared<std::atomic<bool>>(false);
  DeviceWorldOptions options{3, 1, 6};
  auto gates = std::make_shared<HandlerGates>();
  gates->drop_route_statements = [refusing] { return refusing->load(); };
  options.adjust_public_core = [gates](std::size_t, lumerk::sim::testing::SimCoreOptions& o) {
    o.wrap_rpc_handlers = gated(gates);
  };
  DeviceWorld w(std::move(options));
  ASSERT_TRUE(w.start_public_cores());
  ASSERT_TRUE(w.start_device(0));
  Device& d = w.device(0);
  ASSERT_TRUE(w.cores().run_until(
      [&] {
        if (!d.core->attachment_manager()->get_lumerk_state().public_internet_ready) return false;
        refusing->store(true);
        return true;
      },
      120'000, 100))
      << "never ready:" << w.readiness_text();
  constexpr const char* kPending = "Lumerk: online \u2022 route pending";
  const auto pending = [&] {
    const std::vector<std::string> statuses = d.seen->status_copies();
    return std::find(statuses.begin(), statuses.end(), kPending) != statuses.end();
  };
  ::testing::internal::CaptureStderr();
  const bool was_pending = w.cores().run_until(pending, 60'000, 100);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  refusing->store(false);
  ASSERT_TRUE(was_pending) << "statuses: " << ::testing::PrintToString(collapsed(d.seen->status_copies()));
  EXPECT_NE(lines.find("[Lumerk] private route not ready yet: "), std::string::npos) << lines;
  EXPECT_TRUE(d.seen->route_copies().empty());
  EXPECT_FALSE(d.service.network_metrics_snapshot().private_route_active);

  ASSERT_TRUE(w.wait_for_route(0, 180'000))
      << "statuses: " << ::testing::PrintToString(collapsed(d.seen->status_copies()));
  const std::vector<std::string> statuses = collapsed(d.seen->status_copies());
  const auto first_pending = std::find(statuses.begin(), statuses.end(), kPending);
  EXPECT_LT(first_pending, std::find(statuses.begin(), statuses.end(), kReady));
  EXPECT_EQ(d.seen->route_copies().size(), 1u);
  EXPECT_TRUE(d.service.network_metrics_snapshot().private_route_active);
}

// The device's own start, with the started API also kept in `kept`.
lumerk::Awaitable<lumerk::APIResult<LumerkAPI>> kept_start(CoreStartFunction inner,
                                                           std::shared_ptr<Cell<std::optional<LumerkAPI>>> kept,
                                                           lumerk::UpdateCallback updates,
                                                           lumerk::LumerkConfig config) {
  auto starting = inner(std::move(updates), std::move(config));
  lumerk::APIResult<LumerkAPI> started = co_await std::move(starting);
  if (started) kept->set(*started);
  co_return started;
}

// The program quits as its network task starts the attach: the stop finds
// no node to take and waits for the task, which, once attached, shuts the
// node down itself, and shows no status after the stop's; then the program
// is told to exit.
TEST(DeviceWorldOnSim, AStopDuringTheAttachLeavesNoNodeRunning) {
  DeviceWorld w(DeviceWorldOptions{4, 1, 1});
  ASSERT_TRUE(w.start_public_cores());
  Device& d = w.device(0);
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> statuses;
    std::optional<NetworkService> service;
    bool node_at_stop = true;
  };
  auto seen = std::make_shared<Seen>();
  auto exit_code = std::make_shared<std::atomic<int>>(-1);
  NetworkService service = make_network_service(
      std::make_shared<const std::function<void(std::string)>>([seen, exit_code](std::string text) {
        std::optional<NetworkService> stopping;
        {
          std::lock_guard lock(seen->mutex);
          seen->statuses.push_back(text);
          if (text == kAttaching) {
            stopping = seen->service;
            seen->node_at_stop = stopping->network_ready_check().has_value();
          }
        }
        if (stopping) stop_network(*stopping, [exit_code](int code) { exit_code->store(code); });
      }),
      nullptr, nullptr);
  {
    std::lock_guard lock(seen->mutex);
    seen->service = service;
  }
  auto kept = std::make_shared<Cell<std::optional<LumerkAPI>>>();
  NetworkServiceOptions options;
  options.start_core = [inner = d.start_core, kept](lumerk::UpdateCallback updates, lumerk::LumerkConfig config) {
    return kept_start(inner, kept, std::move(updates), std::move(config));
  };
  lumerk::spawn_unjoined_on(w.cores().runtime().executor(), "start_network", start_network(service, options));
  const auto statuses = [&] {
    std::lock_guard lock(seen->mutex);
    return seen->statuses;
  };
  ASSERT_TRUE(w.cores().run_until(
      [&] {
        std::optional<LumerkAPI> api = kept->get();
        return api && api->is_shutdown();
      },
      30'000, 100))
      << "the node still runs; statuses: " << ::testing::PrintToString(statuses());
  w.cores().run_for(10'000);
  EXPECT_EQ(exit_code->load(), 0);
  EXPECT_EQ(statuses(), (std::vector<std::string>{kStarting, kAttaching, "Lumerk: stopping\u2026"}));
  EXPECT_EQ(service.network_ready_check().error(), "Lumerk is not ready.");
  std::lock_guard lock(seen->mutex);
  EXPECT_FALSE(seen->node_at_stop);
  seen->service.reset();
}

// The files of `folder` this process holds open.
std::vector<std::string> open_files_under(const std::filesystem::path& folder) {
  std::vector<std::string> open;
  std::error_code ec;
  const std::string prefix = std::filesystem::weakly_canonical(folder, ec).string() + "/";
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_error;
    const std::string target = std::filesystem::read_symlink(fd.path(), link_error).string();
    if (!link_error && target.starts_with(prefix)) open.push_back(target);
  }
  return open;
}

// The program quits `at` ms (simulated) into its network task's start, for
// each moment in turn on one device: it is told to exit only once no core
// start is under way, the node made is shut down (detached by its shut-down)
// and no file of its table store is open; the exit code is 0.
void quit_at_each_moment_of_the_start(const std::vector<uint32_t>& moments) {
  DeviceWorld w(DeviceWorldOptions{5, 1, 1});
  ASSERT_TRUE(w.start_public_cores());
  Device& d = w.device(0);
  const std::filesystem::path tables = d.folder / "core" / "table_store";
  for (uint32_t at : moments) {
    SCOPED_TRACE("quit " + std::to_string(at) + " ms into the start");
    struct Seen {
      std::mutex mutex;
      int starts_in_flight = 0;
      std::optional<LumerkAPI> api;
      // At the exit: its code, whether a start was under way, whether the
      // node still ran, the table store's open files.
      std::optional<int> code;
      bool starting_at_exit = false;
      bool running_at_exit = false;
      std::vector<std::string> open_at_exit;
    };
    auto seen = std::make_shared<Seen>();
    NetworkService service = make_network_service(nullptr, nullptr, nullptr);
    NetworkServiceOptions options;
    options.start_core = [inner = d.start_core, seen](
                             lumerk::UpdateCallback updates,
                             lumerk::LumerkConfig config) -> lumerk::Awaitable<lumerk::APIResult<LumerkAPI>> {
      {
        std::lock_guard lock(seen->mutex);
        ++seen->starts_in_flight;
      }
      auto starting = inner(std::move(updates), std::move(config));
      lumerk::APIResult<LumerkAPI> started = co_await std::move(starting);
      std::lock_guard lock(seen->mutex);
      --seen->starts_in_flight;
      if (started) seen->api = *started;
      co_return started;
    };
    lumerk::spawn_unjoined_on(w.cores().runtime().executor(), "start_network", start_network(service, options));
    if (at > 0) w.cores().run_for(at);
    ShellHandle exit = [seen, tables](int code) {
      std::vector<std::string> open = open_files_under(tables);
      std::lock_guard lock(seen->mutex);
      seen->code = code;
      seen->starting_at_exit = seen->starts_in_flight > 0;
      seen->running_at_exit = seen->api && !seen->api->is_shutdown();
      seen->open_at_exit = std::move(open);
    };
    w.run([](NetworkService s, ShellHandle e) -> lumerk::Awaitable<void> {
      stop_network(s, std::move(e));
      co_return;
    }(service, exit));
    const bool exited = w.cores().run_until(
        [&] {
          std::lock_guard lock(seen->mutex);
          return seen->code.has_value();
        },
        60'000, 10);
    ASSERT_TRUE(exited) << "the program was never told to exit";
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->code, 0);
    EXPECT_FALSE(seen->starting_at_exit) << "told to exit while the core was still starting";
    EXPECT_FALSE(seen->running_at_exit) << "told to exit with the node still running";
    EXPECT_TRUE(seen->open_at_exit.empty())
        << "told to exit with the table store open: " << ::testing::PrintToString(seen->open_at_exit);
    // Whatever the start left goes before the next moment's.
    ASSERT_TRUE(w.cores().run_until([&] { return !seen->api || seen->api->is_shutdown(); }, 60'000, 100));
  }
}

TEST(DeviceWorldOnSim, AQuitAtAnyMomentOfTheStartEndsTheProgramOnlyAfterTheNode) {
  quit_at_each_moment_of_the_start({0, 20, 100, 400, 1000, 1600});
}

// The same every 20 ms over the first two seconds (under the soak label).
TEST(DeviceWorldOnSim, DISABLED_AQuitEveryTwentyMsOfTheFirstTwoSecondsEndsTheProgramOnlyAfterTheNode) {
  std::vector<uint32_t> moments;
  for (uint32_t at = 0; at <= 2000; at += 20) moments.push_back(at);
  quit_at_each_moment_of_the_start(moments);
}

// Device 1 stopped as the program stops on quit: its rendezvous record
// says it is offline with no route, and its node is shut down and gone
// from the network, so what device 0 still sends to its old route reaches
// nothing (an app message is a statement: the sending core hands it on and
// hears no answer either way). Started again on its folder, it is the same
// node (its keys are in the folder) on a new host with a new route, which
// device 0 reaches; its state and history file are those of before.
TEST(DeviceWorldOnSim, AStoppedDeviceIsGoneUntilItStartsAgain) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  DeviceWorld w(DeviceWorldOptions{6, 2, 6});
  ASSERT_TRUE(w.start_public_cores());
  ASSERT_TRUE(w.start_device(0));
  ASSERT_TRUE(w.start_device(1));
  Device& a = w.device(0);
  Device& b = w.device(1);
  const std::optional<Bytes> first = w.wait_for_route(1);
  ASSERT_TRUE(first && w.wait_for_route(0)) << "no route:" << w.readiness_text();
  auto signed_up = sign_up_local_identity(*b.state, "Robin");
  ASSERT_TRUE(signed_up) << signed_up.error();
  const SecureContext robin = *b.state->context.get();
  // The device's rendezvous record, as its publication leaves it.
  const std::string online = R"({"status":"online"})";
  auto record =
      w.run(b.service.publish_own_dht_record(Bytes(online.begin(), online.end()), std::nullopt, std::nullopt));
  ASSERT_TRUE(record) << record.error();
  ASSERT_TRUE(write_rendezvous_record_key(*b.state, robin.user_id, robin.device_id, record->record_key));
  ASSERT_TRUE(write_rendezvous_owner_key(*b.state, robin.user_id, robin.device_id, record->owner_keypair));
  const std::shared_ptr<MessengerServiceState> state = b.state;
  const LumerkAPI first_api = b.service.network_ready_check().value();
  const lumerk::NodeId node = b.core->node_id();
  const lumerk::sim::NodeIndex first_host = b.core->host();
  const NetworkService stopped = b.service;

  ASSERT_TRUE(w.stop_device(1));
  EXPECT_EQ(b.seen->exit_copies(), std::vector<int>{0});
  EXPECT_EQ(b.seen->status_copies().back(), "Lumerk: stopping\u2026");
  EXPECT_TRUE(first_api.is_shutdown());
  EXPECT_EQ(b.core, nullptr);
  EXPECT_EQ(b.service.network_ready_check().error(), "Lumerk is not ready.");

  // What device 0 reads of it: offline, no route.
  auto offline = w.run(a.service.read_dht_record_value(record->record_key));
  ASSERT_TRUE(offline) << offline.error();
  const RendezvousRecord last = parse_rendezvous_record(offline->data).value();
  EXPECT_EQ(last.status, "offline");
  EXPECT_EQ(last.route_blob, "");
  EXPECT_EQ(last.user_id, robin.user_id);
  // Device 0's sends to the old route: nothing arrives.
  const std::size_t received = b.seen->incoming_copies().size();
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto sent = w.run(a.service.send_app_message(*first, Bytes{'g', 'o', 'n', 'e'}));
    EXPECT_TRUE(sent) << sent.error();
    w.cores().run_for(10'000);
  }
  EXPECT_EQ(b.seen->incoming_copies().size(), received);
  // Its network task ended with the stop: no status after the stop's.
  const std::size_t statuses_at_stop = b.seen->status_copies().size();
  w.cores().run_for(25'000);
  EXPECT_EQ(b.seen->status_copies().size(), statuses_at_stop);

  // Started again: a new service and a new host for the same node, whose
  // network task shows its statuses from the start and allocates a new
  // route.
  ASSERT_TRUE(w.start_device(1));
  const std::optional<Bytes> second = w.wait_for_route(1);
  ASSERT_TRUE(second) << "no route after the restart:" << w.readiness_text();
  EXPECT_NE(*second, *first);
  EXPECT_EQ(b.seen->route_copies().size(), 2u);
  EXPECT_EQ(b.service.current_route_blob(), second);
  EXPECT_TRUE(b.service.network_metrics_snapshot().private_route_active);
  EXPECT_FALSE(stopped.network_ready_check());
  ASSERT_NE(b.core, nullptr);
  EXPECT_EQ(b.core->node_id(), node);
  EXPECT_NE(b.core->host(), first_host);
  const std::vector<std::string> statuses = b.seen->status_copies();
  ASSERT_GT(statuses.size(), statuses_at_stop);
  EXPECT_EQ(statuses[statuses_at_stop], kStarting);
  EXPECT_EQ(statuses.back(), kReady);
  // (The stopped core is left out of the readiness text.)
  EXPECT_FALSE(w.readiness_text().empty());

  const Bytes message = {'b', 'a', 'c', 'k'};
  ASSERT_TRUE(send_until_received(w, a.service.network_ready_check().value(), *second, message, b))
      << "no app message over the new route";
  EXPECT_EQ(b.seen->incoming_copies().back(), message);

  // The state and the history file of before: the identity signs in again.
  EXPECT_EQ(b.state, state);
  EXPECT_EQ(b.state->context.get()->user_id, robin.user_id);
  auto again = sign_in_local_identity(*b.state, "Robin");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(b.state->context.get()->user_id, robin.user_id);
  EXPECT_EQ(b.state->context.get()->device_id, robin.device_id);
  EXPECT_EQ(b.state->context.get()->identity_keypair->public_key, robin.identity_keypair->public_key);
}

// Two devices of one user in one keyring: each device's service state
// names its own vault application, so their device ids and their entries
// of the same service and account stay apart.
TEST(DeviceWorldVault, TwoDevicesOfOneUserKeepTheirOwnEntries) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  DeviceWorld w;
  MessengerServiceState& one = *w.device(0).state;
  MessengerServiceState& two = *w.device(1).state;
  ASSERT_NE(one.vault_application, two.vault_application);

  auto signed_up = sign_up_local_identity(one, "Robin");
  ASSERT_TRUE(signed_up) << signed_up.error();
  const SecureContext first = *one.context.get();
  // The same identity on the second device: its key in that device's scope.
  std::array<uint8_t, 32> secret{};
  {
    auto stored = read_identity_key(one, first.user_id);
    ASSERT_TRUE(stored && *stored);
    std::copy((*stored)->begin(), (*stored)->end(), secret.begin());
  }
  ASSERT_TRUE(write_identity_key(two, first.user_id, secret));
  auto loaded = load_identity_key(two, LocalIdentity{"Robin", "online", "", "{}", first.user_id});
  ASSERT_TRUE(loaded) << loaded.error();
  const SecureContext second = *two.context.get();
  EXPECT_EQ(second.user_id, first.user_id);
  EXPECT_EQ(second.identity_keypair->public_key, first.identity_keypair->public_key);
  EXPECT_NE(second.device_id, first.device_id);

  // Each device's rendezvous entry, and an identity entry written on one.
  ASSERT_TRUE(vault_write_entry(one.vault_application, kRendezvousRecordService,
                                device_account(first.user_id, first.device_id), "record one"));
  ASSERT_TRUE(vault_write_entry(two.vault_application, kRendezvousRecordService,
                                device_account(first.user_id, second.device_id), "record two"));
  ASSERT_TRUE(write_identity_record_key(one, first.user_id, "directory one"));
  EXPECT_EQ(read_rendezvous_record_key(one, first.user_id, first.device_id).value(), "record one");
  EXPECT_EQ(read_rendezvous_record_key(two, first.user_id, second.device_id).value(), "record two");
  EXPECT_EQ(read_rendezvous_record_key(two, first.user_id, first.device_id).value(), std::nullopt);
  EXPECT_EQ(read_identity_record_key(one, first.user_id).value(), "directory one");
  EXPECT_EQ(read_identity_record_key(two, first.user_id).value(), std::nullopt);

  // Signed in again, each device reads its own.
  ASSERT_TRUE(load_identity_key(one, LocalIdentity{"Robin", "online", "", "{}", first.user_id}));
  ASSERT_TRUE(load_identity_key(two, LocalIdentity{"Robin", "online", "", "{}", first.user_id}));
  EXPECT_EQ(one.context.get()->device_id, first.device_id);
  EXPECT_EQ(two.context.get()->device_id, second.device_id);
  EXPECT_EQ(one.context.get()->rendezvous_record_key, "record one");
  EXPECT_EQ(two.context.get()->rendezvous_record_key, "record two");
  EXPECT_EQ(two.context.get()->identity_record_key, std::nullopt);
  // And the product's own application holds nothing of theirs.
  EXPECT_FALSE(lumerk::SecureKeyring(std::string(kVaultApplication)).get_value(kDeviceIdService, kDeviceIdAccount));
}

}  // namespace
}  // namespace messenger::testing
