// Reads arbitrary bytes as a value blob: through the blob check, and as the
// value_data of a SignedValueData message. A blob that decodes is rebuilt,
// and the rebuilt blob must be the one its fields build and must decode to
// itself again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "lumerk_core/rpc_processor/coders/signed_value_coder.h"
#include "lumerk_core/rpc_processor/coders/typed_key_coder.h"
#include "lumerk_core/rpc_processor/coders/wire_message.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumerk;
  const std::span<const uint8_t> bytes(data, size);
  (void)decode_value_data_message(bytes);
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
