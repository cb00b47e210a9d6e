// A writing core of the record road torn down without a flush or a close
// of its stores while its sets are being committed, on six cores of the
// DHT scenario (links of 10 to 60 ms losing 1 % of their packets): its
// table store is taken as it stands once some sets were acknowledged with
// the others in flight, and a new core started from those files finds
// every acknowledged value whole (or, where its local write waited for a
// commit the crash cut short, the network does), every other one whole or
// missing; the files pass the sqlite3 program's integrity check.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/dht_test_support.h"
#include "lumerk_core/network_manager/network/sim/tests/sim_crash.h"
#include "lumerk_core/storage_manager/local_record_store_interface/local_record_store_interface.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/testing/test_support.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::record_road_crash_sim_test {
namespace {

using namespace sim::testing;

constexpr uint32_t kSubkeys = 24;
constexpr uint32_t kAcknowledgedBeforeCrash = 8;

std::shared_ptr<StorageManager> sm_of(const SimCore& core) {
  return registry_component<StorageManager>(core.context());
}
void set_online(const SimCore& core) {
  sm_of(core)->on_routing_domain_ready(RoutingDomainReadyEvent{RoutingDomain::PublicInternet, true, true});
}
OpaqueRecordKey opaque_of(const RecordKey& key) { return OpaqueRecordKey(key.kind(), key.value().key); }

std::vector<uint8_t> value_of(uint32_t subkey) {
  std::vector<uint8_t> out(1024 + subkey * 97, static_cast<uint8_t>('a' + subkey % 26));
  const std::string head = "subkey " + std::to_string(subkey) + ":";
  std::copy(head.begin(), head.end(), out.begin());
  return out;
}

// What the sqlite3 program says of the file's integrity; empty when the
// program did not run.
std::string integrity_of(const std::filesystem::path& file) {
  const std::string command = "sqlite3 '" + file.string() + "' 'PRAGMA integrity_check;' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  pclose(pipe);
  return out;
}

TEST(RecordRoadCrashOnSim, ACoreTornDownDuringItsSetsKeepsEveryAcknowledgedWriteAndNoneHalfWritten) {
  if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0)
    LUMERK_MISSING_PREREQUISITE() << "the sqlite3 program is not installed";
  DhtScenarioOptions options;
  options.cores = 6;
  options.seed = 1641;
  options.link.latency = std::chrono::milliseconds(10);
  options.link.jitter = std::chrono::milliseconds(50);
  options.link.loss = 0.01;
  DhtScenario s(options);
  ASSERT_TRUE(s.start());
  s.cores().run_for(5'000);
  for (std::size_t i = 0; i < s.cores().size(); ++i) set_online(s.core(i));

  const std::shared_ptr<StorageManager> writer = sm_of(s.core(0));
  const APIResult<DHTRecordDescriptor> created = s.cores().run(writer->create_record(
      kCryptoKindLMK0, DHTSchema(*DHTSchemaDFLT::create(kSubkeys)), std::nullopt, SafetySelection::unsafe()));
  ASSERT_TRUE(created) << created.error().to_string();
  const RecordKey key = created->key();

  // Every subkey set at once; the image is taken as soon as enough sets
  // were acknowledged, the others still on their way. The sets end on any
  // of the runtime's threads, and one may end while the image is taken:
  // what counts as acknowledged is read before the image, so each such
  // write was committed before the image began.
  auto acknowledged = std::make_shared<std::vector<std::atomic<bool>>>(kSubkeys);
  std::optional<CrashImage> image;
  std::vector<bool> acknowledged_at_crash;
  s.cores().run([&]() -> Awaitable<void> {
    std::vector<MustJoinHandle<void>> sets;
    for (uint32_t k = 0; k < kSubkeys; ++k)
      sets.push_back(spawn("crash set",
                           [](std::shared_ptr<StorageManager> sm, RecordKey key, uint32_t k,
                              std::shared_ptr<std::vector<std::atomic<bool>>> acknowledged) -> Awaitable<void> {
                             auto ran = co_await timeout(60'000, sm->set_value(key, k, value_of(k), std::nullopt));
                             if (ran && *ran && !**ran) (*acknowledged)[k] = true;
                           }(writer, key, k, acknowledged)));
    const auto read_acknowledged = [&] {
      std::vector<bool> out;
      for (const std::atomic<bool>& a : *acknowledged) out.push_back(a.load());
      return out;
    };
    for (uint32_t waited = 0; waited < 60'000; ++waited) {
      acknowledged_at_crash = read_acknowledged();
      if (static_cast<uint32_t>(std::count(acknowledged_at_crash.begin(), acknowledged_at_crash.end(), true)) >=
          kAcknowledgedBeforeCrash)
        break;
      co_await lumerk::sleep(1);
    }
    acknowledged_at_crash = read_acknowledged();
    image = take_crash_image(s.cores(), 0);
    for (MustJoinHandle<void>& set : sets) co_await set.join();
  }());
  ASSERT_TRUE(image);
  ASSERT_EQ(image->fault(), "");
  const auto acked =
      static_cast<uint32_t>(std::count(acknowledged_at_crash.begin(), acknowledged_at_crash.end(), true));
  ASSERT_GE(acked, kAcknowledgedBeforeCrash) << "too few sets were acknowledged";
  EXPECT_LT(acked, kSubkeys) << "every set had ended before the crash";

  ASSERT_FALSE(image->databases().empty());
  for (const std::filesystem::path& file : image->databases()) EXPECT_EQ(integrity_of(file), "ok\n") << file.filename();

  ASSERT_TRUE(s.crash_restart(0, *image));
  set_online(s.core(0));
  const std::shared_ptr<StorageManager> restarted = sm_of(s.core(0));
  const APIResult<DHTRecordDescriptor> opened =
      s.cores().run(restarted->open_record(key, std::nullopt, SafetySelection::unsafe()));
  ASSERT_TRUE(opened) << opened.error().to_string();

  const std::shared_ptr<StorageManager> reader = sm_of(s.core(1));
  uint32_t kept_beyond = 0, from_network = 0;
  for (uint32_t k = 0; k < kSubkeys; ++k) {
    SCOPED_TRACE("subkey " + std::to_string(k));
    const APIResult<GetResult> local =
        s.cores().run(get_local_subkey(restarted->local_record_store().value(), opaque_of(key), k, false));
    ASSERT_TRUE(local) << local.error().to_string();
    const bool held = local->opt_value && *local->opt_value;
    if (!held && acknowledged_at_crash[k]) {
      // Its set was acknowledged once the network held the value; its local
      // write, made while another commit was on its way, waited for the next
      // one, which the crash cut short. The network still answers it whole
      // (read through another core: the restarted one is not attached yet).
      if (from_network++ == 0) {
        const APIResult<DHTRecordDescriptor> reader_opened =
            s.cores().run(reader->open_record(key, std::nullopt, SafetySelection::unsafe()));
        ASSERT_TRUE(reader_opened) << reader_opened.error().to_string();
      }
      const APIResult<std::optional<ValueData>> got = s.cores().run(reader->get_value(key, k, true));
      ASSERT_TRUE(got && *got) << "an acknowledged write was lost: " << (got ? "no value" : got.error().to_string());
      EXPECT_EQ((*got)->data, value_of(k));
      continue;
    }
    if (!held) continue;
    if (!acknowledged_at_crash[k]) ++kept_beyond;
    // Held here: the local read answers, with the whole value.
    const APIResult<std::optional<ValueData>> got = s.cores().run(restarted->get_value(key, k, false));
    ASSERT_TRUE(got && *got) << (got ? "no value" : got.error().to_string());
    EXPECT_EQ((*got)->data, value_of(k));
  }
  std::printf("%u of %u sets acknowledged before the crash, %u more kept, %u read back from the network\n", acked,
              kSubkeys, kept_beyond, from_network);
}

}  // namespace
}  // namespace lumerk::record_road_crash_sim_test
