#include "lumerk_core/rpc_coders/routed_operation.h"

#include "lumerk_core/rpc_coders/address_coder.h"  // code tables
#include "lumerk_core/rpc_coders/wire_message.h"

namespace lumerk {

uint32_t sequencing_code(Sequencing sequencing) { return detail::code_of(kSequencingCodes, sequencing); }

std::optional<Sequencing> sequencing_from_code(uint32_t code) { return detail::value_of(kSequencingCodes, code); }

RPCResult<RoutedOperation> RoutedOperation::create(RoutingDomain origin_routing_domain, Sequencing sequencing,
                                                   std::vector<Signature> signatures, Nonce nonce,
                                                   std::vector<uint8_t> data) {
  if (signatures.size() > kMaxRoutedOperationSignatures) return err(RPCError::protocol("too many signatures"));
  return RoutedOperation(origin_routing_domain, sequencing, std::move(signatures), std::move(nonce), std::move(data));
}

RPCResult<void> RoutedOperation::add_signature(Signature signature) {
  if (signatures_.size() >= kMaxRoutedOperationSignatures) return err(RPCError::protocol("too many signatures"));
  signatures_.push_back(std::move(signature));
  return {};
}

RPCResult<void> encode_routed_operation(const RoutedOperation& operation, wire::RoutedOperation::Builder builder) {
  builder.setSequencing(sequencing_code(operation.sequencing()));
  const auto& signatures = operation.signatures();
  auto count = count_to_u32(signatures.size(), RPCErrorKind::Internal, "invalid signatures list length");
  if (!count) return err(std::move(count.error()));
  auto list = builder.initSignatures(*count);
  for (unsigned i = 0; i < *count; ++i) encode_typed_key(signatures[i], list[i]);
  encode_bare_key(operation.nonce(), builder.initNonce());
  builder.setData(data_of(operation.data()));
  return {};
}

RPCResult<RoutedOperation> decode_routed_operation(const OperationDecodeContext& context,
                                                   wire::RoutedOperation::Reader reader) {
  if (!reader.hasSignatures()) return err(RPCError::ignore("missing signatures"));
  auto signatures = decode_typed_key_list<Signature>(reader.getSignatures());
  if (!signatures) return err(std::move(signatures.error()));

  // A data section without the whole code reads as 0, which is no code.
  const auto sequencing = sequencing_from_code(reader.getSequencing());
  if (!sequencing) return err(RPCError::ignore("unsupported sequencing"));

  if (!reader.hasNonce()) return err(RPCError::ignore("missing nonce"));
  auto nonce = decode_bare_key<Nonce>(reader.getNonce());
  if (!nonce) return err(std::move(nonce.error()));

  if (!reader.hasData()) return err(RPCError::ignore("missing data"));
  const auto data = bytes_of(reader.getData());
  return RoutedOperation::create(context.routing_domain, *sequencing, std::move(*signatures), std::move(*nonce),
                                 std::vector<uint8_t>(data.begin(), data.end()));
}

}  // namespace lumerk
