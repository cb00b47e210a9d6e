#include "src/lumerk_service/testing/device_world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "lumerk_core/attachment_manager/attachment_manager.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"
#include "src/lumerk_service/start_network.h"
#include "src/lumerk_service/stop_network.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"

namespace messenger::testing {

namespace {

using lumerk::sim::testing::SimCore;
using lumerk::sim::testing::SimCoreOptions;
using lumerk::sim::testing::SimCores;

template <class T>
std::shared_ptr<const std::function<void(T)>> recorder(std::shared_ptr<DeviceCallbacks> seen,
                                                       std::vector<T> DeviceCallbacks::*list) {
  return std::make_shared<const std::function<void(T)>>([seen = std::move(seen), list](T value) {
    std::lock_guard lock(seen->mutex);
    ((*seen).*list).push_back(std::move(value));
  });
}

constexpr uint64_t kTickUs = uint64_t{lumerk::AttachmentManager::kTickIntervalMs} * 1000;

// Waits until the clock is `phase_us` into a second counted from `origin_us`
// (at once when it is there).
lumerk::Awaitable<void> wait_for_phase(uint64_t origin_us, uint64_t phase_us) {
  const uint64_t at_us = (lumerk::raw_timestamp() - origin_us) % kTickUs;
  const uint64_t left_ms = ((phase_us + kTickUs - at_us) % kTickUs) / 1000;
  if (left_ms > 0) co_await lumerk::sleep(static_cast<uint32_t>(left_ms));
}

// Cores on machines of their own tick each on its own phase of the second,
// which the core's start-up sets. Started in one simulated instant, the
// public cores ticked in step, and every second their pings, route tests and
// relay checks ran at once on the world's one thread, holding up whatever
// else was under way then (a delivery in that window took two to three
// times as long as the others). Each starts at its own share of the second
// after the first, all in one task of the world: between two steps of the
// test the world's clock runs on by itself whenever its thread is idle, so
// a wait begun from the test's thread can start (and end) up to seconds
// after the time it was measured from. `origin_us` is set to the first
// core's start, from which the shares are counted.
lumerk::Awaitable<bool> start_in_phases(SimCores& cores, const DeviceWorldOptions& world,
                                        std::shared_ptr<std::atomic<int64_t>> origin_us) {
  const lumerk::Timestamp first = lumerk::raw_timestamp();
  origin_us->store(static_cast<int64_t>(first));
  for (std::size_t i = 0; i < world.public_cores; ++i) {
    co_await wait_for_phase(first, kTickUs * i / world.public_cores);
    SimCoreOptions options;
    // A public host's address is its own and static: it publishes its peer
    // info at once.
    options.adjust_config = [](lumerk::LumerkConfig& c) { c.network.detect_address_changes = false; };
    if (world.adjust_public_core) world.adjust_public_core(i, options);
    lumerk::UpdateCallback updates = options.update_callback;
    if (!updates) updates = std::make_shared<const lumerk::UpdateCallbackFn>([](lumerk::LumerkUpdate) {});
    const std::string name = "core" + std::to_string(cores.size());
    auto start = cores.core_start_on_new_host(std::move(options));
    auto started = co_await start(std::move(updates), cores.core_config(name));
    EXPECT_TRUE(started) << name << ": " << started.error().to_string();
    if (!started) co_return false;
  }
  co_return true;
}

// Where device `i` of `devices` ticks, counted from the first public core's
// tick: between two public cores' shares, so that no device's ticks meet a
// public core's (or, while there are no more devices than public cores,
// another device's). Past one device a gap, the gap is shared evenly.
uint64_t device_phase_us(std::size_t i, std::size_t devices, std::size_t public_cores) {
  if (public_cores == 0) return kTickUs * i / std::max<std::size_t>(devices, 1);
  const uint64_t gap_us = kTickUs / public_cores;
  const std::size_t per_gap = (devices + public_cores - 1) / public_cores;
  return gap_us * (i % public_cores) + gap_us * (i / public_cores + 1) / (per_gap + 1);
}

// A device's core started at its share of the second: its start-up's own
// wait is the device's, which the service's start-up path then awaits.
lumerk::Awaitable<lumerk::APIResult<lumerk::LumerkAPI>> start_at_phase(SimCores::CoreStart start,
                                                                       std::shared_ptr<std::atomic<int64_t>> origin_us,
                                                                       uint64_t phase_us,
                                                                       lumerk::UpdateCallback updates,
                                                                       lumerk::LumerkConfig config) {
  const int64_t origin = origin_us->load();
  if (origin >= 0) co_await wait_for_phase(static_cast<uint64_t>(origin), phase_us);
  co_return co_await start(std::move(updates), std::move(config));
}

}  // namespace

lumerk::LumerkConfig DeviceWorld::product_config() {
  return lumerk::LumerkConfig::new_with_directories("tarnwick_messenger", "tarnwick", "com", std::nullopt,
                                                    std::nullopt);
}

DeviceWorld::DeviceWorld(DeviceWorldOptions options)
    : options_(options),
      cores_(options.seed, lumerk::sim::testing::kSimStartWallUs, options.blocking_threads,
             lumerk::sim::testing::TimeBetweenRuns::runs_on) {
  for (std::size_t i = 0; i < options_.devices; ++i) {
    auto device = std::make_unique<Device>();
    device->name = "device" + std::to_string(i);
    device->folder = dir_.path() / device->name;
    auto state = init_local_schema((device->folder / std::string(kHistoryFileName)).string(),
                                   "tarnwick.messenger.test." + device->name);
    EXPECT_TRUE(state) << device->name << ": " << state.error();
    if (state) device->state = std::move(*state);
    if (device->state) {
      device->state->program_version = std::string(kDeviceProgramVersion);
      device->state->wall_clock = [offset = device->wall_clock_offset] {
        UtcInstant now = utc_now();
        now.seconds += offset->load();
        return now;
      };
    }
    auto statuses = std::make_shared<const std::function<void(std::string)>>([seen = device->seen](std::string s) {
      std::lock_guard lock(seen->mutex);
      seen->statuses.push_back(std::move(s));
      seen->status_times.push_back(lumerk::raw_timestamp());
    });
    device->service = make_network_service(std::move(statuses), recorder(device->seen, &DeviceCallbacks::incoming),
                                           recorder(device->seen, &DeviceCallbacks::routes));
    device->start_core = device_start_function(*device, i);
    devices_.push_back(std::move(device));
  }
}

DeviceWorld::~DeviceWorld() {
  // The network tasks end at their next pass; the cores stop before the
  // services that hold their handles go.
  for (const auto& d : devices_) d->service.stopping->store(true);
  cores_.shutdown_all();
  cores_.run_for(11'000);
}

CoreStartFunction DeviceWorld::device_start_function(Device& device, std::size_t i) {
  SimCoreOptions on_host;
  return [start = cores_.core_start_on_new_host(std::move(on_host)), name = device.name, folder = device.folder,
          origin = public_origin_us_, phase = device_phase_us(i, options_.devices, options_.public_cores),
          adjust = options_.adjust_device_config, i](lumerk::UpdateCallback updates, lumerk::LumerkConfig config) {
    config.namespace_ = name;
    const std::filesystem::path core = folder / "core";
    config.protected_store.directory = (core / "protected_store").string();
    config.table_store.directory = (core / "table_store").string();
    config.block_store.directory = (core / "block_store").string();
    config.network.tls.certificate_path = (core / "certs" / "server.crt").string();
    config.network.tls.private_key_path = (core / "keys" / "server.key").string();
    // The core's own secrets stay out of the devices' keyring.
    config.protected_store.always_use_insecure_storage = true;
    config.protected_store.allow_insecure_fallback = true;
    if (adjust) adjust(i, config);
    return start_at_phase(start, origin, phase, std::move(updates), std::move(config));
  };
}

bool DeviceWorld::start_public_cores() {
  if (!cores_.run(start_in_phases(cores_, options_, public_origin_us_))) return false;
  if (!cores_.attach_all()) return false;
  cores_.introduce_all();
  return true;
}

bool DeviceWorld::start_device(std::size_t i, bool alone) {
  Device& d = device(i);
  // A stopped service stays stopped: the new run gets its own.
  if (d.service.stopping->load())
    d.service = make_network_service(d.service.status_callback, d.service.incoming_callback, d.service.route_callback);
  d.core = nullptr;
  d.routes_before_start = d.seen->route_copies().size();
  NetworkServiceOptions options;
  options.start_core = d.start_core;
  options.unreachable_after = options_.unreachable_after;
  lumerk::spawn_unjoined_on(cores_.runtime().executor(), "start_network", start_network(d.service, options));
  const bool attached = cores_.run_until(
      [&] {
        auto api = d.service.network_ready_check();
        if (!api) return false;
        for (std::size_t k = 0; k < cores_.size(); ++k)
          if (!cores_.core(k).api().is_shutdown() && cores_.core(k).api().log_key() == api->log_key())
            d.core = &cores_.core(k);
        return d.core && d.core->attachment_manager()->attachment_state() != lumerk::AttachmentState::Detached;
      },
      30'000, 100);
  EXPECT_TRUE(attached) << d.name << "'s network task did not attach its node; status "
                        << d.service.network_metrics_snapshot().status;
  if (!attached) return false;
  if (!alone) introduce_device(i);
  return true;
}

bool DeviceWorld::stop_device(std::size_t i) {
  Device& d = device(i);
  const std::size_t exits_before = d.seen->exit_copies().size();
  ShellHandle shell = [seen = d.seen](int code) {
    std::lock_guard lock(seen->mutex);
    seen->exits.push_back(code);
  };
  cores_.run(quit_app(std::move(shell), d.state, d.service));
  const bool stopped = cores_.run_until([&] { return d.seen->exit_copies().size() > exits_before; }, 30'000, 100);
  EXPECT_TRUE(stopped) << d.name << "'s network did not stop";
  d.core = nullptr;
  return stopped;
}

void DeviceWorld::introduce_device(std::size_t i) {
  Device& d = device(i);
  for (std::size_t k = 0; k < options_.public_cores; ++k) {
    SimCore& known = cores_.core(k);
    auto learned = cores_.introduce(*d.core, known);
    EXPECT_TRUE(learned) << d.name << " learning " << known.name() << ": " << learned.error().to_string();
    // Until the device has confirmed its dial info it may have none to
    // introduce; the public cores then learn it when it contacts them.
    (void)cores_.introduce(known, *d.core);
  }
}

std::string DeviceWorld::readiness_text() {
  std::string out;
  for (std::size_t k = 0; k < cores_.size(); ++k) {
    SimCore& core = cores_.core(k);
    if (core.api().is_shutdown()) continue;
    const auto domain = core.public_internet();
    if (!domain) continue;
    const lumerk::RoutingDomainReadiness r = domain->compute_readiness();
    out += "\n  " + core.name() + " out " + std::string(lumerk::to_string(r.outbound)) + " in " +
           std::string(lumerk::to_string(r.inbound)) + (r.published ? " published" : "");
  }
  return out;
}

std::optional<std::vector<uint8_t>> DeviceWorld::wait_for_route(std::size_t i, uint32_t limit_ms) {
  Device& d = device(i);
  if (!cores_.run_until([&] { return d.seen->route_copies().size() > d.routes_before_start; }, limit_ms, 500))
    return std::nullopt;
  return d.seen->route_copies().back();
}

}  // namespace messenger::testing
