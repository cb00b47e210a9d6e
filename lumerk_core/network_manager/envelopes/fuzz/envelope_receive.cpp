// The receive path of one node ("bob") with its real crypto component,
// routing table, address filter, receipt manager and relay workers: the
// fuzzed body is sealed and signed into an envelope from a known sender, so
// that the steps behind the signature run (the replay and clock check, the
// punished-sender check, the opening of a body for this node, the relaying
// for a known recipient, for an allowlisted client and with relaying
// disabled). Raw inputs reach the classification, the bootstrap answers and
// the receipt path as a peer sends them.
//
// A body for this node is queued once and equal to what was sealed; the
// same bytes received a second time are never queued again.
//
// Input: byte 0 flags (bits 0-1: the recipient, 0 bob, 1 a known node, 2 an
// unknown node, 3 the rest of the input is the message as received; bit 2:
// the sender is an allowlisted client; bit 3: relaying disabled; bit 4: the
// flow is TCP, else UDP; bit 5: a network key on both sides; bit 6: the
// message is received twice; bit 7: the second sender), bytes 1-2 the
// timestamp's offset from now in milliseconds (signed, little-endian),
// then the body.
//
// A receipt made as its issuer makes it: recipient 3 with bit 2 set. Bob has
// issued a receipt and waits for it; the input's receipt is signed and
// returned to him out of band, so that the receipt manager's matching runs.
// Byte 1 there: bit 0 the receipt is signed by the first sender instead of
// bob (a nonce learned and re-signed), bit 1 its nonce differs from the
// issued one, bit 2 bob issued nothing; byte 2 fills the nonce; the rest
// (up to the largest extra data) is the receipt's extra data. Bob's waiter
// sees the return, from the flow's address, exactly when he issued that
// nonce and the receipt is his own; a second return changes nothing.
//
// A raw message that starts with "B01T" asks bob for his bootstrap answer:
// his bootstrap list then names a host whose TXT texts are the rest of the
// message, one a line (those that are UTF-8, as the resolver gives them),
// a dial-info URL (no TXT look-up) and a host that does not resolve. The
// record processing names, for each text in byte order, the nodes of keys
// made from its first bytes (one key filled with each of at most three):
// "a" to "d" known nodes, "o" bob himself, any other byte a node he does not
// know. Bob sends one answer back on the flow, and it reads as the host's
// texts, each once, in byte order, with the peer info of each text's node
// (his own when one of its keys is his, else that of its first key when
// known, else none).
//
// What an input leaves in the node goes with it (the queues are emptied,
// the address filter and a receipt's manager are fresh), so libFuzzer's
// leak check after each input stays on. Its check counts allocations and
// releases over an input, so the node's runtime has one worker thread: the
// memory the runtime recycles for coroutine frames and handlers then stays in
// that thread's cache (with two, a frame made on one and freed on the other
// moved a block from one cache to the other, and an input now and then made
// more than it freed). The input ends once the worker has finished its work,
// so that what it frees is counted with it.
// fuzz-flags: -max_len=65536
// fuzz-smoke-inputs: 2000
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <span>
#include <thread>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/envelope_format/envelope/envelope.h"
#include "lumerk_core/envelope_format/receipt/receipt.h"
#include "lumerk_core/network_manager/envelopes/boot_v1_response.h"
#include "lumerk_core/network_manager/envelopes/receive.h"
#include "lumerk_core/network_manager/envelopes/tests/doubles.h"
#include "lumerk_core/routing_table/testing/peer_info_sample.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/testing/fuzz_settle.h"
#include "lumerk_tools/text_checks.h"

namespace lumerk::receive_fuzz {
namespace {

using namespace lumerk::testing;

struct Node {
  Runtime rt{1, 1};
  ComponentDirectoryHandle registry = std::make_shared<ComponentDirectory>();
  std::shared_ptr<Crypto> crypto = Crypto::create_registered(registry);
  CryptoSystemGuard cs = *crypto->get(kCryptoKindLMK0);
  KeyPair bob = cs->generate_keypair();
  KeyPair senders[2] = {cs->generate_keypair(), cs->generate_keypair()};
  KeyPair carol = cs->generate_keypair();
  KeyPair dave = cs->generate_keypair();
  std::shared_ptr<TableRouting> routing = std::make_shared<TableRouting>(crypto, bob);
  std::shared_ptr<AddressFilter> filter = std::make_shared<AddressFilter>(registry, AddressFilterConfig{});
  std::shared_ptr<FakeRpc> rpc = std::make_shared<FakeRpc>();
  std::shared_ptr<FakeHooks> hooks = std::make_shared<FakeHooks>();
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<FakeBootstrapSource> source = std::make_shared<FakeBootstrapSource>();
  std::shared_ptr<DirectBootstrapAnswers> bootstrap = std::make_shared<DirectBootstrapAnswers>(source, transport);
  std::shared_ptr<RelayWorkers> relays = std::make_shared<RelayWorkers>(transport, 2, 16);
  ReceiptManager receipts;
  StartupLock network_lock;

  Node() {
    registry->register_component<NodePunishmentMarks>(std::make_shared<NoMarks>());
    auto guard = network_lock.startup();
    if (!guard) std::abort();
    std::move(*guard).success();
    if (!receipts.startup()) std::abort();
    rt.block_on([](std::shared_ptr<RelayWorkers> r) -> Awaitable<void> {
      r->startup();
      co_return;
    }(relays));
    for (const KeyPair& k : senders) routing->add(id_of(k));
    routing->add(id_of(carol));
    for (const uint8_t b : {'a', 'b', 'c', 'd'}) source->known[record_key(b)] = shared_sample_peer_info(b);
    source->own_key = record_key('o');
    source->own_peer_info = shared_sample_peer_info('o');
  }
  static NodeId id_of(const KeyPair& k) { return NodeId(kCryptoKindLMK0, BareNodeId(k.value().key.bytes())); }
  // The key a bootstrap record's byte names.
  static PublicKey record_key(uint8_t b) {
    return PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, b)));
  }

  EnvelopeReceiver receiver(OptionalNetworkKey network_key, bool relay_disabled) {
    return EnvelopeReceiver(EnvelopeReceiverDeps{&network_lock, crypto, routing->table, filter, rpc, hooks, bootstrap,
                                                 relays, receipts, std::move(network_key), relay_disabled});
  }
  // What one input left behind, so that a long run does not grow.
  void forget() {
    {
      std::lock_guard l(rpc->mutex);
      rpc->messages.clear();
      rpc->resolved.clear();
    }
    {
      std::lock_guard l(hooks->mutex);
      hooks->counted.clear();
      hooks->last_flows.clear();
      hooks->allowlisted.reset();
    }
    transport->clear();
    source->list.clear();
    source->txt.clear();
    source->processed.clear();
    source->record_keys.clear();
    receipts.tick();
    // A fresh filter: the senders' timestamp logs and the punishments go
    // with the input that made them.
    filter = std::make_shared<AddressFilter>(registry, AddressFilterConfig{});
  }
};

Node& node() {
  // Never destroyed: the fuzzer ends the process without unwinding it.
  static Node* n = new Node();
  return *n;
}

// Returns once the relays are sent and the runtime's worker has run what
// this input queued.
void settle(Node& n) {
  while (n.relays->queued() != 0) std::this_thread::yield();
  settle_runtime(n.rt);
}

std::size_t queued(Node& n) {
  std::lock_guard l(n.rpc->mutex);
  return n.rpc->messages.size();
}

// One issued receipt of bob's, and the input's receipt returned to him.
void return_receipt(Node& n, std::span<const uint8_t> in, const Flow& flow) {
  const uint8_t flags = in[0];
  const uint8_t how = in[1];
  const Nonce issued(std::vector<uint8_t>(24, in[2]));
  std::vector<uint8_t> returned_nonce(24, in[2]);
  if ((how & 2) != 0) returned_nonce[0] ^= 1;
  const KeyPair& signer = (how & 1) != 0 ? n.senders[0] : n.bob;
  const std::span<const uint8_t> extra = in.subspan(3, std::min(in.size() - 3, kMaxExtraDataSize));
  auto receipt = ReceiptRCP0::try_new(*n.crypto, kCryptoKindLMK0, Nonce(std::move(returned_nonce)), Node::id_of(signer),
                                      std::vector<uint8_t>(extra.begin(), extra.end()));
  auto record = ReceiptRCP0::try_new(*n.crypto, kCryptoKindLMK0, issued, Node::id_of(n.bob), {});
  if (!receipt || !record) std::abort();
  // A manager of this input's own, so that nothing it holds outlives it.
  ReceiptManager receipts;
  if (!receipts.startup()) std::abort();
  ReceiptResolver resolver;
  const ReceiptWaiter waiter = resolver.waiter();
  if ((how & 4) == 0)
    receipts.record_single_shot_receipt(*record, monotonic_timestamp() + 60'000'000, std::move(resolver));
  EnvelopeReceiverDeps deps{&n.network_lock, n.crypto, n.routing->table, n.filter,     n.rpc, n.hooks,
                            n.bootstrap,     n.relays, receipts,         std::nullopt, false};
  const EnvelopeReceiver receiver(std::move(deps));
  const bool matches = (how & 7) == 0;
  n.rt.block_on([&]() -> Awaitable<void> {
    auto signing = receipt->to_signed_data(*n.crypto, key_pair_secret(signer));
    auto signed_bytes = co_await std::move(signing);
    if (!signed_bytes) std::abort();
    const SharedBytes message = shared(*std::move(signed_bytes));
    for (int i = 0; i < ((flags & 0x40) != 0 ? 2 : 1); ++i) {
      auto received = co_await receiver.on_recv_envelope(message, flow);
      if (!received || !*received) std::abort();
      const std::optional<ReceiptEvent> event = waiter.try_get();
      if (event.has_value() != matches) std::abort();
      if (event && (event->kind != ReceiptEvent::Kind::ReturnedOutOfBand || event->from != flow.remote.socket_address))
        std::abort();
      if (receipts.record_count() != ((how & 4) == 0 && !matches ? 1u : 0u)) std::abort();
    }
    co_await receipts.shutdown();
  }());
}

void run(Node& n, std::span<const uint8_t> in) {
  const uint8_t flags = in[0];
  const int16_t offset_ms = static_cast<int16_t>(in[1] | (in[2] << 8));
  const std::span<const uint8_t> body = in.subspan(3);
  const unsigned recipient = flags & 3;
  const KeyPair& sender = n.senders[(flags >> 7) & 1];
  const bool tcp = (flags & 0x10) != 0;
  const Flow flow{PeerAddress{tcp ? ProtocolType::TCP : ProtocolType::UDP,
                              SocketAddress{Address::ipv4({192, 0, 2, static_cast<uint8_t>(flags & 0x1f)}), 5150}},
                  std::nullopt};
  if (recipient == 3 && (flags & 4) != 0) {
    return_receipt(n, in, flow);
    return;
  }
  OptionalNetworkKey network_key;
  if ((flags & 0x20) != 0) network_key = NetworkKey(std::vector<uint8_t>(32, 0x5a));
  if ((flags & 4) != 0) {
    std::lock_guard l(n.hooks->mutex);
    n.hooks->allowlisted = Node::id_of(sender);
  }
  const EnvelopeReceiver receiver = n.receiver(network_key, (flags & 8) != 0);
  const std::string_view raw(reinterpret_cast<const char*>(body.data()), body.size());
  const bool asks_boot_v1 = recipient == 3 && raw.starts_with("B01T");
  std::set<std::string> texts;
  std::vector<SharedPeerInfo> peers;
  if (asks_boot_v1) {
    std::vector<std::string> lines;
    for (std::string_view rest = raw.substr(4); !rest.empty();) {
      const std::size_t end = std::min(rest.find('\n'), rest.size());
      // The resolver leaves out the records that are not UTF-8.
      if (!utf8_check(rest.substr(0, end))) lines.emplace_back(rest.substr(0, end));
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    texts.insert(lines.begin(), lines.end());
    for (const std::string& t : texts) {
      std::vector<PublicKey> keys;
      for (const char c : std::string_view(t).substr(0, 3)) keys.push_back(Node::record_key(static_cast<uint8_t>(c)));
      const bool own = std::find(keys.begin(), keys.end(), *n.source->own_key) != keys.end();
      const auto known = keys.empty() ? n.source->known.end() : n.source->known.find(keys.front());
      if (own)
        peers.push_back(n.source->own_peer_info);
      else if (known != n.source->known.end())
        peers.push_back(known->second);
      n.source->record_keys.push_back(std::move(keys));
    }
    n.source->list = {"boot.example", "udp://192.0.2.1:5150", "gone.example"};
    n.source->txt["boot.example"] = std::move(lines);
  }

  n.rt.block_on([&]() -> Awaitable<void> {
    SharedBytes message;
    if (recipient == 3) {
      message = shared(std::vector<uint8_t>(body.begin(), body.end()));
    } else {
      const KeyPair& to = recipient == 0 ? n.bob : recipient == 1 ? n.carol : n.dave;
      const Timestamp now = unique_timestamp();
      const Timestamp stamp = offset_ms < 0 ? now - static_cast<Timestamp>(-offset_ms) * 1000
                                            : now + static_cast<Timestamp>(offset_ms) * 1000;
      auto envelope = EnvelopeENV0::create(*n.crypto, kCryptoKindLMK0, stamp, n.cs->random_nonce(), Node::id_of(sender),
                                           Node::id_of(to));
      if (!envelope) co_return;
      auto sealed = co_await envelope->to_encrypted_data(*n.crypto, body, key_pair_secret(sender), network_key);
      if (!sealed) co_return;
      message = shared(*std::move(sealed));
    }
    const std::size_t before = queued(n);
    auto first = co_await receiver.on_recv_envelope(message, flow);
    const std::size_t after = queued(n);
    if (recipient != 3 && after > before) {
      // Queued: it was for this node, and its body is what was sealed.
      std::lock_guard l(n.rpc->mutex);
      const DirectMessage& m = n.rpc->messages.back();
      if (recipient != 0 || !std::equal(m.body.begin(), m.body.end(), body.begin(), body.end())) std::abort();
      if (!first || !*first) std::abort();
    }
    if (asks_boot_v1) {
      const auto sent = n.transport->sent();
      if (sent.size() != 1 || sent[0].how != "flow") std::abort();
      const std::string_view text(reinterpret_cast<const char*>(sent[0].data->data()), sent[0].data->size());
      const auto answer = boot_v1_response_from_json(text);
      if (!answer || !(*answer == BootV1Response{std::vector<std::string>(texts.begin(), texts.end()), peers}))
        std::abort();
      if (n.source->processed != answer->records) std::abort();
    }
    if ((flags & 0x40) != 0) {
      (void)co_await receiver.on_recv_envelope(message, flow);
      // A replay of an envelope is never queued a second time.
      if (recipient != 3 && queued(n) != after) std::abort();
    }
  }());
}

}  // namespace
}  // namespace lumerk::receive_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  lumerk::receive_fuzz::Node& n = lumerk::receive_fuzz::node();
  try {
    lumerk::receive_fuzz::run(n, std::span<const uint8_t>(data, size));
  } catch (const lumerk::FatalFault& fault) {
    std::fprintf(stderr, "FatalFault at %s:%u: %s\n", fault.location().file_name(),
                 static_cast<unsigned>(fault.location().line()), fault.message().c_str());
    std::abort();
  }
  lumerk::receive_fuzz::settle(n);
  n.forget();
  return 0;
}
