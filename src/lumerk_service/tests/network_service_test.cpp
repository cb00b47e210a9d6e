#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/lumerk_service/testing/unstarted_api.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/testing/manual_clock.h"
#include "src/lumerk_service/network_service.h"

namespace messenger {
namespace {

using testing::unstarted_api;

using lumerk::LumerkAPI;
using lumerk::LumerkUpdate;
using Bytes = std::vector<uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

lumerk::RouteId route_id(uint8_t fill) {
  return lumerk::RouteId(lumerk::kCryptoKindLMK0, lumerk::BareRouteId(Bytes(32, fill)));
}

// What the callbacks were handed.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> statuses;
  std::vector<Bytes> incoming;
  std::vector<Bytes> routes;
};

struct Fixture {
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  NetworkService service =
      make_network_service(std::make_shared<const std::function<void(std::string)>>([seen = seen](std::string s) {
                             std::lock_guard lock(seen->mutex);
                             seen->statuses.push_back(std::move(s));
                           }),
                           std::make_shared<const std::function<void(Bytes)>>([seen = seen](Bytes b) {
                             std::lock_guard lock(seen->mutex);
                             seen->incoming.push_back(std::move(b));
                           }),
                           std::make_shared<const std::function<void(Bytes)>>([seen = seen](Bytes b) {
                             std::lock_guard lock(seen->mutex);
                             seen->routes.push_back(std::move(b));
                           }));
};

TEST(NetworkServiceJson, FreshServiceMatchesTheGoldenText) {
  Fixture f;
  EXPECT_EQ(network_status_json(f.service.network_metrics_snapshot()).dump(),
            R"({"status":"","publicInternetReady":false,"privateRouteActive":false,"privateRouteFingerprint":null,)"
            R"("txAppMessages":0,"rxAppMessages":0,"txFailures":0,"lastTxAt":null,"lastTxBytes":null,)"
            R"("lastTxPayloadSha256":null,"lastTxRouteSha256":null,"lastRxAt":null,"lastRxBytes":null,)"
            R"("lastRxPayloadSha256":null,"dhtReads":0,"dhtWrites":0,"dhtFailures":0,"lastDhtReadAt":null,)"
            R"("lastDhtWriteAt":null,"lastDhtRecordKey":null,"lastDhtWriter":null,"lastDhtValueSha256":null,)"
            R"("listenerPort":null,"startupError":null})");
  EXPECT_FALSE(f.service.stopping->load());
}

TEST(NetworkServiceJson, SetValuesKeepTheirTypesAndOrder) {
  NetworkMetrics m;
  m.status = "Lumerk: READY \u2022 private route active";
  m.public_internet_ready = true;
  m.tx_app_messages = 18'446'744'073'709'551'615u;
  m.last_rx_bytes = 0;
  m.listener_port = 5151;
  m.startup_error = "Attach failed: x";
  const nlohmann::ordered_json j = network_status_json(m);
  ASSERT_EQ(j.size(), 24u);
  EXPECT_EQ(j.begin().key(), "status");
  EXPECT_EQ((--j.end()).key(), "startupError");
  EXPECT_EQ(j["status"], m.status);
  EXPECT_EQ(j["publicInternetReady"], true);
  EXPECT_EQ(j["txAppMessages"].get<uint64_t>(), 18'446'744'073'709'551'615u);
  EXPECT_TRUE(j["lastRxBytes"].is_number_unsigned());
  EXPECT_EQ(j["lastRxBytes"], 0);
  EXPECT_EQ(j["listenerPort"], 5151);
  EXPECT_EQ(j["startupError"], "Attach failed: x");
  EXPECT_TRUE(j["lastRxAt"].is_null());
}

// Readiness and the route blob before the handle, with it (before and
// after a route), and once the handle is taken out; copies of the service
// see the same.
TEST(NetworkServiceNode, ReadinessAndRouteBlobFollowTheHandle) {
  lumerk::Runtime rt{1};
  Fixture f;
  const NetworkService copy = f.service;
  const Bytes blob = bytes_of("route blob \x01\x02");

  struct Stage {
    std::string name;
    std::function<void()> step;
    bool ready;
    std::optional<Bytes> route_blob;
  };
  const std::vector<Stage> stages = {
      {"before the handle", [] {}, false, std::nullopt},
      {"after store_api_handle", [&] { f.service.store_api_handle(unstarted_api("ns_readiness")); }, true,
       std::nullopt},
      {"after the route", [&] { f.service.on_private_route_allocated(route_id(1), blob); }, true, blob},
      {"after the handle is taken out", [&] { f.service.node->set(std::nullopt); }, false, std::nullopt},
  };
  for (const Stage& stage : stages) {
    stage.step();
    for (const NetworkService* s : {static_cast<const NetworkService*>(&f.service), &copy}) {
      auto api = s->network_ready_check();
      EXPECT_EQ(api.has_value(), stage.ready) << stage.name;
      if (!api) EXPECT_EQ(api.error(), "Lumerk is not ready.") << stage.name;
      if (api) EXPECT_FALSE(api->is_shutdown()) << stage.name;
      EXPECT_EQ(s->current_route_blob(), stage.route_blob) << stage.name;
    }
  }
  // Route state in the metrics survives the handle.
  const NetworkMetrics m = copy.network_metrics_snapshot();
  EXPECT_TRUE(m.private_route_active);
  EXPECT_TRUE(m.private_route_fingerprint.has_value());
  // The handle handed out is the node's own API: a shut-down through it is
  // seen by every copy.
  f.service.store_api_handle(unstarted_api("ns_readiness_2"));
  LumerkAPI held = f.service.network_ready_check().value();
  LumerkAPI other = copy.network_ready_check().value();
  rt.block_on(std::move(held).shutdown());
  EXPECT_TRUE(other.is_shutdown());
}

TEST(NetworkServiceNode, StoringAHandleDropsTheRouteOfTheOldOne) {
  lumerk::Runtime rt{1};
  Fixture f;
  f.service.store_api_handle(unstarted_api("ns_store_1"));
  f.service.on_private_route_allocated(route_id(1), bytes_of("old"));
  f.service.store_api_handle(unstarted_api("ns_store_2"));
  EXPECT_EQ(f.service.current_route_blob(), std::nullopt);
  f.service.node->with([](std::optional<NodeHandle>& node) {
    ASSERT_TRUE(node);
    EXPECT_FALSE(node->route_id);
  });
  f.service.node->set(std::nullopt);
}

TEST(NetworkServiceRoute, FingerprintIsTheFirstSixteenHexDigitsOfTheBlobsSha256) {
  lumerk::Runtime rt{1};
  Fixture f;
  f.service.store_api_handle(unstarted_api("ns_fingerprint"));
  // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad
  f.service.on_private_route_allocated(route_id(1), bytes_of("abc"));
  NetworkMetrics m = f.service.network_metrics_snapshot();
  EXPECT_TRUE(m.private_route_active);
  EXPECT_EQ(m.private_route_fingerprint, "ba7816bf8f01cfea");

  // A second allocation replaces id, blob and fingerprint.
  // SHA-256("") = e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855
  f.service.on_private_route_allocated(route_id(2), Bytes{});
  EXPECT_EQ(f.service.current_route_blob(), Bytes{});
  f.service.node->with([](std::optional<NodeHandle>& node) {
    ASSERT_TRUE(node && node->route_id);
    EXPECT_EQ(*node->route_id, route_id(2));
  });
  m = f.service.network_metrics_snapshot();
  EXPECT_EQ(m.private_route_fingerprint, "e3b0c44298fc1c14");

  // Without a node the metrics still change and the route is dropped.
  f.service.node->set(std::nullopt);
  f.service.on_private_route_allocated(route_id(3), bytes_of("abc"));
  m = f.service.network_metrics_snapshot();
  EXPECT_TRUE(m.private_route_active);
  EXPECT_EQ(m.private_route_fingerprint, "ba7816bf8f01cfea");
  EXPECT_EQ(f.service.current_route_blob(), std::nullopt);
  f.service.store_api_handle(unstarted_api("ns_fingerprint_2"));
  EXPECT_EQ(f.service.current_route_blob(), std::nullopt);
  f.service.node->with([](std::optional<NodeHandle>& node) { EXPECT_FALSE(node->route_id); });
  // The allocation calls no callback itself.
  EXPECT_TRUE(f.seen->routes.empty());
  f.service.node->set(std::nullopt);
}

TEST(NetworkServiceStatus, TextIsStoredThenHandedOn) {
  Fixture f;
  const NetworkService copy = f.service;
  f.service.set_status_text("Lumerk: starting\u2026");
  copy.set_status_text(std::string("Lumerk: startup failed on port ") + std::to_string(5151));
  EXPECT_EQ(f.service.network_metrics_snapshot().status, "Lumerk: startup failed on port 5151");
  EXPECT_EQ(f.seen->statuses,
            (std::vector<std::string>{"Lumerk: starting\u2026", "Lumerk: startup failed on port 5151"}));
}

// What the windows say of the network in each of its states, from the
// node's start to its private route and while it stops: the footer's line
// and the status text both come from the one state the task stored.
TEST(NetworkStateLine, SaysWhyTheNetworkIsNotThereYet) {
  const auto metrics = [](NetworkPhase phase, std::string status, bool route = false) {
    NetworkMetrics m;
    m.phase = phase;
    m.status = std::move(status);
    m.private_route_active = route;
    return m;
  };
  NetworkMetrics waiting = metrics(NetworkPhase::blocked, "No Secret Service is running or unlocked: gone");
  waiting.startup_error = waiting.status;
  const struct {
    const char* what;
    NetworkMetrics metrics;
    bool stopping;
    NetworkPhase phase;
    std::optional<std::string> line;
  } cases[] = {
      {"before the task's first text", NetworkMetrics{}, false, NetworkPhase::starting, "Lumerk: starting\u2026"},
      {"starting", metrics(NetworkPhase::starting, "Lumerk: starting\u2026"), false, NetworkPhase::starting,
       "Lumerk: starting\u2026"},
      {"waiting for a Secret Service", waiting, false, NetworkPhase::blocked, *waiting.startup_error},
      {"no listener port", metrics(NetworkPhase::blocked, "Lumerk: no listener port available"), false,
       NetworkPhase::blocked, "Lumerk: no listener port available"},
      {"looking for the network",
       metrics(NetworkPhase::connecting, "Lumerk: attached \u2022 discovering network\u2026"), false,
       NetworkPhase::connecting, "Connecting to Lumerk\u2026"},
      {"readiness lost with a route",
       metrics(NetworkPhase::connecting, "Lumerk: attached \u2022 discovering network\u2026", true), false,
       NetworkPhase::connecting, "Connecting to Lumerk\u2026"},
      {"looked for a minute", metrics(NetworkPhase::unreachable, "Lumerk unreachable: no bootstrap node answered"),
       false, NetworkPhase::unreachable, "Lumerk unreachable: no bootstrap node answered"},
      {"online without a route yet", metrics(NetworkPhase::online, "Lumerk: online \u2022 route pending"), false,
       NetworkPhase::online, "Lumerk: online \u2022 allocating private route\u2026"},
      {"private route active", metrics(NetworkPhase::ready, "Lumerk: READY \u2022 private route active", true), false,
       NetworkPhase::ready, std::nullopt},
      {"the route reported dead", metrics(NetworkPhase::ready, "Lumerk: READY \u2022 private route active"), false,
       NetworkPhase::online, "Lumerk: online \u2022 allocating private route\u2026"},
      {"stopping", metrics(NetworkPhase::ready, "Lumerk: READY \u2022 private route active", true), true,
       NetworkPhase::stopping, "Lumerk: stopping\u2026"},
  };
  for (const auto& c : cases) {
    const NetworkState state = network_state_of(c.metrics, c.stopping);
    EXPECT_EQ(state.phase, c.phase) << c.what;
    EXPECT_EQ(network_state_line(state), c.line) << c.what;
  }
}

// The phase and its text are stored together, then the text handed on.
TEST(NetworkStateLine, StateAndTextChangeTogether) {
  Fixture f;
  f.service.set_network_state(NetworkPhase::unreachable, "Lumerk unreachable: no bootstrap node answered");
  const NetworkState state = f.service.network_state();
  EXPECT_EQ(state.phase, NetworkPhase::unreachable);
  EXPECT_EQ(state.status, "Lumerk unreachable: no bootstrap node answered");
  EXPECT_EQ(f.seen->statuses, std::vector<std::string>{"Lumerk unreachable: no bootstrap node answered"});
  f.service.stopping->store(true);
  EXPECT_EQ(f.service.network_state().phase, NetworkPhase::stopping);
  EXPECT_EQ(f.service.network_state().status, "Lumerk: stopping\u2026");
}

// One update of each kind; an app message of `size` bytes.
std::vector<LumerkUpdate> every_other_kind() {
  std::vector<LumerkUpdate> out;
  out.push_back(LumerkUpdate{lumerk::log::Record{lumerk::log::Level::Info, "net", "hello", {}}});
  out.push_back(LumerkUpdate{lumerk::ReceivedAppCall{std::nullopt, std::nullopt, bytes_of("call"), 7}});
  lumerk::LumerkStateAttachment attachment;
  attachment.public_internet_ready = true;
  out.push_back(LumerkUpdate{attachment});
  out.push_back(LumerkUpdate{lumerk::LumerkStateNetwork{}});
  out.push_back(LumerkUpdate{lumerk::LumerkStateConfig{}});
  out.push_back(LumerkUpdate{lumerk::DeadRouteReport{{route_id(1)}, {route_id(2)}}});
  out.push_back(LumerkUpdate{lumerk::ValueChangeReport{
      lumerk::RecordKey(lumerk::kCryptoKindLMK0,
                        lumerk::BareRecordKey{lumerk::BareOpaqueRecordKey(Bytes(32, 9)), std::nullopt}),
      {},
      0,
      std::nullopt}});
  return out;
}

TEST(NetworkServiceUpdates, OnlyAppMessagesAreCountedAndHandedOn) {
  // 2026-03-09T09:05:07.250Z
  lumerk::testing::ScopedManualClock clock(1'773'047'107'250'400);
  Fixture f;
  const lumerk::UpdateCallback callback = network_update_callback(f.service);

  const std::vector<LumerkUpdate> others = every_other_kind();
  ASSERT_EQ(others.size(), std::variant_size_v<LumerkUpdate::Payload> - 1);
  for (const LumerkUpdate& u : others) {
    EXPECT_NE(u.kind(), LumerkUpdate::Kind::AppMessage);
    (*callback)(u);
    EXPECT_EQ(f.service.network_metrics_snapshot(), NetworkMetrics{}) << static_cast<int>(u.kind());
  }
  EXPECT_TRUE(f.seen->incoming.empty());

  struct Case {
    std::size_t size;
    std::string digest;
  };
  const Case cases[] = {
      {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      // 32768 zero bytes.
      {32768, "c35020473aed1b4642cd726cad727b63fff2824ad68cedd7ffb73c7cbd890479"},
  };
  uint64_t count = 0;
  for (const Case& c : cases) {
    const Bytes message(c.size, 0);
    (*callback)(LumerkUpdate{lumerk::ReceivedAppMessage{std::nullopt, route_id(5), message}});
    ++count;
    const NetworkMetrics m = f.service.network_metrics_snapshot();
    EXPECT_EQ(m.rx_app_messages, count);
    EXPECT_EQ(m.last_rx_bytes, c.size);
    EXPECT_EQ(m.last_rx_payload_sha256, c.digest);
    EXPECT_EQ(m.last_rx_at, "2026-03-09T09:05:07.250Z");
    ASSERT_EQ(f.seen->incoming.size(), count);
    EXPECT_EQ(f.seen->incoming.back(), message);
  }
  // Nothing else of the metrics moved.
  NetworkMetrics rest = f.service.network_metrics_snapshot();
  rest.rx_app_messages = 0;
  rest.last_rx_at.reset();
  rest.last_rx_bytes.reset();
  rest.last_rx_payload_sha256.reset();
  EXPECT_EQ(rest, NetworkMetrics{});
}

// A dead-route report of the core drops the held route only when it names
// it; the fingerprint stays as the last route's.
TEST(NetworkServiceUpdates, AReportNamingTheHeldRouteDropsIt) {
  lumerk::Runtime rt{1};
  Fixture f;
  const lumerk::UpdateCallback callback = network_update_callback(f.service);
  f.service.store_api_handle(unstarted_api("ns_dead_route"));
  f.service.on_private_route_allocated(route_id(1), bytes_of("abc"));
  const NetworkMetrics before = f.service.network_metrics_snapshot();

  (*callback)(LumerkUpdate{lumerk::DeadRouteReport{{route_id(2)}, {route_id(1)}}});
  EXPECT_EQ(f.service.current_route_blob(), bytes_of("abc"));
  EXPECT_EQ(f.service.network_metrics_snapshot(), before);

  (*callback)(LumerkUpdate{lumerk::DeadRouteReport{{route_id(3), route_id(1)}, {}}});
  EXPECT_EQ(f.service.current_route_blob(), std::nullopt);
  f.service.node->with([](std::optional<NodeHandle>& node) {
    ASSERT_TRUE(node);
    EXPECT_FALSE(node->route_id);
  });
  NetworkMetrics after = f.service.network_metrics_snapshot();
  EXPECT_FALSE(after.private_route_active);
  EXPECT_EQ(after.private_route_fingerprint, "ba7816bf8f01cfea");
  after.private_route_active = true;
  EXPECT_EQ(after, before);
  EXPECT_TRUE(f.seen->incoming.empty());
  EXPECT_TRUE(f.seen->routes.empty());
  f.service.node->set(std::nullopt);
}

// A callback may call back into the service: none is called under a lock
// (with one held, these calls would never return).
TEST(NetworkServiceLocks, CallbacksRunAfterTheLocksAreReleased) {
  lumerk::Runtime rt{1};
  auto service = std::make_shared<std::optional<NetworkService>>();
  std::vector<std::string> seen;
  auto reenter = [service, &seen](std::string what) {
    const NetworkMetrics m = (*service)->network_metrics_snapshot();
    (void)(*service)->network_ready_check();
    (void)(*service)->current_route_blob();
    seen.push_back(what + " " + std::to_string(m.rx_app_messages) + " " + m.status);
  };
  *service = make_network_service(
      std::make_shared<const std::function<void(std::string)>>([reenter](std::string) { reenter("status"); }),
      std::make_shared<const std::function<void(Bytes)>>([reenter](Bytes) { reenter("incoming"); }),
      std::make_shared<const std::function<void(Bytes)>>([reenter](Bytes) { reenter("route"); }));
  (*service)->store_api_handle(unstarted_api("ns_reenter"));
  (*service)->set_status_text("Lumerk: attaching\u2026");
  (*(network_update_callback(**service)))(LumerkUpdate{lumerk::ReceivedAppMessage{std::nullopt, std::nullopt, {}}});
  (*service)->on_private_route_allocated(route_id(1), bytes_of("blob"));
  EXPECT_EQ(seen, (std::vector<std::string>{"status 0 Lumerk: attaching\u2026", "incoming 1 Lumerk: attaching\u2026"}));
  (*service)->node->set(std::nullopt);
  service->reset();
}

TEST(NetworkServiceCallbacks, MissingCallbacksDoNothing) {
  NetworkService service = make_network_service(nullptr, nullptr, nullptr);
  service.set_status_text("Lumerk: starting\u2026");
  (*network_update_callback(service))(LumerkUpdate{lumerk::ReceivedAppMessage{std::nullopt, std::nullopt, {1}}});
  (*service.route_callback)(Bytes{1});
  EXPECT_EQ(service.network_metrics_snapshot().rx_app_messages, 1u);
}

// Updates, route allocations, status texts and snapshots from several
// threads at once (the ThreadSanitizer build checks the locking): every
// message is counted, and every snapshot is a consistent copy.
TEST(NetworkServiceLocks, UpdatesRouteAllocationsAndSnapshotsInParallel) {
  lumerk::Runtime rt{1};
  Fixture f;
  f.service.store_api_handle(unstarted_api("ns_parallel"));
  const lumerk::UpdateCallback callback = network_update_callback(f.service);
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::atomic<bool> inconsistent{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const NetworkService copy = f.service;
      for (int i = 0; i < kRounds; ++i) {
        (*callback)(LumerkUpdate{lumerk::ReceivedAppMessage{std::nullopt, std::nullopt, Bytes(i % 7, uint8_t(t))}});
        const Bytes blob(1 + (i % 5), uint8_t(i));
        copy.on_private_route_allocated(route_id(uint8_t(i)), blob);
        const NetworkMetrics m = copy.network_metrics_snapshot();
        if (m.last_rx_bytes && m.last_rx_bytes > 6) inconsistent = true;
        if (!m.private_route_active) inconsistent = true;
        if (const auto current = copy.current_route_blob(); !current || current->empty()) inconsistent = true;
        if (!copy.network_ready_check()) inconsistent = true;
        if (i % 50 == 0) copy.set_status_text("Lumerk: online \u2022 route pending");
        (void)network_status_json(m).dump();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(inconsistent.load());
  EXPECT_EQ(f.service.network_metrics_snapshot().rx_app_messages, uint64_t{kThreads * kRounds});
  EXPECT_EQ(f.seen->incoming.size(), std::size_t{kThreads * kRounds});
  EXPECT_EQ(f.seen->statuses.size(), std::size_t{kThreads * (kRounds / 50)});
  f.service.node->set(std::nullopt);
}

}  // namespace
}  // namespace messenger
