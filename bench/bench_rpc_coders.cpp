// The RPC operation coders beside a bare Cap'n Proto round trip of the same
// schema. The operation is a FindNodeA carrying 20 signed peer infos of a
// typical public node (one LMK0 key, four direct dial infos over UDP and
// TCP, IPv4 and IPv6, seven capabilities).
//
// BM_FindNodeARoundTrip encodes it with encode_operation_bytes and decodes
// it with decode_operation_bytes (every peer info's node info decoded and
// its signature verified). BM_BareRoundTrip writes the same message with the
// generated accessors, reads it back through them, reads every field of
// every nested node info, and runs the 20 Ed25519ph verifications that the
// real decode cannot skip. BM_RoundTripOverBare alternates a batch of each
// inside every iteration and reports the ratio of their CPU times, so a
// drift of the machine's speed falls on both sides alike.
//
// The process remembers the signature checks that passed, so a decode of
// the same message again verifies nothing. Each round of these three
// therefore carries peer infos signed afresh (a new node info timestamp,
// untimed), and both sides check 20 signatures never seen before. The
// ...CacheHits variants decode one message over and over: every check
// after the first is a hit, which is what a peer info seen again costs.
//
// BM_VerifyOverBare does the same for a signed FindNodeA operation: the
// signed operation's bytes read and SignedOperation::verify awaited from a
// runtime task (read, hand-off to the CPU pool, verify, back), against the
// bare Ed25519ph verification of the same signed bytes called directly, by
// wall time. Goal: the signed operation's check at most 1.2x the bare
// verification, read from its "ratio".
#include <benchmark/benchmark.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/rpc_coders/node_info_coder.h"
#include "lumerk_core/rpc_coders/operations/operation.h"
#include "lumerk_core/rpc_coders/operations/signed_operation.h"
#include "lumerk_core/rpc_coders/tests/routing_table_double.h"
#include "lumerk_core/rpc_coders/typed_key_coder.h"
#include "lumerk_core/rpc_coders/wire_message.h"
#include "lumerk_tools/runtime.h"

namespace bench_rpc_coders {

using namespace lumerk;

constexpr int kPeers = 20;

NodeInfo typical_node_info(const PublicKey& key, uint8_t host, uint64_t round) {
  const auto v4 = Address::ipv4({203, 0, 113, host});
  std::array<uint8_t, 16> v6_bytes{0x20, 0x01, 0x0d, 0xb8};
  v6_bytes[15] = host;
  const auto v6 = Address::ipv6(v6_bytes);
  return NodeInfo::create(
      1'700'000'000'000'000 + round * 1000 + host, {EnvelopeVersion{'E', 'N', 'V', '0'}},
      {CryptoInfo::lmk0(key.value())},
      {Capability::from_chars("ROUT"), Capability::from_chars("TUNL"), Capability::from_chars("SGNL"),
       Capability::from_chars("RLAY"), Capability::from_chars("DIAL"), Capability::from_chars("DHTV"),
       Capability::from_chars("APPM")},
      ProtocolTypeSet{ProtocolType::UDP, ProtocolType::TCP}, AddressTypeSet{AddressType::IPV4, AddressType::IPV6},
      {DialInfoDetail{DialInfoClass::Direct, DialInfo::udp(SocketAddress{v4, 5150})},
       DialInfoDetail{DialInfoClass::Direct, DialInfo::tcp(SocketAddress{v4, 5150})},
       DialInfoDetail{DialInfoClass::Direct, DialInfo::udp(SocketAddress{v6, 5150})},
       DialInfoDetail{DialInfoClass::Direct, DialInfo::tcp(SocketAddress{v6, 5150})}},
      {});
}

struct Setup {
  ComponentDirectoryHandle registry = std::make_shared<ComponentDirectory>();
  std::shared_ptr<Crypto> crypto = Crypto::create_registered(registry);
  std::shared_ptr<lumerk::testing::RoutingTableDouble> routing =
      std::make_shared<lumerk::testing::RoutingTableDouble>();
  CryptoSystemGuard cs = *crypto->get(kCryptoKindLMK0);
  std::vector<KeyPair> pairs;
  PeerList peers;

  Setup() {
    registry->register_component<PeerInfoRoutingTable>(routing);
    for (int i = 0; i < kPeers; ++i) pairs.push_back(cs->generate_keypair());
    peers = signed_peers(0);
  }

  // The 20 peer infos of round `round`: node infos of that round's
  // timestamp, so their signatures are new.
  PeerList signed_peers(uint64_t round) const {
    PeerList out;
    for (int i = 0; i < kPeers; ++i) {
      const PublicKey key = key_pair_public(pairs[i]);
      auto unsigned_info = PeerInfo::new_unsigned(*routing, RoutingDomain::PublicInternet,
                                                  typical_node_info(key, static_cast<uint8_t>(i + 1), round));
      const auto message = unsigned_info->node_info_message();
      auto signatures = crypto->generate_signatures(message, std::vector{pairs[i]});
      out.push_back(std::make_shared<const PeerInfo>(unsigned_info->routing_domain(), unsigned_info->node_ids(),
                                                     unsigned_info->node_info(), message, *signatures));
    }
    return out;
  }

  OperationDecodeContext context() const { return {registry, RoutingDomain::PublicInternet}; }

  RPCOperation operation(const PeerList& of) const {
    return RPCOperation(0x0102030405060708, SenderPeerInfo{nullptr, 1'700'000'000'000'000},
                        RPCOperationKind::answer(RPCAnswer(RPCAnswerDetail{*RPCOperationFindNodeA::create(of)})));
  }
  RPCOperation operation() const { return operation(peers); }
};

// Fresh peer infos for each round, made outside the timed code.
class FreshRounds {
 public:
  explicit FreshRounds(const Setup& s) : s_(s) {}
  PeerList next() { return s_.signed_peers(++round_); }

 private:
  const Setup& s_;
  uint64_t round_ = next_first_round();
  // Every benchmark starts past the rounds the ones before it used.
  static uint64_t next_first_round() {
    static uint64_t first = 0;
    first += 1'000'000;
    return first;
  }
};

Setup& setup() {
  static auto* s = new Setup();
  return *s;
}

bool real_round_trip(const Setup& s, const RPCOperation& operation) {
  const auto bytes = encode_operation_bytes(operation);
  if (!bytes) return false;
  const auto decoded = decode_operation_bytes(s.context(), *bytes);
  benchmark::DoNotOptimize(decoded);
  return decoded && decoded->kind().as_answer() != nullptr;
}

// ---- The bare side ------------------------------------------------------------

std::vector<uint8_t> bare_encode(const PeerList& peers) {
  capnp::MallocMessageBuilder m(kFirstSegmentWords);
  auto root = m.initRoot<wire::RPCOperation>();
  root.setOpId(0x0102030405060708);
  root.setTargetNodeInfoTs(1'700'000'000'000'000);
  auto list = root.getKind().initAnswer().getDetail().initFindNodeA().initPeers(kPeers);
  for (unsigned i = 0; i < kPeers; ++i) {
    const PeerInfo& peer = *peers[i];
    list[i].setNodeInfoMessage(data_of(peer.node_info_message()));
    auto signatures = list[i].initSignatures(static_cast<unsigned>(peer.signatures().size()));
    for (unsigned k = 0; k < signatures.size(); ++k) {
      signatures[k].setKind(crypto_kind_to_wire(peer.signatures()[k].kind()));
      signatures[k].setValue(data_of(peer.signatures()[k].bytes()));
    }
  }
  const auto words = capnp::messageToFlatArray(m);
  const auto bytes = words.asBytes();
  return {bytes.begin(), bytes.end()};
}

kj::Array<capnp::word> aligned_copy(capnp::Data::Reader bytes) {
  auto words = kj::heapArray<capnp::word>(bytes.size() / sizeof(capnp::word));
  std::copy_n(bytes.begin(), words.size() * sizeof(capnp::word), reinterpret_cast<uint8_t*>(words.begin()));
  return words;
}

uint64_t read_socket_address(wire::SocketAddress::Reader sa) {
  uint64_t sum = sa.getPort();
  const auto address = sa.getAddress();
  sum += address.getAddressType();
  if (address.getAddressType() == fourcc("ipV4")) {
    sum += address.getAddress().getAs<wire::AddressIPV4>().getAddr();
  } else {
    const auto v6 = address.getAddress().getAs<wire::AddressIPV6>();
    sum += v6.getAddr0() + v6.getAddr1() + v6.getAddr2() + v6.getAddr3();
  }
  return sum;
}

// Every field of the node info, and its LMK0 public key.
uint64_t read_node_info(wire::NodeInfo::Reader n, capnp::Data::Reader& public_key) {
  uint64_t sum = n.getTimestamp();
  for (const uint32_t v : n.getEnvelopeSupport()) sum += v;
  for (auto info : n.getCryptoInfoList()) {
    sum += info.getKind();
    public_key = info.getDetail().getAs<wire::CryptoInfoLMK0>().getPublicKey();
  }
  for (const uint32_t v : n.getCapabilities()) sum += v;
  for (const uint32_t v : n.getOutboundProtocols()) sum += v;
  for (const uint32_t v : n.getAddressTypes()) sum += v;
  for (auto detail : n.getDialInfoDetailList()) {
    sum += detail.getClass();
    const auto dial_info = detail.getDialInfo();
    sum += dial_info.getProtocolType();
    if (dial_info.getProtocolType() == fourcc("pUDP"))
      sum += read_socket_address(dial_info.getDetail().getAs<wire::DialInfoUDP>().getSocketAddress());
    else
      sum += read_socket_address(dial_info.getDetail().getAs<wire::DialInfoTCP>().getSocketAddress());
  }
  sum += n.getRelayInfoList().size();
  return sum;
}

bool bare_round_trip(const Setup& s, const PeerList& peers) {
  const auto bytes = bare_encode(peers);
  capnp::ReaderOptions options;
  options.traversalLimitInWords = kMaxTraversalLimitWords;
  options.nestingLimit = kNestingLimit;
  auto words = aligned_copy(capnp::Data::Reader(bytes.data(), bytes.size()));
  capnp::FlatArrayMessageReader reader(words, options);
  const auto root = reader.getRoot<wire::RPCOperation>();
  uint64_t sum = root.getOpId() + root.getTargetNodeInfoTs();
  if (root.getKind().which() != wire::RPCOperation::Kind::ANSWER) return false;
  const auto answer = root.getKind().getAnswer().getDetail();
  if (answer.which() != wire::Answer::Detail::FIND_NODE_A) return false;
  bool verified = true;
  for (auto peer : answer.getFindNodeA().getPeers()) {
    const auto message = peer.getNodeInfoMessage();
    auto node_words = aligned_copy(message);
    capnp::FlatArrayMessageReader node_reader(node_words, options);
    capnp::Data::Reader public_key;
    sum += read_node_info(node_reader.getRoot<wire::NodeInfo>(), public_key);
    const PublicKey key(kCryptoKindLMK0, BarePublicKey(bytes_of(public_key)));
    for (auto signature : peer.getSignatures()) {
      const Signature sig(crypto_kind_from_wire(signature.getKind()), BareSignature(bytes_of(signature.getValue())));
      const auto ok = s.cs->verify(key, bytes_of(message), sig);
      verified = verified && ok && *ok;
    }
  }
  benchmark::DoNotOptimize(sum);
  return verified;
}

// ---- Benchmarks -----------------------------------------------------------------

double seconds(clockid_t clock = CLOCK_THREAD_CPUTIME_ID) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_FindNodeARoundTrip(benchmark::State& state) {
  auto& s = setup();
  FreshRounds fresh(s);
  for (auto _ : state) {
    state.PauseTiming();
    const auto operation = s.operation(fresh.next());
    state.ResumeTiming();
    if (!real_round_trip(s, operation)) state.SkipWithError("round trip failed");
  }
}
BENCHMARK(BM_FindNodeARoundTrip);

void BM_FindNodeARoundTripCacheHits(benchmark::State& state) {
  auto& s = setup();
  const auto operation = s.operation();
  for (auto _ : state)
    if (!real_round_trip(s, operation)) state.SkipWithError("round trip failed");
}
BENCHMARK(BM_FindNodeARoundTripCacheHits);

void BM_BareRoundTrip(benchmark::State& state) {
  auto& s = setup();
  FreshRounds fresh(s);
  for (auto _ : state) {
    state.PauseTiming();
    const auto peers = fresh.next();
    state.ResumeTiming();
    if (!bare_round_trip(s, peers)) state.SkipWithError("bare round trip failed");
  }
}
BENCHMARK(BM_BareRoundTrip);

// A batch of bare round trips, then the same messages through the coders,
// timed apart on the thread's CPU clock; `fresh` gives each message new
// peer infos, else every message is the same one.
void round_trip_over_bare(benchmark::State& state, bool fresh_peers) {
  auto& s = setup();
  FreshRounds fresh(s);
  constexpr int kBatch = 8;
  double bare_time = 0;
  double real_time = 0;
  std::vector<PeerList> batch(kBatch, s.peers);
  std::vector<RPCOperation> operations;
  for (auto _ : state) {
    operations.clear();
    for (PeerList& peers : batch) {
      if (fresh_peers) peers = fresh.next();
      operations.push_back(s.operation(peers));
    }
    const double t0 = seconds();
    for (const PeerList& peers : batch)
      if (!bare_round_trip(s, peers)) state.SkipWithError("bare round trip failed");
    const double t1 = seconds();
    for (const RPCOperation& operation : operations)
      if (!real_round_trip(s, operation)) state.SkipWithError("round trip failed");
    const double t2 = seconds();
    bare_time += t1 - t0;
    real_time += t2 - t1;
  }
  const double rounds = static_cast<double>(state.iterations()) * kBatch;
  state.counters["ratio"] = real_time / bare_time;
  state.counters["real_cpu_us"] = real_time / rounds * 1e6;
  state.counters["bare_cpu_us"] = bare_time / rounds * 1e6;
}

void BM_RoundTripOverBare(benchmark::State& state) { round_trip_over_bare(state, true); }
BENCHMARK(BM_RoundTripOverBare);

void BM_RoundTripCacheHitsOverBare(benchmark::State& state) { round_trip_over_bare(state, false); }
BENCHMARK(BM_RoundTripCacheHitsOverBare);

// A signed operation as received: its bytes, the recipient's key, and the
// signed bytes the bare side verifies.
struct Signed {
  Runtime rt{1};
  KeyPair sender = setup().cs->generate_keypair();
  PublicKey target = key_pair_public(setup().cs->generate_keypair());
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> signed_bytes;
  Signature signature{kCryptoKindLMK0, BareSignature(std::vector<uint8_t>(64))};

  Signed() {
    auto signed_operation =
        *rt.block_on(SignedOperation::sign(setup().operation(), OperationSigner{sender, target}, *setup().crypto));
    bytes = *encode_signed_operation_bytes(signed_operation);
    signed_bytes = signed_operation_bytes(target, signed_operation.operation_data());
    signature = signed_operation.opt_signature()->signature;
  }
};

Signed& signed_setup() {
  static auto* s = new Signed();
  return *s;
}

Awaitable<bool> verify_received(const Signed& s, const CryptoSystemGuard& cs, int n) {
  bool all = true;
  for (int i = 0; i < n; ++i) {
    const auto signed_operation = decode_signed_operation_bytes(s.bytes);
    if (!signed_operation) co_return false;
    auto task = signed_operation->verify(s.target, cs);
    const auto verified = co_await std::move(task);
    all = all && verified;
  }
  co_return all;
}

bool bare_verify(const Signed& s, const CryptoSystemGuard& cs) {
  const auto verified = cs->verify(key_pair_public(s.sender), s.signed_bytes, s.signature);
  return verified && *verified;
}

void BM_VerifyOverBare(benchmark::State& state) {
  auto& s = signed_setup();
  const CryptoSystemGuard& cs = setup().cs;
  constexpr int kBatch = 16;
  double bare_time = 0;
  double real_time = 0;
  for (auto _ : state) {
    const double t0 = seconds(CLOCK_MONOTONIC);
    for (int i = 0; i < kBatch; ++i)
      if (!bare_verify(s, cs)) state.SkipWithError("bare verify failed");
    const double t1 = seconds(CLOCK_MONOTONIC);
    if (!s.rt.block_on(verify_received(s, cs, kBatch))) state.SkipWithError("verify failed");
    const double t2 = seconds(CLOCK_MONOTONIC);
    bare_time += t1 - t0;
    real_time += t2 - t1;
  }
  const double rounds = static_cast<double>(state.iterations()) * kBatch;
  state.counters["ratio"] = real_time / bare_time;
  state.counters["verify_us"] = real_time / rounds * 1e6;
  state.counters["bare_us"] = bare_time / rounds * 1e6;
}
BENCHMARK(BM_VerifyOverBare)->UseRealTime();

}  // namespace bench_rpc_coders
