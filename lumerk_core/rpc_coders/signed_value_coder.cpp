#include "lumerk_core/rpc_coders/signed_value_coder.h"

#include <optional>
#include <utility>
#include <vector>

#include "lumerk_core/rpc_coders/typed_key_coder.h"
#include "lumerk_core/rpc_coders/wire_message.h"

namespace lumerk {

namespace {

inline constexpr std::size_t kValueNonceSize = 24;

}  // namespace

RPCResult<void> decode_value_data_message(std::span<const uint8_t> blob) {
  return decode_message<wire::ValueData>(blob, [](wire::ValueData::Reader root) -> RPCResult<void> {
    if (capnp::AnyStruct::Reader(root).getDataSection().size() >= 4 && root.getSeq() == kNoValueSeqNum)
      return err(RPCError::protocol("invalid seq"));
    (void)root.getData();
    (void)root.getWriter();
    if (root.hasNonce()) (void)root.getNonce().getValue();
    return {};
  });
}

void encode_signed_value_data(const SignedValueData& value, wire::SignedValueData::Builder builder) {
  builder.setValueData(data_of(value.value_data.blob()));
  encode_typed_key(value.signature, builder.initSignature());
}

RPCResult<EncryptedValueData> decode_value_data_blob(std::span<const uint8_t> blob) {
  return decode_message<wire::ValueData>(blob, [](wire::ValueData::Reader root) -> RPCResult<EncryptedValueData> {
    const ValueSeqNum seq = root.getSeq();
    if (!root.hasData()) return err(RPCError::ignore("missing data"));
    const auto data = bytes_of(root.getData());
    if (!root.hasWriter()) return err(RPCError::ignore("missing writer"));
    auto writer = decode_typed_key<PublicKey>(root.getWriter());
    if (!writer) return err(std::move(writer.error()));
    std::optional<Nonce> nonce;
    if (root.hasNonce() && root.getNonce().hasValue()) {
      nonce = Nonce(bytes_of(root.getNonce().getValue()));
      if (nonce->size() != kValueNonceSize) return err(RPCError::protocol("value data nonce has invalid size"));
    }
    auto rebuilt =
        EncryptedValueData::create(seq == kNoValueSeqNum ? std::nullopt : std::optional(seq), data, *writer, nonce);
    if (!rebuilt) return err(RPCError::protocol(rebuilt.error().to_string()));
    return std::move(*rebuilt);
  });
}

RPCResult<SignedValueData> decode_signed_value_data(wire::SignedValueData::Reader reader) {
  if (!reader.hasValueData()) return err(RPCError::ignore("missing value_data"));
  auto value_data = decode_value_data_blob(bytes_of(reader.getValueData()));
  if (!value_data) return err(std::move(value_data.error()));
  if (!reader.hasSignature()) return err(RPCError::ignore("missing signature"));
  auto signature = decode_typed_key<Signature>(reader.getSignature());
  if (!signature) return err(std::move(signature.error()));
  return SignedValueData{std::move(*value_data), std::move(*signature)};
}

void encode_signed_value_descriptor(const SignedValueDescriptor& descriptor,
                                    wire::SignedValueDescriptor::Builder builder) {
  encode_typed_key(descriptor.owner, builder.initOwner());
  builder.setSchemaData(data_of(descriptor.schema_data));
  encode_typed_key(descriptor.signature, builder.initSignature());
}

RPCResult<SignedValueDescriptor> decode_signed_value_descriptor(wire::SignedValueDescriptor::Reader reader) {
  if (!reader.hasOwner()) return err(RPCError::ignore("missing owner"));
  auto owner = decode_typed_key<PublicKey>(reader.getOwner());
  if (!owner) return err(std::move(owner.error()));
  if (!reader.hasSchemaData()) return err(RPCError::ignore("missing schema_data"));
  const auto schema = bytes_of(reader.getSchemaData());
  if (!reader.hasSignature()) return err(RPCError::ignore("missing signature"));
  auto signature = decode_typed_key<Signature>(reader.getSignature());
  if (!signature) return err(std::move(signature.error()));
  return SignedValueDescriptor{std::move(*owner), std::vector<uint8_t>(schema.begin(), schema.end()),
                               std::move(*signature)};
}

}  // namespace lumerk
