// Messenger devices on the simulated network: six public cores that do not
// detect address changes (as an operator runs a bootstrap node) and know
// each other, and beside them devices, each a whole messenger service: its
// own temporary folder, history database, `MessengerServiceState` with a
// vault application of its own ("tarnwick.messenger.test.device<N>") and
// the program's version (kDeviceProgramVersion), and a `NetworkService`
// whose core runs on a simulated host of its own. The device's core is
// started by the service's own start-up path through the device's start
// function, which alone sets the device's namespace and folders before the
// core starts on a new host.
//
// A device can be stopped as the program stops when it quits (peers read
// its offline record; its core is gone from the network) and started again
// on its own folder, state and history file: the program run once more on
// that device.
//
// Every device's vault entries live in the test's one keyring: a test that
// makes a world runs under a PrivateSecretService (Setup::Keyring).
//
// The world's cores share one runtime on a gated manual clock (SimCores),
// which runs on between the test's runs: the programs' threads of some
// tests drive the runtime beside the test thread, which waits on them.
// Each device's state reads its wall clock from that clock, moved by the
// device's own offset (advance_wall_clock). The recordings of the callbacks
// are under their own mutex.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/sim_cores.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/testing/test_support.h"
#include "src/lumerk_service/network_service.h"

namespace messenger::testing {

// The program's version each device's state is handed, as the program
// hands it its own at start.
inline constexpr std::string_view kDeviceProgramVersion = "1.0.9";

// What a device's three callbacks were handed, in order, over all its
// runs; each status with the (simulated) time it was set. And the exit
// codes its stops handed the shell.
struct DeviceCallbacks {
  std::mutex mutex;
  std::vector<std::string> statuses;
  std::vector<lumerk::Timestamp> status_times;
  std::vector<std::vector<uint8_t>> incoming;
  std::vector<std::vector<uint8_t>> routes;
  std::vector<int> exits;

  std::vector<std::vector<uint8_t>> incoming_copies() {
    std::lock_guard lock(mutex);
    return incoming;
  }
  std::vector<std::string> status_copies() {
    std::lock_guard lock(mutex);
    return statuses;
  }
  std::vector<lumerk::Timestamp> status_time_copies() {
    std::lock_guard lock(mutex);
    return status_times;
  }
  std::vector<std::vector<uint8_t>> route_copies() {
    std::lock_guard lock(mutex);
    return routes;
  }
  std::vector<int> exit_copies() {
    std::lock_guard lock(mutex);
    return exits;
  }
};

struct Device {
  std::string name;  // "device<N>"
  std::filesystem::path folder;
  std::shared_ptr<MessengerServiceState> state;
  std::shared_ptr<DeviceCallbacks> seen = std::make_shared<DeviceCallbacks>();
  // The service of the device's current run (a stopped one until the next
  // start; each start after a stop makes a new one with the same
  // callbacks).
  NetworkService service;
  // The device's start function: its namespace and folders, then a core
  // on a new host of the world.
  CoreStartFunction start_core;
  // The device's core while it runs.
  lumerk::sim::testing::SimCore* core = nullptr;
  // How many routes the route callback had been handed when the current
  // run started.
  std::size_t routes_before_start = 0;
  // Seconds the state's wall clock runs ahead of the simulated one.
  std::shared_ptr<std::atomic<int64_t>> wall_clock_offset = std::make_shared<std::atomic<int64_t>>(0);
};

struct DeviceWorldOptions {
  uint64_t seed = 1;
  std::size_t devices = 2;
  std::size_t public_cores = 6;
  // Changes the options of public core `i` before it starts.
  std::function<void(std::size_t, lumerk::sim::testing::SimCoreOptions&)> adjust_public_core;
  // How long a device's node looks for the network before its network
  // task calls it unreachable.
  std::chrono::milliseconds unreachable_after = kNetworkUnreachableAfter;
  // The runtime's blocking pool, where the devices' database steps run: one
  // thread, or 0 for as many as the program's runtime makes.
  unsigned blocking_threads = 1;
  // Changes the configuration device `i`'s service hands its core, after
  // the device's own folders are set.
  std::function<void(std::size_t, lumerk::LumerkConfig&)> adjust_device_config;
};

class DeviceWorld {
 public:
  // Makes the devices (folders, databases, states, services); starts no
  // core.
  explicit DeviceWorld(DeviceWorldOptions options = {});
  ~DeviceWorld();
  DeviceWorld(const DeviceWorld&) = delete;
  DeviceWorld& operator=(const DeviceWorld&) = delete;

  // Starts the public cores, attaches them and makes each know the others;
  // whether all of that held.
  bool start_public_cores();

  // Starts device `i`'s network task (start_network, with the device's
  // start function as the core's) and runs simulated time until the task
  // holds the attached node; unless `alone`, the device's core and the
  // public cores then know each other (introduce_device). Whether it got
  // that far. A stopped device starts again with a new service, on a new
  // host, from what its folder holds.
  bool start_device(std::size_t i, bool alone = false);
  // Stops device `i` as the program does when it quits (quit_app: the
  // offline record written into the device's rendezvous record when it has
  // one, then stop_network: the service gives up its node, which releases
  // its route, detaches and shuts down, and the shell is handed the exit
  // code) and runs simulated time until the shell was asked to exit. Its
  // core is then gone from the network; its folder, state, history file and
  // recordings stay. Whether the stop ended in time.
  bool stop_device(std::size_t i);
  // Device `i`'s core learns the public cores, and they learn it where it
  // has a dial info to give.
  void introduce_device(std::size_t i);

  // Every core's public-internet stages ("core6 out NeedsSafetyRoutes in
  // ReadyToPublish"), one line each: what a failed wait shows.
  std::string readiness_text();

  // Runs simulated time until device `i`'s route callback has been handed
  // a blob in its current run (the network task allocates once the node is
  // ready); the last one.
  std::optional<std::vector<uint8_t>> wait_for_route(std::size_t i, uint32_t limit_ms = 120'000);

  // Device `i`'s core cut off from every other host of the world, both
  // ways (it keeps running: what a device that lost its network sees), and
  // joined again. Only while it runs.
  void cut_off_device(std::size_t i) { set_device_links(i, false); }
  void reconnect_device(std::size_t i) { set_device_links(i, true); }

  // Moves device `i`'s wall clock (its state's, not the cores') forward by
  // `seconds`.
  void advance_wall_clock(std::size_t i, int64_t seconds) { device(i).wall_clock_offset->fetch_add(seconds); }

  Device& device(std::size_t i) { return *devices_.at(i); }
  std::size_t device_count() const { return devices_.size(); }
  lumerk::sim::testing::SimCores& cores() { return cores_; }
  template <class T>
  T run(lumerk::Awaitable<T> task) {
    return cores_.run(std::move(task));
  }

  // The configuration the service starts its core with (the product's
  // defaults for its name triple).
  static lumerk::LumerkConfig product_config();

 private:
  // Device `i`'s start function; its core starts at the device's own share
  // of the second once the public cores have started.
  CoreStartFunction device_start_function(Device& device, std::size_t i);
  void set_device_links(std::size_t i, bool linked) {
    if (!device(i).core) {
      ADD_FAILURE() << device(i).name << " is not running";
      return;
    }
    const auto host = device(i).core->host();
    for (std::size_t k = 0; k < cores_.size(); ++k) {
      const auto other = cores_.core(k).host();
      if (other == host) continue;
      if (linked) {
        cores_.net().restore(host, other);
        cores_.net().restore(other, host);
      } else {
        cores_.net().cut(host, other);
        cores_.net().cut(other, host);
      }
    }
  }

  DeviceWorldOptions options_;
  // The simulated time (microseconds) the public cores' shares of the
  // second are counted from; negative until they start.
  std::shared_ptr<std::atomic<int64_t>> public_origin_us_ = std::make_shared<std::atomic<int64_t>>(-1);
  lumerk::testing::TempDir dir_;
  // First of the cores: the runtime outlives the devices' services.
  lumerk::sim::testing::SimCores cores_;
  std::vector<std::unique_ptr<Device>> devices_;
};

}  // namespace messenger::testing
