// Safety route compilation over a real routing table of keyed peers, a real
// route store and the LMK0 crypto system: the stub of an Unsafe selection
// and the cache it leaves alone, the layers of a safe route opened hop by
// hop with each hop's own key agreement, the loopback through our own
// route, the life of a cached route, one build for many equal requests, and
// the refusals.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "lumerk_core/rpc_coders/route_wire.h"
#include "lumerk_core/rpc_processor/route_store_rpc/safety_route_compilation.h"
#include "lumerk_core/routing_table/route_spec_store/tests/allocation_fixture.h"
#include "lumerk_core/rpc_coders/wire_message.h"
#include "lumerk_tools/spawn.h"

namespace lumerk::safety_route_compilation_test {
namespace {

using namespace lumerk::testing;
using namespace lumerk::testing::allocation;
using Bytes = std::vector<uint8_t>;

constexpr Sequencing kSequencing = Sequencing::PreferOrdered;

SafetySelection safe(uint64_t hops, std::optional<RouteId> preferred = {}) {
  return SafetySelection::safe(SafetySpec{std::move(preferred), hops, Stability::Reliable, kSequencing});
}

std::string error_of(const APIResult<SharedCompiledRoute>& r) { return r ? "compiled" : r.error().to_string(); }

// Twelve keyed peers, each reachable from every other; the destination
// routes are imported as remote private routes.
struct CompileFixture : AllocationFixture {
  CompileFixture() {
    keyed_peers = true;
    add_plain(12);
  }

  SafetyRouteCompileParts parts() {
    return {table.rt, crypto, [this] { return context(); }};
  }
  APIResult<SharedCompiledRoute> compile(SafetySelection selection, SharedPrivateRoute route,
                                         std::optional<PublicKey> safety_route_key = {}) {
    return rt.block_on(compiler.compile(store, parts(), {std::move(safety_route_key), std::move(route), selection}));
  }
  NodeRef peer(uint32_t n) const { return table.rt->lookup_node_ref(peer_id(n)).value().value(); }

  // A private route of a fresh key whose first hop in the clear is peer
  // `first_hop`, with further hops (next-hop data) unless a stub.
  SharedPrivateRoute destination(uint32_t first_hop, bool stub = false, std::optional<PublicKey> key = {}) {
    RouteHop hop{RouteNode::node_id(peer_id(first_hop)), std::nullopt};
    if (!stub) hop.next_hop = RouteHopData{Nonce(Bytes(24, 0x0d)), Bytes(40, 0x0e)};
    if (!key) key = key_pair_public(crypto->get(kCryptoKindLMK0).value()->generate_keypair());
    return std::make_shared<const PrivateRoute>(PrivateRoute{*key, PrivateRouteHops{std::move(hop)}});
  }
  RouteId import(const SharedPrivateRoute& route) {
    const RouteId id = route_id_for_keys({route->public_key}).value();
    store->add_remote_route(store->now(), id, {RemoteRouteEntry{route->public_key, route}});
    return id;
  }

  // The layer that peer `n` opens with its own secret and the safety
  // route's key.
  Bytes open_layer(const RouteHopData& layer, const PublicKey& safety_key, uint32_t n) const {
    const CryptoSystemGuard system = crypto->get(kCryptoKindLMK0).value();
    const SharedSecret secret = system->compute_dh(safety_key, key_pair_secret(peer_keys.at(n))).value();
    auto opened = system->decrypt_aead(layer.blob, layer.nonce, secret, std::nullopt);
    EXPECT_TRUE(opened) << "layer of peer " << n;
    return opened ? *opened : Bytes{};
  }

  SafetyRouteCompiler compiler;
};

// What a walk through the layers found: each layer's tag byte, whether its
// next hop was named by id, and at the end the private route it carried.
struct Walk {
  std::vector<uint8_t> tags;
  std::vector<bool> by_node_id;
  std::optional<PrivateRoute> destination;
};

Walk walk_layers(const CompileFixture& f, const CompiledRoute& compiled, const std::vector<uint32_t>& hops) {
  Walk walk;
  const PublicKey& safety_key = compiled.safety_route->public_key;
  RouteHopData layer = std::get<RouteHopData>(compiled.safety_route->hops.value);
  const OperationDecodeContext context{f.crypto_registry, RoutingDomain::PublicInternet};
  for (std::size_t n = 0; n < hops.size(); ++n) {
    const Bytes plain = f.open_layer(layer, safety_key, hops[n]);
    if (plain.empty()) return walk;
    walk.tags.push_back(plain.back());
    const std::span<const uint8_t> message(plain.data(), plain.size() - 1);
    if (plain.back() == kSafetyHopTagPrivateRoute) {
      auto read = read_safety_hop_plaintext(context, plain);
      if (read) walk.destination = std::get<PrivateRoute>(std::move(*read));
      return walk;
    }
    // The node is read from the union tag alone, so that a peer info needs
    // no signature check here; a node id is compared whole.
    const bool by_id = message.size() > 16 && message[16] == 0;
    walk.by_node_id.push_back(by_id);
    if (by_id && n + 1 < hops.size()) {
      auto read = read_safety_hop_plaintext(context, plain);
      EXPECT_TRUE(read) << (read ? "" : read.error());
      if (read) EXPECT_EQ(std::get<RouteHop>(*read).node, RouteNode::node_id(peer_id(hops[n + 1])));
    }
    auto next = decode_message<wire::RouteHop>(
        message, [](wire::RouteHop::Reader r) { return decode_route_hop_data(r.getNextHop()); });
    EXPECT_TRUE(next);
    if (!next) return walk;
    layer = *next;
  }
  return walk;
}

TEST(SafetyRouteCompilation, UnsafeGivesAStubAndLeavesTheCacheAlone) {
  CompileFixture f;
  // A compiler that keeps a single route: a stub kept would push it out.
  SafetyRouteCompiler one(1);
  const auto compile_one = [&](SafetySelection selection, SharedPrivateRoute route) {
    return f.rt.block_on(one.compile(f.store, f.parts(), {std::nullopt, std::move(route), selection}));
  };
  const SharedPrivateRoute remote = f.destination(12);
  f.import(remote);
  const APIResult<SharedCompiledRoute> kept = compile_one(safe(2), remote);
  ASSERT_TRUE(kept) << error_of(kept);
  ASSERT_EQ(one.cached_count(), 1u);

  for (int i = 0; i < 2; ++i) {
    const APIResult<SharedCompiledRoute> stub = compile_one(SafetySelection::unsafe(Sequencing::EnsureOrdered), remote);
    ASSERT_TRUE(stub) << error_of(stub);
    const CompiledRoute& c = **stub;
    EXPECT_EQ(c.safety_route->public_key, f.table.rt->public_key(kCryptoKindLMK0));
    EXPECT_EQ(c.secret, f.table.rt->secret_key(kCryptoKindLMK0));
    // The private route without its first hop: its next-hop data.
    const auto& rest = std::get<SharedPrivateRoute>(c.safety_route->hops.value);
    EXPECT_EQ(rest->public_key, remote->public_key);
    EXPECT_EQ(rest->hops.value, PrivateRouteHops{*std::get<RouteHop>(remote->hops.value).next_hop}.value);
    EXPECT_TRUE(c.first_hop.node_ref().same_entry(f.peer(12)));
    EXPECT_EQ(c.first_hop.filter(), NodeRefFilter{}.with_routing_domain(RoutingDomain::PublicInternet));
    EXPECT_EQ(c.first_hop.sequencing(), Sequencing::EnsureOrdered);
    EXPECT_TRUE(c.optimized);
    EXPECT_FALSE(c.own_private_route);
  }
  // The safe route is still the one served.
  EXPECT_EQ(one.cached_count(), 1u);
  EXPECT_EQ(compile_one(safe(2), remote)->get(), kept->get());

  // A stub destination leaves Empty hops behind.
  const APIResult<SharedCompiledRoute> to_node = compile_one(SafetySelection::unsafe(), f.destination(11, true));
  ASSERT_TRUE(to_node) << error_of(to_node);
  EXPECT_EQ(std::get<SharedPrivateRoute>((*to_node)->safety_route->hops.value)->hops.value,
            PrivateRouteHops{PrivateRouteHops::Empty{}}.value);
}

TEST(SafetyRouteCompilation, SafeLayersOpenHopByHopEndingInThePrivateRoute) {
  for (const std::vector<uint32_t>& hops : {std::vector<uint32_t>{1}, {1, 2}, {1, 2, 3}}) {
    SCOPED_TRACE(hops.size());
    CompileFixture f;
    const RouteId set = f.add_route_set(hops);
    const SharedPrivateRoute remote = f.destination(12);
    f.import(remote);
    std::vector<uint8_t> expected_tags(hops.size() - 1, kSafetyHopTagRouteHop);
    expected_tags.push_back(kSafetyHopTagPrivateRoute);

    // First with whole peer infos (the set never answered).
    const APIResult<SharedCompiledRoute> first = f.compile(safe(hops.size(), set), remote);
    ASSERT_TRUE(first) << error_of(first);
    const CompiledRoute& c = **first;
    EXPECT_EQ(c.safety_route->public_key, key_pair_public(f.route_keys.at(set)));
    EXPECT_EQ(c.secret, key_pair_secret(f.route_keys.at(set)));
    EXPECT_TRUE(c.first_hop.node_ref().same_entry(f.peer(hops[0])));
    EXPECT_FALSE(c.optimized);
    const Walk unoptimized = walk_layers(f, c, hops);
    EXPECT_EQ(unoptimized.tags, expected_tags);
    EXPECT_EQ(unoptimized.by_node_id, std::vector<bool>(hops.size() - 1, false));
    ASSERT_TRUE(unoptimized.destination);
    EXPECT_EQ(*unoptimized.destination, *remote);

    // Once the set has answered, the next compilation names the hops by id
    // and the one after it is served from the cache.
    f.answered(set, raw_timestamp());
    const APIResult<SharedCompiledRoute> second = f.compile(safe(hops.size(), set), remote);
    ASSERT_TRUE(second) << error_of(second);
    EXPECT_NE(second->get(), first->get());
    EXPECT_TRUE((*second)->optimized);
    const Walk optimized = walk_layers(f, **second, hops);
    EXPECT_EQ(optimized.tags, expected_tags);
    EXPECT_EQ(optimized.by_node_id, std::vector<bool>(hops.size() - 1, true));
    ASSERT_TRUE(optimized.destination);
    EXPECT_EQ(*optimized.destination, *remote);
    EXPECT_EQ(f.compile(safe(hops.size(), set), remote)->get(), second->get());
  }
}

TEST(SafetyRouteCompilation, TheLoopbackGoesOutOverOurOwnRoute) {
  CompileFixture f;
  const RouteId own = f.add_route_set({1, 2});
  const PublicKey own_key = key_pair_public(f.route_keys.at(own));
  // Our own route as handed out: its first hop is the set's last hop.
  const SharedPrivateRoute back_to_us = f.destination(2, false, own_key);
  const std::size_t allocated = f.allocations();

  const APIResult<SharedCompiledRoute> got = f.compile(safe(1, own), back_to_us);
  ASSERT_TRUE(got) << error_of(got);
  const CompiledRoute& c = **got;
  EXPECT_EQ(c.safety_route->public_key, own_key);
  EXPECT_TRUE(c.own_private_route);
  // The statement leaves for the set's first hop, never for this node.
  EXPECT_TRUE(c.first_hop.node_ref().same_entry(f.peer(1)));
  const NodeId own_id = f.table.rt->node_id(kCryptoKindLMK0);
  EXPECT_FALSE(c.first_hop.node_ref().has_node_id(own_id.kind(), own_id.value()));
  EXPECT_EQ(walk_layers(f, c, {1, 2}).tags, (std::vector<uint8_t>{0, 1}));
  EXPECT_EQ(f.allocations(), allocated);
  // Reused while our route holds.
  EXPECT_EQ(f.compile(safe(1, own), back_to_us)->get(), got->get());
}

TEST(SafetyRouteCompilation, ACachedRouteServesUntilItsRoutesGo) {
  struct Row {
    const char* what;
    std::function<void(CompileFixture&, const CompiledRoute&, const PublicKey& remote)> end;
    // A new safety route holds again; a remote route gone stays gone, so
    // every compilation towards it builds anew.
    bool rebuilt_lasts;
  };
  const auto safety_info = [](CompileFixture& f, const CompiledRoute& c) {
    return f.store->allocated_route_info(*f.store->allocated_route_id_for_key(c.safety_route->public_key));
  };
  const Row rows[] = {
      {"safety route released",
       [&](CompileFixture& f, const CompiledRoute& c, const PublicKey&) {
         EXPECT_TRUE(
             f.store->release_allocated_route(*f.store->allocated_route_id_for_key(c.safety_route->public_key)));
       },
       true},
      {"safety route marked dead",
       [&](CompileFixture& f, const CompiledRoute& c, const PublicKey&) { safety_info(f, c)->dead.store(true); }, true},
      {"remote route unused for 300 s",
       [](CompileFixture& f, const CompiledRoute&, const PublicKey&) { f.table.clock->advance_us(300'000'000); },
       false},
      {"remote route dead",
       [](CompileFixture& f, const CompiledRoute&, const PublicKey& remote) {
         f.store->acquire_remote_route_use(remote)->info()->stats.write(
             [](RouteStats& s) { s.record_send_failed(SequenceOrdering::Unordered); });
       },
       false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    CompileFixture f;
    const SharedPrivateRoute remote = f.destination(12);
    f.import(remote);
    const APIResult<SharedCompiledRoute> first = f.compile(safe(2), remote);
    ASSERT_TRUE(first) << error_of(first);
    // Reused, also 299 s after the remote route was last used (the check
    // uses it again).
    EXPECT_EQ(f.compile(safe(2), remote)->get(), first->get());
    f.table.clock->advance_us(299'000'000);
    EXPECT_EQ(f.compile(safe(2), remote)->get(), first->get());

    r.end(f, **first, remote->public_key);
    const APIResult<SharedCompiledRoute> rebuilt = f.compile(safe(2), remote);
    ASSERT_TRUE(rebuilt) << error_of(rebuilt);
    EXPECT_NE(rebuilt->get(), first->get());
    EXPECT_EQ(f.compile(safe(2), remote)->get() == rebuilt->get(), r.rebuilt_lasts);
    EXPECT_EQ(f.compiler.cached_count(), 1u);
  }
}

// Many equal requests at once build one route, also when the cached one has
// stopped holding: the rebuild happens once, and every request gets it.
TEST(SafetyRouteCompilation, EqualRequestsTogetherBuildOnce) {
  CompileFixture f;
  const SharedPrivateRoute remote = f.destination(12);
  f.import(remote);
  const std::size_t allocated = f.allocations();
  // The distinct routes the requests got, held so that none is freed.
  const auto compile_together = [&]() -> std::set<SharedCompiledRoute> {
    const auto compiling = [&]() -> Awaitable<std::vector<APIResult<SharedCompiledRoute>>> {
      std::vector<MustJoinHandle<APIResult<SharedCompiledRoute>>> tasks;
      for (int i = 0; i < 100; ++i)
        tasks.push_back(spawn("compile", f.compiler.compile(f.store, f.parts(), {std::nullopt, remote, safe(2)})));
      auto joining = join_all(tasks);
      co_return co_await std::move(joining);
    };
    std::set<SharedCompiledRoute> built;
    for (const auto& r : f.rt.block_on(compiling())) {
      EXPECT_TRUE(r) << error_of(r);
      if (r) built.insert(*r);
    }
    return built;
  };
  const std::set<SharedCompiledRoute> first = compile_together();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(f.allocations(), allocated + 1);
  EXPECT_EQ(f.compiler.cached_count(), 1u);

  const PublicKey safety_key = (*first.begin())->safety_route->public_key;
  f.store->allocated_route_info(*f.store->allocated_route_id_for_key(safety_key))->dead.store(true);
  const std::set<SharedCompiledRoute> rebuilt = compile_together();
  ASSERT_EQ(rebuilt.size(), 1u);
  EXPECT_NE(*rebuilt.begin(), *first.begin());
  EXPECT_NE((*rebuilt.begin())->safety_route->public_key, safety_key);
  EXPECT_EQ(f.allocations(), allocated + 2);
  EXPECT_EQ(f.compiler.cached_count(), 1u);
}

TEST(SafetyRouteCompilation, RefusalsKeepNothing) {
  CompileFixture f;
  const SharedPrivateRoute remote = f.destination(12);
  f.import(remote);
  // A peer without a key of its own.
  f.keyed_peers = false;
  f.add({{13, {v4(13)}}});
  const RouteId keyless = f.add_route_set({1, 13});
  const PublicKey unknown_key = key_pair_public(f.crypto->get(kCryptoKindLMK0).value()->generate_keypair());
  const auto other_kind = std::make_shared<const PrivateRoute>(
      PrivateRoute{PublicKey(CryptoKind::from_chars("XXX0"), remote->public_key.value()), remote->hops});
  const auto no_first_hop = std::make_shared<const PrivateRoute>(
      PrivateRoute{remote->public_key, PrivateRouteHops{*std::get<RouteHop>(remote->hops.value).next_hop}});
  const auto unknown_first_hop = std::make_shared<const PrivateRoute>(
      PrivateRoute{remote->public_key, PrivateRouteHops{RouteHop{RouteNode::node_id(peer_id(99)), std::nullopt}}});
  struct Row {
    const char* what;
    SafetySelection selection;
    SharedPrivateRoute route;
    std::optional<PublicKey> safety_route_key;
    LumerkAPIError error;
  };
  const Row rows[] = {
      {"another crypto kind", safe(2), other_kind, {}, LumerkAPIError::generic("crypto not supported for route")},
      {"unsafe, no first hop",
       SafetySelection::unsafe(),
       no_first_hop,
       {},
       LumerkAPIError::generic("compiled private route should have first hop")},
      {"safe, no first hop",
       safe(2),
       no_first_hop,
       {},
       LumerkAPIError::generic("compiled private route should have first hop")},
      {"unsafe, unknown first hop",
       SafetySelection::unsafe(),
       unknown_first_hop,
       {},
       LumerkAPIError::generic("can't reach private route any more")},
      {"safety route key of no route of ours", safe(2), remote, unknown_key,
       LumerkAPIError::try_again("safety route id missing, try again later")},
      {"a hop without a key",
       safe(2, keyless),
       remote,
       {},
       LumerkAPIError::invalid_argument("no hop public key for route hop", "crypto_kind", "LMK0")},
      {"hop count zero",
       safe(0),
       remote,
       {},
       LumerkAPIError::invalid_argument("safety route hop count is zero", "hop_count", 0)},
  };
  const std::size_t allocated = f.allocations();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const APIResult<SharedCompiledRoute> got = f.compile(r.selection, r.route, r.safety_route_key);
    EXPECT_EQ(error_of(got), r.error.to_string());
  }
  EXPECT_EQ(f.allocations(), allocated);
  EXPECT_EQ(f.compiler.cached_count(), 0u);
}

// While no route can be made the selection's TryAgain comes back and
// nothing is kept, so the next call tries again.
TEST(SafetyRouteCompilation, WithoutPeersTheSelectionsTryAgainComesBack) {
  AllocationFixture no_peers;
  SafetyRouteCompiler compiler;
  const auto remote = std::make_shared<const PrivateRoute>(PrivateRoute{
      PublicKey(kCryptoKindLMK0, BarePublicKey(Bytes(32, 0x21))),
      PrivateRouteHops{RouteHop{RouteNode::node_id(peer_id(12)), RouteHopData{Nonce(Bytes(24, 1)), Bytes(40, 2)}}}});
  for (int i = 0; i < 2; ++i) {
    const APIResult<SharedCompiledRoute> later = no_peers.rt.block_on(
        compiler.compile(no_peers.store, {no_peers.table.rt, no_peers.crypto, [&] { return no_peers.context(); }},
                         {std::nullopt, remote, safe(2)}));
    EXPECT_EQ(error_of(later),
              LumerkAPIError::try_again("not enough nodes to construct route at this time").to_string());
    EXPECT_EQ(compiler.cached_count(), 0u);
  }
}

}  // namespace
}  // namespace lumerk::safety_route_compilation_test
