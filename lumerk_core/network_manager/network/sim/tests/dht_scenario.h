// The DHT scenario of the many-node DHT tests: N whole cores on the
// simulated network, each serving the DHT with its own storage manager and
// record stores (real SQLite table-store files in the core's own folder),
// over links whose loss and latency a run sets, and at most one scriptable
// hostile core among them. Every core's handlers go through a
// `DhtScriptedHandlers` in front of its own: a test may put a DHT handler
// of its choice there (one with another consensus width), and on the
// hostile core a script answers DHT questions with whatever the test makes
// (forged signatures, stale or oversize values, lying sequence numbers,
// foreign descriptors: the makers below).
//
// Tests that include this link lumerk_net_sim, lumerk_core_context and
// lumerk_dht_handlers.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/core_types/values/dht/schema/dht_schema.h"
#include "lumerk_core/lumerk_config/update.h"
#include "lumerk_core/network_manager/network/sim/tests/rpc_sim_messages.h"
#include "lumerk_core/network_manager/network/sim/tests/sim_crash.h"
#include "lumerk_core/storage_manager/dht_handlers/dht_operation_handlers.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_core/storage_manager/record_key.h"
#include "lumerk_core/storage_manager/storage_manager.h"

namespace lumerk::sim::testing {

// Stands in front of a core's own handlers: DHT questions go to the
// script when it answers them, else to the test's DHT handlers when set,
// else to the core's own; everything else to the core's own.
class DhtScriptedHandlers final : public RPCOperationHandlers {
 public:
  // The answer to send for a question, or none to let it through.
  using Script = std::function<std::optional<RPCAnswer>(const RPCMessage&)>;

  explicit DhtScriptedHandlers(std::shared_ptr<RPCOperationHandlers> inner) : inner_(std::move(inner)) {}

  // The core whose processor sends the scripted answers.
  void attach(WeakLumerkComponentRegistry registry) {
    std::lock_guard lock(mutex_);
    registry_ = std::move(registry);
  }
  void set_script(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  void set_dht(std::shared_ptr<RPCOperationHandlers> dht) {
    std::lock_guard lock(mutex_);
    dht_ = std::move(dht);
  }

  Awaitable<RPCNetworkResult<>> process_status_q(RPCMessage m) override {
    return inner_->process_status_q(std::move(m));
  }
  Awaitable<RPCNetworkResult<>> process_find_node_q(RPCMessage m) override {
    return inner_->process_find_node_q(std::move(m));
  }
  Awaitable<RPCNetworkResult<>> process_app_call_q(RPCMessage m) override {
    return inner_->process_app_call_q(std::move(m));
  }
  Awaitable<RPCNetworkResult<>> process_get_value_q(RPCMessage m) override {
    return dht(std::move(m), &RPCOperationHandlers::process_get_value_q);
  }
  Awaitable<RPCNetworkResult<>> process_set_value_q(RPCMessage m) override {
    return dht(std::move(m), &RPCOperationHandlers::process_set_value_q);
  }
  Awaitable<RPCNetworkResult<>> process_watch_value_q(RPCMessage m) override {
    return dht(std::move(m), &RPCOperationHandlers::process_watch_value_q);
  }
  Awaitable<RPCNetworkResult<>> process_inspect_value_q(RPCMessage m) override {
    return dht(std::move(m), &RPCOperationHandlers::process_inspect_value_q);
  }
  Awaitable<RPCNetworkResult<>> process_transact_begin_q(RPCMessage m) override {
    return dht(std::move(m), &RPCOperationHandlers::process_transact_begin_q);
  }
  Awaitable<RPCNetworkResult<>> process_transact_command_q(RPCMessage m) override {
    return dht(std::move(m), &RPCOperationHandlers::process_transact_command_q);
  }
  Awaitable<RPCNetworkResult<>> process_validate_dial_info(RPCMessage m) override {
    return inner_->process_validate_dial_info(std::move(m));
  }
  Awaitable<RPCNetworkResult<>> process_route_statement(RPCMessage m) override {
    return inner_->process_route_statement(std::move(m));
  }
  // To the test's DHT handlers when set (no script: it is no question).
  Awaitable<RPCNetworkResult<>> process_value_changed(RPCMessage m) override {
    std::shared_ptr<RPCOperationHandlers> dht;
    {
      std::lock_guard lock(mutex_);
      dht = dht_;
    }
    RPCOperationHandlers& target = dht ? *dht : *inner_;
    auto handling = target.process_value_changed(std::move(m));
    co_return co_await std::move(handling);  // `dht` kept alive meanwhile
  }
  Awaitable<RPCNetworkResult<>> process_signal(RPCMessage m) override { return inner_->process_signal(std::move(m)); }
  Awaitable<RPCNetworkResult<>> process_return_receipt(RPCMessage m) override {
    return inner_->process_return_receipt(std::move(m));
  }
  RPCNetworkResult<> process_app_message(RPCMessage m) override { return inner_->process_app_message(std::move(m)); }

 private:
  using Handler = Awaitable<RPCNetworkResult<>> (RPCOperationHandlers::*)(RPCMessage);

  Awaitable<RPCNetworkResult<>> dht(RPCMessage msg, Handler handler) {
    Script script;
    std::shared_ptr<RPCOperationHandlers> dht;
    WeakLumerkComponentRegistry registry;
    {
      std::lock_guard lock(mutex_);
      script = script_;
      dht = dht_;
      registry = registry_;
    }
    if (script) {
      if (std::optional<RPCAnswer> scripted = script(msg)) {
        std::optional<LumerkComponentRegistry> core = registry.upgrade();
        if (!core) co_return err(RPCError::internal("scripted core is gone"));
        auto answering = registry_component<RPCProcessor>(*core)->answer(std::move(msg), std::move(*scripted));
        co_return co_await std::move(answering);
      }
    }
    RPCOperationHandlers& target = dht ? *dht : *inner_;
    auto handling = (target.*handler)(std::move(msg));
    co_return co_await std::move(handling);
  }

  std::shared_ptr<RPCOperationHandlers> inner_;
  std::mutex mutex_;
  Script script_;                              // under mutex_
  std::shared_ptr<RPCOperationHandlers> dht_;  // under mutex_
  WeakLumerkComponentRegistry registry_;       // under mutex_
};

struct DhtScenarioOptions {
  std::size_t cores = 2;
  // Applied to every link.
  LinkParams link;
  // The last core is the hostile one.
  bool hostile = false;
  uint64_t seed = 19;
  // Core i's host is behind nats[i] (none or past the end: a public host).
  std::vector<NatType> nats;
  // Changes core i's configuration (a core that offers no "DHTV").
  std::function<void(std::size_t, LumerkConfig&)> adjust_config;
  // Changes core i's storage manager tick-task routines.
  std::function<void(std::size_t, StorageManagerTaskRoutines&)> adjust_storage_task_routines;
  // Handed every update of core i's application, on that core's threads.
  std::function<void(std::size_t, LumerkUpdate)> on_update;
};

// A DHT record made by the test: its owner, descriptor and key.
struct DhtTestRecord {
  KeyPair owner;
  SignedValueDescriptor descriptor;
  OpaqueRecordKey key;
  uint16_t subkeys = 0;
};

class DhtScenario {
 public:
  explicit DhtScenario(DhtScenarioOptions options) : options_(options), cores_(options.seed) {
    cores_.net().set_default_link(options.link);
    for (std::size_t i = 0; i < options.cores; ++i) {
      auto front = std::make_shared<std::shared_ptr<DhtScriptedHandlers>>();
      SimCoreOptions core;
      if (i < options.nats.size()) core.nat = options.nats[i];
      core.adjust_config = [i, adjust = options.adjust_config](LumerkConfig& c) {
        use_fixed_keys(c, 100 + i);
        if (adjust) adjust(i, c);
      };
      if (options.adjust_storage_task_routines)
        core.adjust_storage_task_routines =
            [i, adjust = options.adjust_storage_task_routines](StorageManagerTaskRoutines& r) { adjust(i, r); };
      if (options.on_update)
        core.update_callback = std::make_shared<const UpdateCallbackFn>(
            [i, handed = options.on_update](LumerkUpdate update) { handed(i, std::move(update)); });
      core.wrap_rpc_handlers = [front](std::shared_ptr<RPCOperationHandlers> own) {
        *front = std::make_shared<DhtScriptedHandlers>(std::move(own));
        return std::static_pointer_cast<RPCOperationHandlers>(*front);
      };
      SimCore* added = cores_.add_core(std::move(core));
      if (!added) return;
      (*front)->attach(added->context().downgrade());
      fronts_.push_back(*front);
      front_holders_.push_back(front);
    }
  }

  // A core behind a NAT keeps its relay while it runs, and drops it before
  // it shuts down.
  ~DhtScenario() {
    for (std::size_t i = 0; i < cores_.size(); ++i) drop_relays(cores_.core(i));
  }
  DhtScenario(const DhtScenario&) = delete;
  DhtScenario& operator=(const DhtScenario&) = delete;

  // Attaches every core, introduces each to the others and publishes
  // their peer infos (offering "DHTV"; a core behind a NAT with a public
  // core as its relay), then introduces them again with what they
  // published; whether all of that worked. A core behind a NAT lists no
  // dial info of its own: the others learn it when it contacts them.
  bool start() {
    if (cores_.size() != options_.cores) return false;
    if (!cores_.attach_all()) return false;
    cores_.introduce_all();
    // A core that needs a relay takes the next one others can reach.
    for (std::size_t i = 0; i < cores_.size(); ++i) {
      std::size_t relay = (i + 1) % cores_.size();
      while (relay != i && !SimCores::has_dial_info(cores_.core(relay))) relay = (relay + 1) % cores_.size();
      if (!publish(cores_.core(i), cores_.core(relay), true)) return false;
    }
    cores_.introduce_all();
    return true;
  }

  // Pings `known` from `at` every few seconds of simulated time until `at`
  // holds it as a Reliable entry (a closer-peer answer lists only those);
  // whether it got there within `limit_ms`.
  bool make_reliable(const SimCore& at, const SimCore& known, uint32_t limit_ms = 240'000) {
    auto reliable = [&] {
      auto ref = at.routing_table()->lookup_node_ref(known.node_id());
      return ref && *ref && (*ref)->state(raw_timestamp()) == BucketEntryState::Reliable;
    };
    return cores_.run([&]() -> Awaitable<bool> {
      for (uint32_t waited = 0; waited <= limit_ms; waited += 5'000) {
        if (reliable()) co_return true;
        auto ref = at.routing_table()->lookup_node_ref(known.node_id());
        if (ref && *ref) {
          auto pinging = at.rpc()->rpc_call_status(Destination::direct(FilteredNodeRef(**ref)));
          (void)co_await std::move(pinging);
        }
        co_await lumerk::sleep(5'000);
      }
      co_return reliable();
    }());
  }

  // Core `i` torn down as a crash leaves it and started again from
  // `image` (sim_crash.h), attached and introduced to the others and they
  // to it (its peer info published again), its front a new one with no
  // script; whether all of that worked.
  bool crash_restart(std::size_t i, const CrashImage& image) {
    drop_relays(cores_.core(i));
    SimCore* restarted = sim::testing::crash_restart(cores_, i, image);
    if (!restarted) return false;
    fronts_.at(i) = *front_holders_.at(i);
    fronts_[i]->attach(restarted->context().downgrade());
    if (!cores_.attach(*restarted)) return false;
    bool introduced = true;
    for (std::size_t j = 0; j < cores_.size(); ++j)
      if (j != i) introduced = cores_.introduce(*restarted, cores_.core(j)).has_value() && introduced;
    if (!publish(*restarted, cores_.core((i + 1) % cores_.size()))) return false;
    for (std::size_t j = 0; j < cores_.size(); ++j)
      if (j != i) introduced = cores_.introduce(cores_.core(j), *restarted).has_value() && introduced;
    return introduced;
  }

  SimCores& cores() { return cores_; }
  SimCore& core(std::size_t i) { return cores_.core(i); }
  DhtScriptedHandlers& front(std::size_t i) { return *fronts_.at(i); }
  SimCore& hostile() { return cores_.core(cores_.size() - 1); }
  DhtScriptedHandlers& hostile_front() { return *fronts_.back(); }

  CryptoSystemGuard crypto_system(const SimCore& core) {
    return *registry_crypto(core.context())->get(kCryptoKindLMK0);
  }

  // A "DFLT" record of `subkeys` subkeys owned by a fresh key pair.
  DhtTestRecord make_record(const SimCore& core, uint16_t subkeys) {
    CryptoSystemGuard cs = crypto_system(core);
    const KeyPair owner = cs->generate_keypair();
    const DHTSchema schema(*DHTSchemaDFLT::create(subkeys));
    auto descriptor = cores_.run(SignedValueDescriptor::sign(owner, schema.compile(), cs));
    EXPECT_TRUE(descriptor) << descriptor.error().to_string();
    OpaqueRecordKey key = derive_record_key(*cs, descriptor->owner, descriptor->schema_data);
    return DhtTestRecord{owner, *descriptor, std::move(key), subkeys};
  }

  // The value `data` with sequence number `seq` for the subkey, signed by
  // `writer` (the owner when none).
  SignedValueData make_value(const SimCore& core, const DhtTestRecord& record, uint32_t subkey, uint32_t seq,
                             std::vector<uint8_t> data, std::optional<KeyPair> writer = std::nullopt) {
    const KeyPair signer = writer.value_or(record.owner);
    auto blob = EncryptedValueData::create(seq, std::move(data), key_pair_public(signer), std::nullopt);
    EXPECT_TRUE(blob) << blob.error().to_string();
    auto value =
        cores_.run(SignedValueData::sign(*blob, key_pair_public(record.owner), subkey, signer, crypto_system(core)));
    EXPECT_TRUE(value) << value.error().to_string();
    return *value;
  }

  // Puts the record into the core's remote (or local) store, with the
  // values given per subkey.
  bool store_record(const SimCore& core, const DhtTestRecord& record,
                    const std::vector<std::pair<uint32_t, SignedValueData>>& values, bool remote = true) {
    const std::shared_ptr<StorageManager> sm = registry_component<StorageManager>(core.context());
    if (remote) {
      std::optional<RemoteRecordStore> store = sm->remote_record_store();
      return store && put(*store, record, values);
    }
    std::optional<LocalRecordStore> store = sm->local_record_store();
    return store && put(*store, record, values);
  }

  // --- the hostile core's answers ---
  // The value with one byte of its signature flipped.
  static SignedValueData forged_signature(const SignedValueData& value) {
    std::vector<uint8_t> bytes(value.signature.bytes().begin(), value.signature.bytes().end());
    bytes[0] ^= 0x01;
    return SignedValueData{value.value_data, Signature(value.signature.kind(), BareSignature(std::move(bytes)))};
  }
  // The value carrying another sequence number under the old signature.
  static SignedValueData lying_seq(const SignedValueData& value, uint32_t seq) {
    auto blob = EncryptedValueData::create(seq, value.value_data.data(), value.value_data.writer(), std::nullopt);
    return SignedValueData{*blob, value.signature};
  }

 private:
  template <class Detail>
  bool put(const RecordStore<Detail>& store, const DhtTestRecord& record,
           const std::vector<std::pair<uint32_t, SignedValueData>>& values) {
    auto added = cores_.run(store.new_record(record.key, new_record<Detail>(record)));
    EXPECT_TRUE(added) << added.error().to_string();
    if (!added) return false;
    for (const auto& [subkey, value] : values) {
      auto set = cores_.run(store.set_subkey(record.key, subkey, std::make_shared<const RecordData>(value),
                                             WatchChangeMode::no_marking(), false));
      EXPECT_TRUE(set) << set.error().to_string();
      if (!set) return false;
    }
    return true;
  }

  template <class Detail>
  static Record<Detail> new_record(const DhtTestRecord& record) {
    Record<Detail> r{std::make_shared<const SignedValueDescriptor>(record.descriptor),
                     record.subkeys,
                     {},
                     std::vector<ValueSeqNum>(record.subkeys, kNoValueSeqNum),
                     std::vector<uint16_t>(record.subkeys, 0),
                     raw_timestamp(),
                     0,
                     make_detail<Detail>()};
    return r;
  }
  template <class Detail>
  static Detail make_detail() {
    if constexpr (std::is_same_v<Detail, LocalRecordDetail>)
      return LocalRecordDetail(SafetySelection::unsafe());
    else
      return Detail{};
  }

  DhtScenarioOptions options_;
  SimCores cores_;
  std::vector<std::shared_ptr<DhtScriptedHandlers>> fronts_;
  // Where each core's start-up puts its front (a restart makes a new one).
  std::vector<std::shared_ptr<std::shared_ptr<DhtScriptedHandlers>>> front_holders_;
};

}  // namespace lumerk::sim::testing
