// Feeds arbitrary bytes to the RCP0 decoder, as they are and with the tag,
// kind and size fields made plausible so the input reaches the signature
// check. A receipt that decodes must have kept every byte it was given.
// fuzz-flags: -max_len=65536
// fuzz-smoke-inputs: 2000
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "lumerk_core/envelope_format/envelope/wire_bytes.h"
#include "lumerk_core/envelope_format/receipt/receipt.h"
#include "lumerk_tools/runtime.h"

namespace {

struct ReceiptWorld {
  lumerk::Runtime rt{1};
  lumerk::ComponentDirectoryHandle registry = std::make_shared<lumerk::ComponentDirectory>();
  std::shared_ptr<lumerk::Crypto> crypto = lumerk::Crypto::create_registered(registry);
};

ReceiptWorld& receipt_world() {
  static ReceiptWorld* w = new ReceiptWorld();
  return *w;
}

void decode(const std::vector<uint8_t>& bytes) {
  auto& w = receipt_world();
  auto r = w.rt.block_on(lumerk::ReceiptRCP0::decode_signed(bytes, *w.crypto));
  if (r && r->extra_data().size() + lumerk::kMinReceiptSize != bytes.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> raw(data, data + size);
  decode(raw);
  std::vector<uint8_t> shaped = raw;
  if (shaped.size() < lumerk::kMinReceiptSize) shaped.resize(lumerk::kMinReceiptSize + size % 32, 0);
  if (shaped.size() > lumerk::kMaxReceiptSize) shaped.resize(lumerk::kMaxReceiptSize);
  lumerk::wire::write_bytes(shaped, 0, lumerk::kReceiptVersionRCP0);
  lumerk::wire::write_bytes(shaped, 4, lumerk::kCryptoKindLMK0.bytes());
  lumerk::wire::write_u16(shaped, 8, static_cast<uint16_t>(shaped.size()));
  decode(shaped);
  return 0;
}
