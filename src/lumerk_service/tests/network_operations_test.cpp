// The three network operations: their refusals before any network step on
// a service without a node, then sends, reads and publications between
// whole devices on the simulated network.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/lumerk_api/routing_context.h"
#include "lumerk_core/core_types/values/set_dht_value_options.h"
#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "src/lumerk_service/testing/device_world.h"
#include "src/lumerk_service/testing/gated_handlers.h"
#include "src/secure_service/crypto/sealing.h"
#include "src/secure_service/formats/text.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/spawn.h"

namespace messenger::testing {
namespace {

using Bytes = std::vector<uint8_t>;
using lumerk::RoutingContext;

constexpr const char* kNoValue = "Peer Lumerk DHT rendezvous record has no published value.";
constexpr const char* kNotOwner = "Peer Lumerk DHT rendezvous value was not authenticated as owner-written.";
constexpr const char* kStale = "Lumerk rejected a stale rendezvous DHT write because a newer value already exists.";
constexpr const char* kFlushTimeout = "Lumerk DHT rendezvous publication did not reach the network before timeout.";
constexpr const char* kIncomplete = "DHT rendezvous credentials are incomplete on this device.";

Bytes bytes_of(std::size_t n, uint8_t seed = 1) {
  Bytes out(n);
  for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<uint8_t>(seed + k * 7);
  return out;
}

// Starts a stopped RPC processor again, on the runtime it works on.
lumerk::Awaitable<bool> restart_rpc(std::shared_ptr<lumerk::RPCProcessor> rpc) { co_return rpc->startup().has_value(); }

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Without a node every operation refuses at its own checks, in their order,
// and no counter moves.
TEST(NetworkOperations, RefusalsBeforeTheNetwork) {
  lumerk::Runtime rt{1};
  const NetworkService service = make_network_service(nullptr, nullptr, nullptr);
  struct SendCase {
    Bytes blob;
    Bytes message;
    std::string text;
  };
  const std::vector<SendCase> sends = {
      {{}, {}, "Recipient Lumerk route is empty."},
      {{1}, {}, "Encrypted message payload is invalid (0 bytes)."},
      {{1}, bytes_of(32769), "Encrypted message payload is invalid (32769 bytes)."},
      {{1}, bytes_of(32768), "Lumerk is not ready."},
  };
  for (const SendCase& c : sends) {
    auto sent = rt.block_on(service.send_app_message(c.blob, c.message));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), c.text);
    EXPECT_EQ(network_offline(sent.error()), c.text == "Lumerk is not ready.") << c.text;
  }
  struct PublishCase {
    std::size_t size;
    std::optional<std::string> key, owner;
    std::string text;
  };
  const std::vector<PublishCase> publishes = {
      {0, std::nullopt, std::nullopt, "DHT rendezvous payload is invalid (0 bytes)."},
      {32769, std::nullopt, std::nullopt, "DHT rendezvous payload is invalid (32769 bytes)."},
      {1, "LMK0:x", std::nullopt, kIncomplete},
      {1, std::nullopt, "LMK0:x", kIncomplete},
      {32768, std::nullopt, std::nullopt, "Lumerk is not ready."},
  };
  for (const PublishCase& c : publishes) {
    auto published = rt.block_on(service.publish_own_dht_record(bytes_of(c.size), c.key, c.owner));
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error(), c.text);
    EXPECT_EQ(network_offline(published.error()), c.text == "Lumerk is not ready.") << c.text;
  }
  auto bad_key = rt.block_on(service.read_dht_record_value("  not a key  "));
  ASSERT_FALSE(bad_key);
  EXPECT_TRUE(starts_with(bad_key.error().text, "Peer Lumerk DHT record key is invalid: ")) << bad_key.error();
  EXPECT_EQ(bad_key.error().step, kRecordKeyInvalidStep);
  auto unready = rt.block_on(service.read_dht_record_value("LMK0:" + std::string(43, 'A')));
  ASSERT_FALSE(unready);
  EXPECT_EQ(unready.error(), "Lumerk is not ready.");
  EXPECT_TRUE(network_offline(unready.error()));
  EXPECT_EQ(service.network_metrics_snapshot(), NetworkMetrics{});
}

// Off the network is what a person can mend by going online: no node, or
// the core's TryAgain at a record's open or read; the same kind at another
// step, another kind at those steps, or a failure of the service's own is
// not.
TEST(NetworkOperations, OfflineIsTheKindAtItsStep) {
  using V = lumerk::LumerkAPIError::Variant;
  const auto refused = [](std::string_view step, lumerk::LumerkAPIError e) { return NetworkError(step, e); };
  NetworkError no_node("Lumerk is not ready.");
  no_node.core = V::NotInitialized;
  const struct {
    const char* what;
    NetworkError error;
    bool offline;
  } cases[] = {
      {"no node", no_node, true},
      {"offline at the open", refused(kRecordOpenStep, lumerk::LumerkAPIError::try_again("offline, try again later")),
       true},
      {"offline at the read", refused(kRecordReadStep, lumerk::LumerkAPIError::try_again("offline, try again later")),
       true},
      {"offline at the own record's open",
       refused(kOwnRecordOpenStep, lumerk::LumerkAPIError::try_again("offline, try again later")), true},
      {"a read that timed out", refused(kRecordReadStep, lumerk::LumerkAPIError::timeout()), false},
      {"try again at the delivery", refused(kDeliveryStep, lumerk::LumerkAPIError::try_again("x")), false},
      {"not initialized at the open", refused(kRecordOpenStep, lumerk::LumerkAPIError::not_initialized()), false},
      {"the service's own text", NetworkError("Lumerk is not ready."), false},
  };
  for (const auto& c : cases) EXPECT_EQ(network_offline(c.error), c.offline) << c.what << ": " << c.error;
}

// The key reader of peer-supplied record keys: blanks, line breaks and the
// kind prefix are optional around one key.
TEST(NetworkOperations, PeerRecordKeyText) {
  const std::string bare = std::string(42, 'B') + 'A';
  const lumerk::RecordKey key = peer_record_key_from_text(bare).value();
  for (const std::string& text :
       std::vector<std::string>{"LMK0:" + bare, "  " + bare + "\n", "\t LMK0:" + bare + " \r\n"})
    EXPECT_EQ(peer_record_key_from_text(text).value(), key) << text;
  // (The reader checks the text form only: an empty or short key is the
  // open's to refuse.)
  for (const std::string& text : std::vector<std::string>{"LMK0:" + bare + "!", "x y", "@@@@@@"}) {
    auto read = peer_record_key_from_text(text);
    ASSERT_FALSE(read) << text;
    EXPECT_TRUE(starts_with(read.error().text, "Peer Lumerk DHT record key is invalid: ")) << read.error();
  }
}

class NetworkOperationsOnSim : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(w.start_public_cores());
    ASSERT_TRUE(w.start_device(0));
    ASSERT_TRUE(w.start_device(1));
    blob_b = w.wait_for_route(1);
    ASSERT_TRUE(blob_b && w.wait_for_route(0)) << "no route:" << w.readiness_text();
  }

  void cut_off(std::size_t i) { w.cut_off_device(i); }

  RoutingContext context_of(std::size_t i) {
    return w.device(i).service.network_ready_check().value().routing_context().value();
  }

  // Armed, the first SetValue a public core receives cuts device 0 off and
  // is dropped, as is every one after it: the device is cut off just after
  // its write went out.
  static DeviceWorldOptions world_options(const std::shared_ptr<HandlerGates>& gates) {
    DeviceWorldOptions options{5, 2, 6};
    options.adjust_public_core = [gates](std::size_t, lumerk::sim::testing::SimCoreOptions& o) {
      o.wrap_rpc_handlers = gated(gates);
    };
    return options;
  }
  std::shared_ptr<std::atomic<bool>> cut_at_set = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> was_cut = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<HandlerGates> gates = [this] {
    auto g = std::make_shared<HandlerGates>();
    g->drop_set_values = [this] {
      if (cut_at_set->exchange(false)) {
        cut_off(0);
        was_cut->store(true);
      }
      return was_cut->load();
    };
    return g;
  }();
  DeviceWorld w{world_options(gates)};
  std::optional<Bytes> blob_b;
};

TEST_F(NetworkOperationsOnSim, SendAppMessage) {
  Device& a = w.device(0);
  Device& b = w.device(1);
  // The id the blob's import gives, seen in the route store while held.
  const auto store = a.core->routing_table()->route_spec_store();
  const lumerk::LumerkAPI api_a = a.service.network_ready_check().value();
  const lumerk::RouteId route_id = api_a.import_remote_private_route(*blob_b).value();
  EXPECT_TRUE(store->is_remote_route(route_id));
  ASSERT_TRUE(api_a.release_private_route(route_id));
  EXPECT_FALSE(store->is_remote_route(route_id));

  // The largest message arrives byte for byte (a statement may be lost:
  // sent again while none arrived).
  const Bytes message = bytes_of(32768, 3);
  uint64_t sent_count = 0;
  for (int attempt = 0; attempt < 3 && b.seen->incoming_copies().empty(); ++attempt) {
    auto sent = w.run(a.service.send_app_message(*blob_b, message));
    ASSERT_TRUE(sent) << sent.error();
    ++sent_count;
    w.cores().run_until([&] { return !b.seen->incoming_copies().empty(); }, 10'000);
  }
  ASSERT_FALSE(b.seen->incoming_copies().empty()) << "device 1 got no app message";
  EXPECT_EQ(b.seen->incoming_copies().front(), message);
  EXPECT_FALSE(store->is_remote_route(route_id));
  const NetworkMetrics sent = a.service.network_metrics_snapshot();
  EXPECT_EQ(sent.tx_app_messages, sent_count);
  EXPECT_EQ(sent.tx_failures, 0u);
  EXPECT_EQ(sent.last_tx_bytes, 32768u);
  EXPECT_EQ(sent.last_tx_payload_sha256, crypto::sha256_hex(message));
  EXPECT_EQ(sent.last_tx_route_sha256, crypto::sha256_hex(*blob_b));
  ASSERT_TRUE(sent.last_tx_at);
  EXPECT_EQ(sent.last_tx_at->size(), 24u);

  // A blob that does not decode: the route store's reason, nothing counted.
  auto bad = w.run(a.service.send_app_message(Bytes{1, 0xff, 0xff}, Bytes{1}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(starts_with(bad.error().text, "Could not import recipient Lumerk route: ")) << bad.error();
  EXPECT_GT(bad.error().text.size(), std::string("Could not import recipient Lumerk route: ").size());
  EXPECT_TRUE(bad.error().core.has_value());
  EXPECT_EQ(a.service.network_metrics_snapshot(), sent);

  // The core refuses the send once its RPC processor stopped: counted as a
  // failure, the imported route released, the last send's fields kept.
  w.run(a.core->rpc()->shutdown());
  auto refused = w.run(a.service.send_app_message(*blob_b, Bytes{7}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(starts_with(refused.error().text, "Lumerk delivery failed: ")) << refused.error();
  EXPECT_EQ(refused.error().step, kDeliveryStep);
  EXPECT_TRUE(refused.error().core.has_value());
  EXPECT_FALSE(store->is_remote_route(route_id));
  const NetworkMetrics after = a.service.network_metrics_snapshot();
  EXPECT_EQ(after.tx_failures, 1u);
  EXPECT_EQ(after.tx_app_messages, sent.tx_app_messages);
  EXPECT_EQ(after.last_tx_at, sent.last_tx_at);
  EXPECT_EQ(after.last_tx_bytes, sent.last_tx_bytes);
  EXPECT_EQ(after.last_tx_payload_sha256, sent.last_tx_payload_sha256);
  EXPECT_EQ(after.last_tx_route_sha256, sent.last_tx_route_sha256);
  // Started again for the world's shut-down.
  ASSERT_TRUE(w.run(restart_rpc(a.core->rpc())));
}

TEST_F(NetworkOperationsOnSim, PublishAndRead) {
  Device& a = w.device(0);
  Device& b = w.device(1);

  // A first publication creates the record; the other device reads it,
  // whatever blanks surround the key and with or without its kind.
  const Bytes first = bytes_of(32768, 9);
  auto created = w.run(a.service.publish_own_dht_record(first, std::nullopt, std::nullopt));
  ASSERT_TRUE(created) << created.error();
  const OwnedRecordTexts texts = *created;
  ASSERT_TRUE(starts_with(texts.record_key, "LMK0:")) << texts.record_key;
  NetworkMetrics m = a.service.network_metrics_snapshot();
  EXPECT_EQ(m.dht_writes, 1u);
  EXPECT_EQ(m.dht_failures, 0u);
  EXPECT_EQ(m.last_dht_record_key, texts.record_key);
  EXPECT_EQ(m.last_dht_value_sha256, crypto::sha256_hex(first));
  EXPECT_EQ(m.last_dht_writer, std::nullopt);

  const lumerk::KeyPair owner = lumerk::typed_key_from_text<lumerk::KeyPair>(texts.owner_keypair).value();
  const std::string owner_text = lumerk::key_pair_public(owner).to_string();
  const std::string bare_key = texts.record_key.substr(5);
  uint64_t reads = 0;
  for (const std::string& key_text : {"  " + texts.record_key + "\n", "\t" + bare_key + " ", texts.record_key}) {
    auto read = w.run(b.service.read_dht_record_value(key_text));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->data, first);
    EXPECT_EQ(read->writer, owner_text);
    const NetworkMetrics r = b.service.network_metrics_snapshot();
    EXPECT_EQ(r.dht_reads, ++reads);
    EXPECT_EQ(r.last_dht_record_key, std::string(trim_white_space(key_text)));
    EXPECT_EQ(r.last_dht_writer, owner_text);
    EXPECT_EQ(r.last_dht_value_sha256, crypto::sha256_hex(first));
    EXPECT_EQ(r.dht_writes, 0u);
  }
  // The other device sees the shape of the record.
  {
    const RoutingContext rc = context_of(1);
    auto opened = w.run(
        rc.open_dht_record(lumerk::typed_key_from_text<lumerk::RecordKey>(texts.record_key).value(), std::nullopt));
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(opened->key().kind(), lumerk::kCryptoKindLMK0);
    ASSERT_TRUE(opened->schema().dflt());
    EXPECT_EQ(*opened->schema().dflt(), lumerk::DHTSchemaDFLT::create(1).value());
    EXPECT_EQ(opened->owner(), lumerk::key_pair_public(owner));
    EXPECT_TRUE(w.run(rc.close_dht_record(opened->key())));
  }

  // Reopened from the returned texts, also written with blanks or without
  // the kind: the same record and the same texts.
  const std::vector<std::pair<std::string, std::string>> stored = {
      {texts.record_key, texts.owner_keypair},
      {" " + bare_key + "\n", "\t" + texts.owner_keypair + "  "},
  };
  Bytes latest;
  // A read leaves a writer text; every publication clears it.
  ASSERT_TRUE(w.run(a.service.read_dht_record_value(texts.record_key)));
  ASSERT_TRUE(a.service.network_metrics_snapshot().last_dht_writer);
  for (std::size_t k = 0; k < stored.size(); ++k) {
    latest = bytes_of(1 + k, static_cast<uint8_t>(40 + k));
    auto again = w.run(a.service.publish_own_dht_record(latest, stored[k].first, stored[k].second));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->record_key, texts.record_key);
    EXPECT_EQ(again->owner_keypair, texts.owner_keypair);
    EXPECT_EQ(a.service.network_metrics_snapshot().last_dht_writer, std::nullopt);
  }
  auto reread = w.run(b.service.read_dht_record_value(texts.record_key));
  ASSERT_TRUE(reread) << reread.error();
  EXPECT_EQ(reread->data, latest);
  EXPECT_EQ(a.service.network_metrics_snapshot().dht_writes, 3u);

  // An unreadable stored key fails before the owner text is looked at.
  const uint64_t failures = a.service.network_metrics_snapshot().dht_failures;
  for (const std::string& owner_text_given : {texts.owner_keypair, std::string("not a pair")}) {
    auto bad = w.run(a.service.publish_own_dht_record(Bytes{1}, "LMK0:???", owner_text_given));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(starts_with(bad.error(), "Stored Lumerk DHT record key is invalid: ")) << bad.error();
  }
  auto bad_owner = w.run(a.service.publish_own_dht_record(Bytes{1}, texts.record_key, "LMK0:???"));
  ASSERT_FALSE(bad_owner);
  EXPECT_TRUE(starts_with(bad_owner.error(), "Stored Lumerk DHT owner key is invalid: ")) << bad_owner.error();
  EXPECT_EQ(a.service.network_metrics_snapshot().dht_failures, failures);

  // The other device, holding the owner pair, writes two newer values;
  // device 0 opens its record from its own store, still holding the older
  // one, and its write is refused.
  for (uint8_t k = 0; k < 2; ++k) {
    auto newer = w.run(b.service.publish_own_dht_record(bytes_of(5, 77 + k), texts.record_key, texts.owner_keypair));
    ASSERT_TRUE(newer) << newer.error();
  }
  auto stale = w.run(a.service.publish_own_dht_record(bytes_of(6, 88), texts.record_key, texts.owner_keypair));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), kStale);
  EXPECT_EQ(a.service.network_metrics_snapshot().dht_failures, failures + 1);
  EXPECT_EQ(a.service.network_metrics_snapshot().dht_writes, 3u);
  auto kept = w.run(b.service.read_dht_record_value(texts.record_key));
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->data, bytes_of(5, 78));

  // A record of two subkeys whose subkey 0 was never written (subkey 1 was,
  // so the other device finds the record): the no-value text, one failure,
  // and the reader's record closed again (a local read of an unopened
  // record is refused, one of an opened record is not).
  const RoutingContext rc0 = context_of(0);
  auto half = w.run(rc0.create_dht_record(lumerk::DHTSchema(lumerk::DHTSchemaDFLT::create(2).value()), std::nullopt,
                                          lumerk::kCryptoKindLMK0));
  ASSERT_TRUE(half) << half.error().to_string();
  auto second_set = w.run(rc0.set_dht_value(half->key(), 1, Bytes{'s'}, std::nullopt));
  ASSERT_TRUE(second_set && !second_set->has_value());
  ASSERT_TRUE(w.run(rc0.flush_dht_record(half->key(), std::chrono::seconds(30))).value_or(false));
  const uint64_t b_failures = b.service.network_metrics_snapshot().dht_failures;
  auto empty = w.run(b.service.read_dht_record_value(half->key().secret_text()));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), kNoValue);
  EXPECT_EQ(b.service.network_metrics_snapshot().dht_failures, b_failures + 1);
  {
    const RoutingContext rc1 = context_of(1);
    EXPECT_FALSE(w.run(rc1.get_dht_value(half->key(), 1, false)));
    ASSERT_TRUE(w.run(rc1.open_dht_record(half->key(), std::nullopt)));
    EXPECT_TRUE(w.run(rc1.get_dht_value(half->key(), 1, false)));
    EXPECT_TRUE(w.run(rc1.close_dht_record(half->key())));
  }

  // (A fresh record's owner pair stands for a member's key.)
  auto blank = w.run(rc0.create_dht_record(lumerk::DHTSchema(lumerk::DHTSchemaDFLT::create(1).value()), std::nullopt,
                                           lumerk::kCryptoKindLMK0));
  ASSERT_TRUE(blank) << blank.error().to_string();

  // A member, not the owner, wrote subkey 0.
  const lumerk::KeyPair member = blank->owner_keypair().value();
  const lumerk::DHTSchema smpl(lumerk::DHTSchemaSMPL{
      0, {lumerk::DHTSchemaSMPLMember{lumerk::BareMemberId(lumerk::key_pair_public(member).bytes()), 1}}});
  const RoutingContext& rc = rc0;
  auto shared = w.run(rc.create_dht_record(smpl, std::nullopt, lumerk::kCryptoKindLMK0));
  ASSERT_TRUE(shared) << shared.error().to_string();
  auto member_set =
      w.run(rc.set_dht_value(shared->key(), 0, Bytes{'m'}, lumerk::SetDHTValueOptions{member, std::nullopt}));
  ASSERT_TRUE(member_set && !member_set->has_value()) << (member_set ? "newer value" : member_set.error().to_string());
  ASSERT_TRUE(w.run(rc.flush_dht_record(shared->key(), std::chrono::seconds(30))).value_or(false));
  auto by_member = w.run(b.service.read_dht_record_value(shared->key().secret_text()));
  ASSERT_FALSE(by_member);
  EXPECT_EQ(by_member.error(), kNotOwner);
  EXPECT_EQ(b.service.network_metrics_snapshot().dht_failures, b_failures + 2);

  // Two reads and a write of one record at once through one node: the node
  // keeps one open state per record, so each must finish its open, read or
  // write and close before the next opens.
  {
    const uint64_t failures_before = a.service.network_metrics_snapshot().dht_failures;
    std::vector<std::string> outcomes =
        w.run([](NetworkService s, std::string key, std::string owner) -> lumerk::Awaitable<std::vector<std::string>> {
          auto one = lumerk::spawn("read", s.read_dht_record_value(key));
          auto two = lumerk::spawn("read", s.read_dht_record_value(key));
          auto three = lumerk::spawn("publish", s.publish_own_dht_record(bytes_of(4, 60), key, owner));
          lumerk::Result<DhtRecordValue, std::string> x = co_await one.join();
          lumerk::Result<DhtRecordValue, std::string> y = co_await two.join();
          lumerk::Result<OwnedRecordTexts, std::string> z = co_await three.join();
          std::vector<std::string> texts;
          texts.push_back(x ? "read" : x.error());
          texts.push_back(y ? "read" : y.error());
          texts.push_back(z ? "written" : z.error());
          co_return texts;
        }(a.service, texts.record_key, texts.owner_keypair));
    EXPECT_EQ(outcomes, (std::vector<std::string>{"read", "read", "written"}));
    EXPECT_EQ(a.service.network_metrics_snapshot().dht_failures, failures_before);
  }

  // Cut off just after its write went out: the write is accepted (the
  // device's own copy holds it) but the flush runs out of time; once the
  // device noticed, a read fails as offline.
  const uint64_t before_cut = a.service.network_metrics_snapshot().dht_failures;
  const uint64_t writes_before_cut = a.service.network_metrics_snapshot().dht_writes;
  cut_at_set->store(true);
  auto unflushed = w.run(a.service.publish_own_dht_record(bytes_of(3, 99), texts.record_key, texts.owner_keypair));
  ASSERT_TRUE(was_cut->load()) << "no SetValue reached a public core";
  ASSERT_FALSE(unflushed);
  EXPECT_EQ(unflushed.error(), kFlushTimeout);
  {
    const lumerk::RecordKey key = lumerk::typed_key_from_text<lumerk::RecordKey>(texts.record_key).value();
    ASSERT_TRUE(w.run(rc0.open_dht_record(key, owner)));
    auto local = w.run(rc0.get_dht_value(key, 0, false));
    ASSERT_TRUE(local && local->has_value());
    EXPECT_EQ((*local)->data, bytes_of(3, 99));
    EXPECT_TRUE(w.run(rc0.close_dht_record(key)));
  }
  ASSERT_TRUE(w.cores().run_until(
      [&] { return !a.core->attachment_manager()->get_lumerk_state().public_internet_ready; }, 600'000, 1000))
      << "device 0 never noticed it was cut off";
  auto offline = w.run(a.service.read_dht_record_value(texts.record_key));
  ASSERT_FALSE(offline);
  EXPECT_NE(offline.error().text.find("offline, try again later"), std::string::npos) << offline.error();
  EXPECT_EQ(offline.error().core, lumerk::LumerkAPIError::Variant::TryAgain) << offline.error();
  EXPECT_TRUE(network_offline(offline.error())) << offline.error();
  const NetworkMetrics cut = a.service.network_metrics_snapshot();
  EXPECT_EQ(cut.dht_failures, before_cut + 2);
  EXPECT_EQ(cut.dht_writes, writes_before_cut);
}

}  // namespace
}  // namespace messenger::testing
