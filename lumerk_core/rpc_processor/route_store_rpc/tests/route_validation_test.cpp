// The check at the end of one of this node's private routes, over a real
// route store whose hop peers have key pairs of their own: the signatures
// of the hops before the last (the route's first hop first) over the
// operation's data, and the delivering node. Each refusal is logged with
// its reason.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/rpc_processor/route_store_rpc/route_validation.h"
#include "lumerk_core/routing_table/route_spec_store/tests/allocation_fixture.h"
#include "lumerk_tools/cpu_pool.h"
#include "lumerk_tools/log.h"

namespace lumerk::route_validation_test {
namespace {

using namespace lumerk::testing;
using namespace lumerk::testing::allocation;

struct ValidationFixture {
  AllocationFixture fx;
  std::vector<uint8_t> data = std::vector<uint8_t>(48, 0x5a);

  ValidationFixture() {
    fx.keyed_peers = true;
    fx.add_plain(4);
  }
  PublicKey key_of(const RouteId& id) { return key_pair_public(fx.route_keys.at(id)); }
  Signature signed_by(uint32_t peer, const std::vector<uint8_t>& bytes) {
    const KeyPair& pair = fx.peer_keys.at(peer);
    return fx.crypto->get(kCryptoKindLMK0).value()->sign(key_pair_public(pair), key_pair_secret(pair), bytes).value();
  }
  std::optional<ValidatedPrivateRoute> validate(const PublicKey& key, std::vector<Signature> signatures,
                                                const NodeId& sender) {
    return fx.rt.block_on(validate_route_signatures(*fx.store, *fx.crypto, key, std::move(signatures), data,
                                                    Sequencing::EnsureOrdered, sender));
  }
};

bool logged(const log::CaptureSink& capture, log::Level level, std::string_view target, std::string_view start) {
  for (const log::Record& r : capture.matching(level, target))
    if (r.message.starts_with(start)) return true;
  return false;
}

TEST(RouteValidation, TheHopsSignaturesInRouteOrderAndTheLastHopAsSender) {
  ValidationFixture v;
  // Stored with the hop next to this node first: peer 3 is the route's
  // first hop and signs first, peer 1 delivers.
  const RouteId id = v.fx.add_route_set({1, 2, 3}, Stability::LowLatency);
  const PublicKey key = v.key_of(id);
  const std::vector<Signature> good = {v.signed_by(3, v.data), v.signed_by(2, v.data)};

  // Both signatures are checked in one pool job.
  const std::size_t jobs_before = cpu_pool_jobs_run();
  const std::optional<ValidatedPrivateRoute> valid = v.validate(key, good, peer_id(1));
  EXPECT_EQ(cpu_pool_jobs_run() - jobs_before, 1u);
  ASSERT_TRUE(valid);
  EXPECT_EQ(valid->secret, key_pair_secret(v.fx.route_keys.at(id)));
  EXPECT_EQ(valid->safety_spec, (SafetySpec{id, 3, Stability::LowLatency, Sequencing::EnsureOrdered}));

  // A one-hop route carries none; only the delivering node is checked.
  const RouteId single = v.fx.add_route_set({4});
  EXPECT_TRUE(v.validate(v.key_of(single), {}, peer_id(4)));
  EXPECT_FALSE(v.validate(v.key_of(single), {}, peer_id(1)));
}

TEST(RouteValidation, EveryRefusalIsLoggedWithItsReason) {
  ValidationFixture v;
  const RouteId id = v.fx.add_route_set({1, 2, 3});
  const PublicKey key = v.key_of(id);
  const std::string route = key.to_string();
  const Signature first = v.signed_by(3, v.data);
  const Signature second = v.signed_by(2, v.data);
  const Signature other_kind(kKindBefore, BareSignature(std::vector<uint8_t>(64, 3)));
  const PublicKey unknown(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 0x77)));
  std::vector<uint8_t> other_data = v.data;
  other_data[0] ^= 1;

  struct Case {
    const char* name;
    PublicKey key;
    std::vector<Signature> signatures;
    NodeId sender;
    log::Level level;
    std::string target;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"unknown route key",
       unknown,
       {first, second},
       peer_id(1),
       log::Level::Debug,
       "network_result",
       "route id does not exist for key: " + unknown.to_string()},
      {"one signature short",
       key,
       {first},
       peer_id(1),
       log::Level::Debug,
       "rtab",
       "wrong number of signatures (1 should be 2) for routed operation on private route " + route},
      {"one too many",
       key,
       {first, second, second},
       peer_id(1),
       log::Level::Debug,
       "rtab",
       "wrong number of signatures (3 should be 2)"},
      {"in the wrong order",
       key,
       {second, first},
       peer_id(1),
       log::Level::Debug,
       "rtab",
       "invalid signature for hop 0 at " + peer_id(3).to_string() + " on private route " + route},
      {"over other data",
       key,
       {first, v.signed_by(2, other_data)},
       peer_id(1),
       log::Level::Debug,
       "rtab",
       "invalid signature for hop 1 at " + peer_id(2).to_string()},
      {"a kind no hop has a key of",
       key,
       {other_kind, second},
       peer_id(1),
       log::Level::Debug,
       "rtab",
       "no hop public key matching signature kind AAAA at hop 0 for routed operation on private route " + route},
      {"delivered by another hop",
       key,
       {first, second},
       peer_id(2),
       log::Level::Debug,
       "rtab",
       "received routed operation from the wrong hop (" + peer_id(1).to_string() + " should be " +
           peer_id(2).to_string() + ") on private route " + route},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture;
    EXPECT_FALSE(v.validate(c.key, c.signatures, c.sender));
    EXPECT_TRUE(logged(capture.sink(), c.level, c.target, c.line)) << c.line;
  }
}

}  // namespace
}  // namespace lumerk::route_validation_test
