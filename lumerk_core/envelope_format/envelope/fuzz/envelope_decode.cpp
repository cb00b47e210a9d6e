// Feeds arbitrary bytes to the ENV0 reader, once as they are and once with
// the version, kind and size fields made plausible so the input reaches the
// id and signature checks; and to the body decompressor.
// fuzz-flags: -max_len=65536
// fuzz-smoke-inputs: 2000
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "lumerk_core/envelope_format/envelope/envelope.h"
#include "lumerk_core/envelope_format/envelope/wire_bytes.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/testing/fuzz_settle.h"

namespace {

struct World {
  lumerk::Runtime rt{1};
  lumerk::ComponentDirectoryHandle registry = std::make_shared<lumerk::ComponentDirectory>();
  std::shared_ptr<lumerk::Crypto> crypto = lumerk::Crypto::create_registered(registry);
};

World& world() {
  static World* w = new World();
  return *w;
}

void decode(const std::vector<uint8_t>& bytes, bool keyed) {
  auto& w = world();
  lumerk::OptionalNetworkKey key;
  if (keyed) key = lumerk::NetworkKey(std::vector<uint8_t>(32, 0x5a));
  // A random input never carries a valid signature, so nothing decodes;
  // the refusals on the way are what is exercised.
  auto r = w.rt.block_on(lumerk::EnvelopeENV0::decode_signed(bytes, *w.crypto, key));
  (void)r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> raw(data, data + size);
  decode(raw, false);

  std::vector<uint8_t> shaped = raw;
  if (shaped.size() < 170) shaped.resize(170 + (size % 64), 0);
  lumerk::wire::write_bytes(shaped, 0, lumerk::kEnvelopeVersionENV0);
  lumerk::wire::write_bytes(shaped, 4, lumerk::kCryptoKindLMK0.bytes());
  lumerk::wire::write_u16(shaped, 8, static_cast<uint16_t>(shaped.size()));
  decode(shaped, size % 2 == 1);

  (void)lumerk::decompress_size_prepended(raw, lumerk::kMaxEnvelopeSize);
  // The worker frees the decodes' frames after their results are handed
  // back: counted with this input, libFuzzer's leak check stays on.
  lumerk::testing::settle_runtime(world().rt);
  return 0;
}
