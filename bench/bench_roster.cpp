// The buddy list with presence of 20 buddies with two devices each, on the
// simulated network (six public cores, the reading device and four writing
// devices), beside the same forced DHT reads made one after another: the 20
// identity directories and the 40 rendezvous records the roster reads.
//
// Each buddy's directory and its two devices' records are published by one
// of the writing devices; the reader holds the 20 buddies, with their
// directory keys, in its history file. A warm-up call fills its device
// cache. Per iteration the reader lists the buddies once (taking none of
// the reads of the call before, which a window's call would take within
// the list's refresh interval), then reads the
// same 60 records itself, each read awaited before the next. Both parts of
// an iteration run as one task on the world's runtime, as the program runs
// the roster: the world's clock jumps ahead whenever the runtime's worker
// is idle, so a gap off it between the parts would let simulated time, and
// the cores' background traffic with it, run on unmeasured and leave the
// next part a backlog of that traffic. The reported iteration time is the
// roster's wall time; "ratio" is the rosters' summed
// wall time over the reads' (target: at most 1.2), "sim_ratio" the same in
// simulated time, "reads" the DHT reads one roster call made.
#include <benchmark/benchmark.h>
// The world's checks are the test framework's; a failed one is printed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/busy_threads.h"
#include "bench/growth_size.h"
#include "bench/smoke.h"
#include "lumerk_tools/clock_source.h"
#include "src/lumerk_service/testing/device_world.h"
#include "src/secure_service/contacts/roster.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/identity_directory.h"
#include "src/secure_service/formats/rendezvous_record.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/store/history_database.h"

namespace bench_roster {

using namespace messenger;
using Bytes = std::vector<uint8_t>;

// 20 unless scripts/bench-growth names another count.
const std::size_t kBuddies = lumerk::bench::growth_size<std::size_t>(20, 2);
const std::size_t kWriters = lumerk::bench::full_or_smoke<std::size_t>(4, 1);
constexpr int64_t kReader = 1;
constexpr int64_t kFirstBuddy = 1000;

int64_t simulated_us() { return lumerk::clock_source().steady_ns() / 1000; }
double wall_us() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string buddy_key(std::size_t b) {
  crypto::Key key{};
  key.fill(static_cast<uint8_t>(b + 1));
  return encode_base64(key);
}

// Six public cores and the devices, each keeping as many records of others
// as the roster's records need: they stand in for the many nodes a large
// roster's records spread over, where each holds its default 128. A device
// is among the closest nodes of many records too, and one that kept only
// 128 dropped records no other node held (at 1,000 buddies a read then
// failed with "Key not found").
messenger::testing::DeviceWorldOptions world_options() {
  messenger::testing::DeviceWorldOptions options{52, 1 + kWriters, 6};
  const auto records = static_cast<uint32_t>(kBuddies * 8);
  if (records > 128) {
    options.adjust_device_config = [records](std::size_t, lumerk::LumerkConfig& config) {
      config.network.dht.remote_max_records = records;
    };
    options.adjust_public_core = [records](std::size_t, lumerk::sim::testing::SimCoreOptions& core) {
      // On top of the world's own settings of a public core.
      core.adjust_config = [records, world = core.adjust_config](lumerk::LumerkConfig& config) {
        if (world) world(config);
        config.network.dht.remote_max_records = records;
      };
    };
  }
  return options;
}

struct RosterWorld {
  messenger::testing::DeviceWorld world{world_options()};
  std::vector<std::string> keys;  // the 20 directories', then the 40 records'
  std::shared_ptr<std::string> offline_line = std::make_shared<std::string>();
  bool ready = false;

  NetworkService& reader() { return world.device(0).service; }

  RosterWorld() {
    if (!world.start_public_cores()) return;
    for (std::size_t i = 0; i <= kWriters; ++i)
      if (!world.start_device(i) || !world.wait_for_route(i)) return;
    auto& state = *world.device(0).state;
    SecureContext reader_context;
    reader_context.user_id = kReader;
    reader_context.username = "Robin";
    reader_context.device_id = "reader";
    state.context.set(reader_context);
    auto connection = open_local_database(state.database_path);
    if (!connection) return;
    // Live for longer than any run.
    const int64_t now = utc_now().seconds;
    std::vector<std::string> record_keys;
    for (std::size_t b = 0; b < kBuddies; ++b) {
      NetworkService& writer = world.device(1 + b % kWriters).service;
      const int64_t id = kFirstBuddy + static_cast<int64_t>(b);
      const std::string name = "buddy" + std::to_string(b);
      auto directory_record = world.run(writer.publish_own_dht_record(bytes_of("{}"), std::nullopt, std::nullopt));
      if (!directory_record) return;
      IdentityDirectory directory{1, "identity_directory", id, name, buddy_key(b), {}, format_rfc3339_utc(now)};
      for (const char* device : {"desk", "laptop"}) {
        RendezvousRecord r;
        r.v = 1;
        r.user_id = id;
        r.username = name;
        r.device_id = name + "-" + device;
        r.device_name = device;
        r.encryption_public_key = buddy_key(b);
        r.identity_directory_record_key = directory_record->record_key;
        r.route_blob = "AQID";
        r.app_version = "1.0.9";
        r.updated_at = format_rfc3339_utc(now);
        r.expires_at = format_rfc3339_utc(now + 864'000);
        const std::string text = serialize_rendezvous_record(r).value();
        auto record = world.run(writer.publish_own_dht_record(bytes_of(text), std::nullopt, std::nullopt));
        if (!record) return;
        directory.devices.push_back({r.device_id, device, record->record_key});
        record_keys.push_back(record->record_key);
      }
      auto rewritten =
          world.run(writer.publish_own_dht_record(bytes_of(serialize_identity_directory(directory).value()),
                                                  directory_record->record_key, directory_record->owner_keypair));
      if (!rewritten) return;
      keys.push_back(directory_record->record_key);
      const std::string old = "2020-01-01T00:00:00Z";
      if (!execute_cached(**connection,
                          "INSERT INTO local_contacts(account_user_id,peer_user_id,username,public_key,added_at,"
                          "updated_at) VALUES(?,?,?,?,?,?)",
                          {kReader, id, name, buddy_key(b), old, old}) ||
          !execute_cached(**connection, "INSERT INTO secure_peer_identity_records VALUES(?,?,?,?)",
                          {kReader, id, directory_record->record_key, old}))
        return;
    }
    keys.insert(keys.end(), record_keys.begin(), record_keys.end());
    ready = world.run(roster()).has_value();
  }

  lumerk::Awaitable<lumerk::Result<nlohmann::json, std::string>> roster() {
    RosterOptions options;
    // The last call's lines on the first buddy it lists offline, for the
    // failure's message.
    offline_line->clear();
    options.diagnostic = [lines = std::make_shared<std::vector<std::string>>(),
                          line = offline_line](std::string_view text) {
      lines->emplace_back(text);
      if (!line->empty() || text.find("result=offline") == std::string_view::npos) return;
      const std::string peer(text.substr(0, text.find(' ', text.find("peer="))));
      for (const std::string& l : *lines)
        if (l.starts_with(peer + " ")) line->append(l).append("; ");
    };
    // Every call reads for itself: the reads of the call before never answer.
    options.shared_reads_for = std::chrono::milliseconds(0);
    return roster_with_presence(world.device(0).state, reader(), options);
  }

  // The 60 reads in turn; how many succeeded.
  lumerk::Awaitable<std::size_t> forced_reads() {
    std::size_t read = 0;
    for (const std::string& key : keys) {
      auto reading = reader().read_dht_record_value(key);
      lumerk::Result<DhtRecordValue, std::string> value = co_await std::move(reading);
      if (value) ++read;
    }
    co_return read;
  }
};

// The two parts' summed times, and what the rosters read.
struct Totals {
  double roster_wall = 0, reads_wall = 0;
  double roster_sim = 0, reads_sim = 0;
  double last_roster_wall = 0;
  uint64_t roster_reads = 0;
};

// One iteration, on the world's runtime: the roster, then the forced reads,
// with nothing between them off the runtime. What failed, or nothing.
lumerk::Awaitable<std::string> iteration(RosterWorld& w, Totals& totals) {
  std::string failed;
  const uint64_t before = w.reader().network_metrics_snapshot().dht_reads;
  double wall = wall_us();
  int64_t sim = simulated_us();
  auto listing = w.roster();
  lumerk::Result<nlohmann::json, std::string> listed = co_await std::move(listing);
  totals.last_roster_wall = wall_us() - wall;
  totals.roster_wall += totals.last_roster_wall;
  totals.roster_sim += static_cast<double>(simulated_us() - sim);
  totals.roster_reads += w.reader().network_metrics_snapshot().dht_reads - before;
  if (!listed) {
    failed = listed.error();
  } else {
    const nlohmann::json& users = (*listed)["users"];
    bool all_online = users.size() == kBuddies;
    for (const auto& u : users) all_online = all_online && u["status"] == "online";
    if (!all_online) failed = "a buddy was not listed online: " + *w.offline_line;
  }
  if (failed.empty()) {
    wall = wall_us();
    sim = simulated_us();
    auto reading = w.forced_reads();
    const std::size_t read = co_await std::move(reading);
    totals.reads_wall += wall_us() - wall;
    totals.reads_sim += static_cast<double>(simulated_us() - sim);
    if (read != w.keys.size()) failed = "a forced read failed";
  }
  co_return failed;
}

void BM_RosterOverItsForcedReads(benchmark::State& state) {
  RosterWorld w;
  if (!w.ready) {
    state.SkipWithError("the simulated world or its records did not come up");
    return;
  }
  Totals totals;
  for (auto _ : state) {
    const std::string failed = w.world.run(iteration(w, totals));
    if (!failed.empty()) {
      state.SkipWithError(failed.c_str());
      return;
    }
    state.SetIterationTime(totals.last_roster_wall / 1e6);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["roster_ms"] = totals.roster_wall / n / 1000;
  state.counters["reads_ms"] = totals.reads_wall / n / 1000;
  state.counters["ratio"] = totals.reads_wall > 0 ? totals.roster_wall / totals.reads_wall : 0;
  state.counters["sim_ratio"] = totals.reads_sim > 0 ? totals.roster_sim / totals.reads_sim : 0;
  state.counters["reads"] = static_cast<double>(totals.roster_reads) / n;
}
BENCHMARK(BM_RosterOverItsForcedReads)
    ->UseManualTime()
    // A roster of hundreds of buddies takes half a minute an iteration.
    ->Iterations(lumerk::bench::iterations(kBuddies > 100 ? 3 : 10))
    ->Unit(benchmark::kMillisecond);

}  // namespace bench_roster

LUMERK_BENCHMARK_MAIN()
