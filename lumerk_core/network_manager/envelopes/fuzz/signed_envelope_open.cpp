// Envelopes and receipts this target signs itself, so that what lies behind
// the signature checks is reached: the fuzzed body is sealed from a fixed
// sender key pair to the target's own key and signed into an envelope,
// which is decoded, verified and opened again (with and without a network
// key); the fuzzed extra data goes into a receipt signed with the target's
// key, which is decoded and returned to a started receipt manager that
// holds a record of the same nonce, once by each way a receipt comes back.
// An opened body is the body sealed, and what was signed decodes equal.
//
// Input: byte 0 flags (bit 0: a network key; bit 1: the receipt's nonce
// differs from the record's; bit 2: the receipt is signed by the sender
// instead), bytes 1..8 the timestamp, 9..32 the nonce, then the body, of
// which the first 1250 bytes are also the receipt's extra data.
// fuzz-flags: -max_len=65536
// fuzz-smoke-inputs: 2000
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/envelope_format/envelope/envelope.h"
#include "lumerk_core/envelope_format/receipt/receipt.h"
#include "lumerk_core/network_manager/envelopes/receipt_manager.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/testing/fuzz_settle.h"

using namespace lumerk;

namespace {

struct World {
  Runtime rt{1, 1};
  ComponentDirectoryHandle registry = std::make_shared<ComponentDirectory>();
  std::shared_ptr<Crypto> crypto = Crypto::create_registered(registry);
  CryptoSystemGuard system = *crypto->get(kCryptoKindLMK0);
  KeyPair sender = system->generate_keypair();
  KeyPair own = system->generate_keypair();

  NodeId id_of(const KeyPair& pair) const { return NodeId(kCryptoKindLMK0, BareNodeId(key_pair_public(pair).bytes())); }
};

World& world() {
  // Never destroyed: the fuzzer ends the process without unwinding it.
  static World* w = new World();
  return *w;
}

uint64_t read_u64(std::span<const uint8_t> in) {
  uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= static_cast<uint64_t>(in[i]) << (8 * i);
  return v;
}

void envelope_round(World& w, const Nonce& nonce, Timestamp timestamp, std::span<const uint8_t> body, bool keyed) {
  OptionalNetworkKey network_key;
  if (keyed) network_key = NetworkKey(std::vector<uint8_t>(32, 0x5a));
  auto envelope = EnvelopeENV0::create(*w.crypto, kCryptoKindLMK0, timestamp, nonce, w.id_of(w.sender), w.id_of(w.own));
  if (!envelope) return;
  w.rt.block_on([&]() -> Awaitable<void> {
    auto sealed = co_await envelope->to_encrypted_data(*w.crypto, body, key_pair_secret(w.sender), network_key);
    if (!sealed) co_return;
    auto decoded = co_await EnvelopeENV0::decode_signed(*sealed, *w.crypto, network_key);
    if (!decoded || !(*decoded == *envelope)) std::abort();
    auto opened = co_await decoded->open_body(*sealed, *w.crypto, key_pair_secret(w.own), network_key);
    if (!opened || !std::equal(opened->begin(), opened->end(), body.begin(), body.end())) std::abort();
    // Under another network key the envelope does not verify.
    OptionalNetworkKey other = keyed ? OptionalNetworkKey()
                                     : OptionalNetworkKey(NetworkKey(std::vector<uint8_t>(32, 1)));
    (void)co_await EnvelopeENV0::decode_signed(*sealed, *w.crypto, other);
  }());
}

void receipt_round(World& w, const Nonce& nonce, std::span<const uint8_t> extra, uint8_t flags) {
  const KeyPair& signer = (flags & 4) != 0 ? w.sender : w.own;
  auto record = ReceiptRCP0::try_new(*w.crypto, kCryptoKindLMK0, nonce, w.id_of(w.own), {});
  Nonce returned_nonce = nonce;
  if ((flags & 2) != 0) {
    std::vector<uint8_t> bytes(nonce.bytes().begin(), nonce.bytes().end());
    bytes[0] ^= 1;
    returned_nonce = Nonce(std::move(bytes));
  }
  auto receipt = ReceiptRCP0::try_new(*w.crypto, kCryptoKindLMK0, returned_nonce, w.id_of(signer),
                                      std::vector<uint8_t>(extra.begin(), extra.end()));
  if (!record || !receipt) return;
  // A manager of this input's own: the record nothing matched goes with it,
  // so that no input leaves memory behind (libFuzzer's leak check stays on).
  ReceiptManager receipts;
  if (!receipts.startup()) std::abort();
  ReceiptResolver resolver;
  receipts.record_single_shot_receipt(*record, monotonic_timestamp() + 1000000, std::move(resolver));
  w.rt.block_on([&]() -> Awaitable<void> {
    auto signed_bytes = co_await receipt->to_signed_data(*w.crypto, key_pair_secret(signer));
    if (!signed_bytes) {
      co_await receipts.shutdown();
      co_return;
    }
    auto decoded = co_await ReceiptRCP0::decode_signed(*signed_bytes, *w.crypto);
    if (!decoded || !(*decoded == *receipt)) std::abort();
    const ReceiptReturned ways[] = {ReceiptReturnedOutOfBand{}, ReceiptReturnedSafety{},
                                    ReceiptReturnedPrivate{key_pair_public(w.own)}};
    for (const auto& how : ways) (void)co_await receipts.handle_receipt(*decoded, how);
    receipts.tick();
    co_await receipts.shutdown();
  }());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 33) return 0;
  World& w = world();
  const std::span<const uint8_t> in(data, size);
  const uint8_t flags = in[0];
  const Timestamp timestamp = read_u64(in.subspan(1, 8));
  const Nonce nonce(std::vector<uint8_t>(in.begin() + 9, in.begin() + 33));
  const std::span<const uint8_t> body = in.subspan(33);
  try {
    envelope_round(w, nonce, timestamp, body, (flags & 1) != 0);
    receipt_round(w, nonce, body.first(std::min<std::size_t>(body.size(), kMaxExtraDataSize)), flags);
  } catch (const FatalFault& fault) {
    std::fprintf(stderr, "FatalFault at %s:%u: %s\n", fault.location().file_name(),
                 static_cast<unsigned>(fault.location().line()), fault.message().c_str());
    std::abort();
  }
  // What the worker frees after the rounds' results are back is counted with
  // this input: libFuzzer's leak check stays on.
  testing::settle_runtime(w.rt);
  return 0;
}
