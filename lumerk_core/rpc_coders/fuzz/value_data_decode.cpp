// Reads arbitrary bytes as a value blob: through the blob check, as a held
// blob, and as the value_data of a SignedValueData message. A blob that is
// held is built again from its fields with create(), and the new blob must
// read the same fields; a blob that decodes inside a signed value is
// rebuilt, and the rebuilt blob must be the one its fields build and must
// decode to itself again.
// fuzz-flags: -max_len=65536
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "lumerk_core/rpc_coders/signed_value_coder.h"
#include "lumerk_core/rpc_coders/typed_key_coder.h"
#include "lumerk_core/rpc_coders/wire_message.h"

namespace {

lumerk::RPCResult<lumerk::SignedValueData> decode_wrapped(std::span<const uint8_t> blob) {
  using namespace lumerk;
  const Signature signature(kCryptoKindLMK0, BareSignature(std::vector<uint8_t>(64, 1)));
  auto message = encode_message<wire::SignedValueData>([&](wire::SignedValueData::Builder b) -> RPCResult<void> {
    b.setValueData(data_of(blob));
    encode_typed_key(signature, b.initSignature());
    return {};
  });
  if (!message) std::abort();
  return decode_message<wire::SignedValueData>(*message, decode_signed_value_data);
}

// Every field of `a` reads the same in `b`.
bool same_fields(const lumerk::EncryptedValueData& a, const lumerk::EncryptedValueData& b) {
  return a.seq() == b.seq() && a.data() == b.data() && a.data_size() == b.data_size() && a.writer() == b.writer() &&
         a.nonce() == b.nonce();
}

void rebuild_held(std::span<const uint8_t> bytes) {
  using namespace lumerk;
  const bool checks = decode_value_data_message(bytes).has_value();
  const auto held = EncryptedValueData::from_blob(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  if (held && !checks) std::abort();
  if (!held) return;
  (void)held->debug_text();
  const auto rebuilt = EncryptedValueData::create(held->seq(), held->data(), held->writer(), held->nonce());
  if (!rebuilt) {
    // Only a value too large for a subkey cannot be built again.
    if (held->data_size() <= kMaxSubkeyValueSize) std::abort();
    return;
  }
  if (!same_fields(*held, *rebuilt)) std::abort();
  const auto again = EncryptedValueData::from_blob(rebuilt->blob());
  if (!again || again->blob() != rebuilt->blob()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumerk;
  const std::span<const uint8_t> bytes(data, size);
  rebuild_held(bytes);
  const auto decoded = decode_wrapped(bytes);
  if (!decoded) return 0;
  const EncryptedValueData& value = decoded->value_data;
  if (!decode_value_data_message(value.blob())) std::abort();
  const auto rebuilt = EncryptedValueData::create(value.seq(), value.data(), value.writer(), value.nonce());
  if (!rebuilt || rebuilt->blob() != value.blob()) std::abort();
  const auto again = decode_wrapped(value.blob());
  if (!again || again->value_data.blob() != value.blob()) std::abort();
  return 0;
}
