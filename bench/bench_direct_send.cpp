// A direct message from `send` to its delivered acknowledgement between two
// buddies' devices on the simulated network (six public cores, Ann on
// device 0, Ben on device 1), beside the work it cannot avoid, each part
// timed alone in the same run:
//   - the core's app-message round trip of the same pair: an app message of
//     the envelope's size from Ann to Ben's route, and one of the
//     acknowledgement's size back to Ann's;
//   - one sealing and one opening each way (the message, then the
//     acknowledgement);
//   - the forced DHT reads of the send's route lookup: Ben's identity
//     directory and his device's rendezvous record, read by Ann's node.
// The acknowledgement's own lookup of Ann's records on Ben's side is timed
// too (the same two reads by Ben's node) and reported beside.
//
// Per iteration Ann's page command sends; Ben's device hands what arrives
// to its dispatcher and runs the acknowledgement follow-up as its incoming
// callback does; Ann's dispatcher takes the acknowledgement, after which
// her delivery row is delivered (read once the send's span is closed: the
// check is the benchmark's, not the send's). A warm-up message fills both
// devices' device caches first. The identities, their records and buddy
// rows are made directly (no vault): the records live for ten days.
//
// Each iteration, the send and every part of the baseline, runs as one task
// on the world's runtime, and the dispatchers run on its worker as the
// incoming callback runs them. The world's clock jumps ahead whenever that
// worker is idle: work done off it (a dispatch on the benchmark's thread,
// the gap between two runs) lets simulated time, and the cores' background
// traffic with it, run on unmeasured, and leaves the next measured part a
// backlog of that traffic to share its wall time with. A part's wall time
// is thus the work every core does while its simulated time passes, plus
// what it does off the network: the send's database steps on both devices
// (each its own connection and commit), which the baseline has none of.
//
// Counters: the parts' mean wall times, and their mean simulated times
// ("..._sim_ms"); "ratio" the send's summed wall time over the round
// trip's, the crypto's and the send's reads' (target: at most 1.5);
// "ratio_with_ack_lookup" the same with the acknowledgement's reads added
// to the baseline; "sim_ratio" and "sim_ratio_with_ack_lookup" the two in
// simulated time; "send_reads" and "ack_reads" the DHT reads each device's
// node made during the send.
#include <benchmark/benchmark.h>
// The world's checks are the test framework's; a failed one is printed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bench/busy_threads.h"
#include "bench/smoke.h"
#include "lumerk_tools/clock_source.h"
#include "lumerk_tools/sleep.h"
#include "src/lumerk_service/testing/device_world.h"
#include "src/secure_service/accounts/session/own_records.h"
#include "src/secure_service/chat_events/chat_events.h"
#include "src/secure_service/desktop_api/desktop_api.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/identity_directory.h"
#include "src/secure_service/formats/rendezvous_record.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/formats/wire_sealing.h"
#include "src/secure_service/inbox/delivery_followups.h"
#include "src/secure_service/inbox/incoming_dispatcher.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/queries.h"

namespace bench_direct_send {

using namespace messenger;
using Bytes = std::vector<uint8_t>;

constexpr const char* kText = "Hello Ben, are you there?";
constexpr uint32_t kWaitLimitMs = 60'000;
constexpr const char* kNotDelivered = "the row was not delivered";
// The simulated clock's step while waiting for an arrival.
constexpr uint32_t kWaitStepMs = 1;

int64_t simulated_us() { return lumerk::clock_source().steady_ns() / 1000; }
double wall_us() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

crypto::Key filled(uint8_t byte) {
  crypto::Key key{};
  key.fill(byte);
  return key;
}

// One device's identity and what it published.
struct Party {
  SecureContext context;
  std::string key_text;
  std::string directory_key;
  std::string record_key;
  Bytes route;
};

SecureContext make_context(int64_t user_id, const std::string& name, uint8_t fill) {
  SecureContext context;
  context.user_id = user_id;
  context.username = name;
  context.device_id = name + "-desk";
  context.storage_key = crypto::SecretKey(filled(static_cast<uint8_t>(fill + 1)));
  IdentityKeyPair keys;
  keys.secret_key = crypto::SecretKey(filled(fill));
  keys.public_key = crypto::x25519_public_key(filled(fill));
  context.identity_keypair = keys;
  return context;
}

// A timed span: wall and simulated microseconds.
struct Span {
  double wall = 0;
  double sim = 0;
  void add(double w, int64_t s) {
    wall += w;
    sim += static_cast<double>(s);
  }
};

class SendWorld {
 public:
  messenger::testing::DeviceWorld world{messenger::testing::DeviceWorldOptions{64, 2, 6}};
  Party parties[2];
  bool ready = false;
  std::string failure = "the simulated world or its records did not come up";

  SendWorld() {
    if (!world.start_public_cores()) return;
    for (std::size_t i = 0; i < 2; ++i)
      if (!world.start_device(i)) return;
    const char* names[] = {"Ann", "Ben"};
    for (std::size_t i = 0; i < 2; ++i) {
      auto route = world.wait_for_route(i);
      if (!route) return;
      Party& p = parties[i];
      p.context = make_context(static_cast<int64_t>(100 + i), names[i], static_cast<uint8_t>(0x10 * (i + 1)));
      p.key_text = encode_base64(p.context.identity_keypair->public_key);
      p.route = *route;
      world.device(i).state->context.set(p.context);
      if (!publish(i)) return;
    }
    for (std::size_t i = 0; i < 2; ++i)
      if (!know_buddy(i, parties[1 - i])) return;
    // The warm-up: both devices' caches learn the other's device.
    auto warm = world.run(send_once());
    if (!warm || !delivered(*warm)) {
      failure = warm ? std::string(kNotDelivered) : warm.error();
      return;
    }
    ready = true;
  }

  NetworkService& service(std::size_t i) { return world.device(i).service; }
  MessengerServiceState& state(std::size_t i) { return *world.device(i).state; }

  // Ann's send to Ben through the page's command, Ben's dispatch and
  // acknowledgement, and Ann's dispatch of it: the wire id, once Ann's
  // dispatcher took the acknowledgement (delivered() tells whether it
  // marked her row).
  lumerk::Awaitable<lumerk::Result<std::string, std::string>> send_once() {
    lumerk::Result<std::string, std::string> outcome = lumerk::err(std::string());
    auto sending = desktop_api(world.device(0).state, service(0), "send", "POST",
                               nlohmann::json{{"peerId", parties[1].context.user_id}, {"body", kText}}, std::nullopt);
    lumerk::Result<std::string, std::string> answer = co_await std::move(sending);
    if (!answer) {
      outcome = lumerk::err("send: " + answer.error());
    } else {
      const std::string wire_id = nlohmann::json::parse(*answer).value("wireId", "");
      auto waiting = next_arrival(1);
      std::optional<Bytes> at_ben = co_await std::move(waiting);
      if (!at_ben) {
        outcome = lumerk::err(std::string("the message did not arrive"));
      } else {
        envelope_size = at_ben->size();
        IncomingOutcome dispatched = dispatch_incoming_app_message(state(1), std::move(*at_ben));
        const auto* delivered = std::get_if<IncomingDelivered>(&dispatched);
        if (!delivered) {
          outcome = lumerk::err(std::string("Ben's dispatcher did not store the message"));
        } else {
          auto acknowledging = delivery_ack_task(world.device(1).state, service(1), *delivered);
          co_await std::move(acknowledging);
          auto waiting_ack = next_arrival(0);
          std::optional<Bytes> at_ann = co_await std::move(waiting_ack);
          if (!at_ann) {
            outcome = lumerk::err(std::string("the acknowledgement did not arrive"));
          } else {
            ack_size = at_ann->size();
            (void)dispatch_incoming_app_message(state(0), std::move(*at_ann));
            outcome = wire_id;
          }
        }
      }
    }
    co_return outcome;
  }

  // The core's round trip of the same sizes over the same routes.
  lumerk::Awaitable<bool> round_trip() {
    auto sending = service(0).send_app_message(parties[1].route, Bytes(envelope_size, 'm'));
    lumerk::Result<void, NetworkError> there = co_await std::move(sending);
    bool back = false;
    if (there) {
      auto waiting = next_arrival(1);
      std::optional<Bytes> at_ben = co_await std::move(waiting);
      if (at_ben) {
        auto answering = service(1).send_app_message(parties[0].route, Bytes(ack_size, 'a'));
        lumerk::Result<void, NetworkError> answered = co_await std::move(answering);
        if (answered) {
          auto waiting_back = next_arrival(0);
          std::optional<Bytes> at_ann = co_await std::move(waiting_back);
          back = at_ann.has_value();
        }
      }
    }
    co_return back;
  }

  // One sealing and one opening each way.
  bool seal_and_open() {
    const SecureContext& ann = parties[0].context;
    const SecureContext& ben = parties[1].context;
    const SecureEvent message = new_message_event(ann, "dm", ben.user_id, kText, std::nullopt);
    auto sealed = encode_wire_envelope(ann, ben.identity_keypair->public_key, message);
    if (!sealed || !open_wire_envelope(ben, bytes_of(*sealed))) return false;
    const SecureEvent ack = new_ack_event(ben, "dm", ann.user_id, message.wire_id);
    auto sealed_ack = encode_wire_envelope(ben, ann.identity_keypair->public_key, ack);
    return sealed_ack && open_wire_envelope(ann, bytes_of(*sealed_ack)).has_value();
  }

  // Device `reader`'s forced reads of the other's directory and record.
  lumerk::Awaitable<bool> forced_reads(std::size_t reader) {
    const std::string keys[] = {parties[1 - reader].directory_key, parties[1 - reader].record_key};
    bool all = true;
    for (const std::string& key : keys) {
      auto reading = service(reader).read_dht_record_value(key);
      lumerk::Result<DhtRecordValue, std::string> value = co_await std::move(reading);
      all = all && value.has_value();
    }
    co_return all;
  }

  uint64_t reads_of(std::size_t i) { return service(i).network_metrics_snapshot().dht_reads; }

  // Whether Ann's delivery row of `wire_id` is delivered: the check of a
  // send, read once its span is closed.
  bool delivered(const std::string& wire_id) {
    auto connection = open_local_database(state(0).database_path);
    if (!connection) return false;
    auto n = queries::query_integer(
        **connection, "SELECT COUNT(*) FROM secure_delivery_receipts WHERE wire_id=? AND delivered_at IS NOT NULL",
        {wire_id});
    return n && *n == 1;
  }

  std::size_t envelope_size = 0;
  std::size_t ack_size = 0;

 private:
  // The directory record, the device's record naming it with the route,
  // and the directory listing the device.
  bool publish(std::size_t i) {
    Party& p = parties[i];
    auto directory = world.run(service(i).publish_own_dht_record(bytes_of("{}"), std::nullopt, std::nullopt));
    if (!directory) return false;
    const int64_t now = utc_now().seconds;
    auto record = own_rendezvous_record(state(i), p.context, "Desk", directory->record_key, p.route,
                                        StoredPresence{"online", ""}, std::nullopt, RendezvousClock{now, now});
    if (!record) return false;
    record->expires_at = format_rfc3339_utc(now + 864'000);
    auto written = world.run(service(i).publish_own_dht_record(bytes_of(serialize_rendezvous_record(*record).value()),
                                                               std::nullopt, std::nullopt));
    if (!written) return false;
    IdentityDirectory listing{1,  "identity_directory",   p.context.user_id, p.context.username, p.key_text,
                              {}, format_rfc3339_utc(now)};
    listing.devices.push_back({p.context.device_id, "Desk", written->record_key});
    auto rewritten = world.run(service(i).publish_own_dht_record(
        bytes_of(serialize_identity_directory(listing).value()), directory->record_key, directory->owner_keypair));
    if (!rewritten) return false;
    p.directory_key = directory->record_key;
    p.record_key = written->record_key;
    return true;
  }

  // Device i's rows for its buddy: the buddy, the pinned key and where its
  // directory is.
  bool know_buddy(std::size_t i, const Party& buddy) {
    auto connection = open_local_database(state(i).database_path);
    if (!connection) return false;
    const std::string old = "2020-01-01T00:00:00Z";
    const int64_t self = parties[i].context.user_id;
    const int64_t id = buddy.context.user_id;
    return execute_cached(**connection,
                          "INSERT INTO local_contacts(account_user_id,peer_user_id,username,public_key,added_at,"
                          "updated_at) VALUES(?,?,?,?,?,?)",
                          {self, id, buddy.context.username, buddy.key_text, old, old})
               .has_value() &&
           execute_cached(**connection, "INSERT INTO secure_peers VALUES(?,?,?,?,0,?,?)",
                          {self, id, buddy.context.username, buddy.key_text, old, old})
               .has_value() &&
           execute_cached(**connection, "INSERT INTO secure_peer_identity_records VALUES(?,?,?,?)",
                          {self, id, buddy.directory_key, old})
               .has_value();
  }

  // The next app message device i's node was handed, once it arrives,
  // looked for every simulated millisecond.
  lumerk::Awaitable<std::optional<Bytes>> next_arrival(std::size_t i) {
    const auto& seen = world.device(i).seen;
    std::optional<Bytes> got;
    for (uint32_t waited = 0; !got && waited <= kWaitLimitMs; waited += kWaitStepMs) {
      std::vector<Bytes> copies = seen->incoming_copies();
      if (copies.size() > handled_[i])
        got = std::move(copies[handled_[i]++]);
      else {
        auto pause = lumerk::sleep(kWaitStepMs);
        co_await std::move(pause);
      }
    }
    co_return got;
  }

  std::size_t handled_[2] = {0, 0};
};

// The spans of the iterations so far.
struct Spans {
  Span send, trip, seal, reads, ack_reads;
  double last_send_wall = 0;
  // The DHT reads each device's node made during the sends.
  uint64_t send_reads = 0, ack_reads_made = 0;
};

// A span's start: the wall and simulated clocks now.
struct Start {
  double wall = wall_us();
  int64_t sim = simulated_us();
  double add_to(Span& span) const {
    const double took = wall_us() - wall;
    span.add(took, simulated_us() - sim);
    return took;
  }
};

// One iteration, on the world's runtime: the send, then each part of the
// baseline. What failed, or nothing.
lumerk::Awaitable<std::string> iteration(SendWorld& w, Spans& spans) {
  std::string failed;
  const uint64_t ann_before = w.reads_of(0), ben_before = w.reads_of(1);
  Start at;
  auto sending = w.send_once();
  lumerk::Result<std::string, std::string> sent = co_await std::move(sending);
  spans.last_send_wall = at.add_to(spans.send);
  spans.send_reads += w.reads_of(0) - ann_before;
  spans.ack_reads_made += w.reads_of(1) - ben_before;
  if (!sent)
    failed = sent.error();
  else if (!w.delivered(*sent))
    failed = kNotDelivered;
  if (failed.empty()) {
    at = Start();
    auto tripping = w.round_trip();
    const bool back = co_await std::move(tripping);
    at.add_to(spans.trip);
    if (!back) failed = "the round trip did not come back";
  }
  if (failed.empty()) {
    at = Start();
    const bool sealed = w.seal_and_open();
    at.add_to(spans.seal);
    if (!sealed) failed = "sealing or opening failed";
  }
  for (std::size_t reader = 0; reader < 2 && failed.empty(); ++reader) {
    at = Start();
    auto reading = w.forced_reads(reader);
    const bool read = co_await std::move(reading);
    at.add_to(reader == 0 ? spans.reads : spans.ack_reads);
    if (!read)
      failed = reader == 0 ? "a forced read of the send's lookup failed"
                           : "a forced read of the acknowledgement's lookup failed";
  }
  co_return failed;
}

void BM_DirectSendToItsAcknowledgement(benchmark::State& state) {
  SendWorld w;
  if (!w.ready) {
    state.SkipWithError(w.failure.c_str());
    return;
  }
  Spans spans;
  for (auto _ : state) {
    const std::string failed = w.world.run(iteration(w, spans));
    if (!failed.empty()) {
      state.SkipWithError(failed.c_str());
      return;
    }
    state.SetIterationTime(spans.last_send_wall / 1e6);
  }
  const double n = static_cast<double>(state.iterations());
  const Span& send = spans.send;
  const double baseline = spans.trip.wall + spans.seal.wall + spans.reads.wall;
  const double sim_baseline = spans.trip.sim + spans.seal.sim + spans.reads.sim;
  state.counters["send_ms"] = send.wall / n / 1000;
  state.counters["round_trip_ms"] = spans.trip.wall / n / 1000;
  state.counters["crypto_ms"] = spans.seal.wall / n / 1000;
  state.counters["reads_ms"] = spans.reads.wall / n / 1000;
  state.counters["ack_reads_ms"] = spans.ack_reads.wall / n / 1000;
  state.counters["ratio"] = baseline > 0 ? send.wall / baseline : 0;
  state.counters["ratio_with_ack_lookup"] =
      baseline + spans.ack_reads.wall > 0 ? send.wall / (baseline + spans.ack_reads.wall) : 0;
  state.counters["sim_ratio"] = sim_baseline > 0 ? send.sim / sim_baseline : 0;
  state.counters["sim_ratio_with_ack_lookup"] =
      sim_baseline + spans.ack_reads.sim > 0 ? send.sim / (sim_baseline + spans.ack_reads.sim) : 0;
  state.counters["send_sim_ms"] = send.sim / n / 1000;
  state.counters["round_trip_sim_ms"] = spans.trip.sim / n / 1000;
  state.counters["reads_sim_ms"] = spans.reads.sim / n / 1000;
  state.counters["ack_reads_sim_ms"] = spans.ack_reads.sim / n / 1000;
  state.counters["send_reads"] = static_cast<double>(spans.send_reads) / n;
  state.counters["ack_reads"] = static_cast<double>(spans.ack_reads_made) / n;
}
BENCHMARK(BM_DirectSendToItsAcknowledgement)
    ->UseManualTime()
    ->Iterations(lumerk::bench::iterations(20))
    ->Unit(benchmark::kMillisecond);

}  // namespace bench_direct_send

LUMERK_BENCHMARK_MAIN()
