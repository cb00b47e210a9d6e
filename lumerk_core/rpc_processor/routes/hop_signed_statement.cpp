#include "lumerk_core/rpc_processor/routes/hop_signed_statement.h"

#include <string.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "lumerk_core/rpc_coders/operations/signed_operation.h"
#include "lumerk_core/rpc_coders/operations/statement_records.h"

namespace lumerk {

namespace {

constexpr std::size_t kSignatureLength = 64;

const RoutedOperation* routed_of(const RPCOperation& operation) {
  const RPCStatement* statement = operation.kind().as_statement();
  if (!statement) return nullptr;
  const auto* route = std::get_if<RPCOperationRoute>(&statement->detail().value);
  return route ? &route->fields().operation : nullptr;
}

// Where `needle` is in `hay`, when it is there exactly once.
std::optional<std::size_t> only_place_of(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle) {
  if (needle.empty() || hay.size() < needle.size()) return std::nullopt;
  const auto* start = static_cast<const uint8_t*>(memmem(hay.data(), hay.size(), needle.data(), needle.size()));
  if (start == nullptr) return std::nullopt;
  const std::size_t at = static_cast<std::size_t>(start - hay.data());
  const std::size_t after = at + 1;
  if (memmem(hay.data() + after, hay.size() - after, needle.data(), needle.size()) != nullptr) return std::nullopt;
  return at;
}

}  // namespace

RPCResult<std::vector<uint8_t>> unsigned_operation_bytes(const RPCOperation& operation) {
  RPCResult<std::vector<uint8_t>> encoded = encode_operation_bytes(operation);
  if (!encoded) return err(std::move(encoded.error()));
  const SignedOperation unsigned_operation(std::make_shared<const std::vector<uint8_t>>(std::move(*encoded)),
                                           std::nullopt);
  return encode_signed_operation_bytes(unsigned_operation);
}

RPCResult<HopSignedStatement> HopSignedStatement::encode(RPCOperation operation, const CryptoSystem& system) {
  return encode_with_stand_in(std::move(operation),
                              Signature(system.kind(), BareSignature(system.random_bytes(kSignatureLength))));
}

RPCResult<HopSignedStatement> HopSignedStatement::encode_with_stand_in(RPCOperation operation, Signature stand_in) {
  const std::vector<uint8_t> stand_in_bytes(stand_in.value().bytes().begin(), stand_in.value().bytes().end());
  const uint64_t op_id = operation.op_id();
  SenderPeerInfo sender = operation.sender_peer_info();
  RPCResult<RouteFields> taken = route_fields_of(std::move(operation).into_kind());
  if (!taken) return err(std::move(taken.error()));
  RouteFields fields = std::move(*taken);
  if (RPCResult<void> added = fields.operation.add_signature(std::move(stand_in)); !added)
    return err(RPCError::internal("no room for the hop's signature"));

  RPCOperation with_stand_in(op_id, std::move(sender),
                             RPCOperationKind::statement(RPCStatement(RPCStatementDetail{
                                 RPCOperationRoute(std::move(fields.safety_route), std::move(fields.operation))})));
  RPCResult<std::vector<uint8_t>> bytes = unsigned_operation_bytes(with_stand_in);
  if (!bytes) return err(std::move(bytes.error()));
  const std::optional<std::size_t> at = only_place_of(*bytes, stand_in_bytes);
  return HopSignedStatement(std::move(with_stand_in), std::move(*bytes), at);
}

RPCResult<std::vector<uint8_t>> HopSignedStatement::sign(const CryptoSystem& system, const PublicKey& key,
                                                         const SecretKey& secret) && {
  const RoutedOperation* routed = routed_of(operation_);
  if (!routed || routed->signatures().empty()) return err(RPCError::internal("not a route statement"));
  APIResult<Signature> signature = system.sign(key, secret, routed->data());
  if (!signature) return err(RPCError::internal(signature.error().to_string()));
  const auto signature_bytes = signature->value().bytes();
  const Signature& stand_in = routed->signatures().back();
  if (at_ && signature->kind() == stand_in.kind() && signature_bytes.size() == stand_in.value().bytes().size()) {
    std::copy(signature_bytes.begin(), signature_bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(*at_));
    return std::move(bytes_);
  }

  // Encoded whole, with the signature in the stand-in's place.
  std::vector<Signature> signatures = routed->signatures();
  signatures.back() = std::move(*signature);
  RPCResult<RoutedOperation> signed_here = RoutedOperation::create(
      routed->origin_routing_domain(), routed->sequencing(), std::move(signatures), routed->nonce(), routed->data());
  if (!signed_here) return err(std::move(signed_here.error()));
  const RPCStatement* statement = operation_.kind().as_statement();
  const auto& route = std::get<RPCOperationRoute>(statement->detail().value);
  const RPCOperation whole(operation_.op_id(), operation_.sender_peer_info(),
                           RPCOperationKind::statement(RPCStatement(RPCStatementDetail{
                               RPCOperationRoute(route.fields().safety_route, std::move(*signed_here))})));
  return unsigned_operation_bytes(whole);
}

}  // namespace lumerk
