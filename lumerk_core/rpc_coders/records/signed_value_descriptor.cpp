#include <utility>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/core_types/values/dht/schema/dht_schema.h"
#include "lumerk_core/rpc_coders/records/encrypted_value_data.h"

namespace lumerk {

namespace {

APIResult<void> check_descriptor_kinds(const SignedValueDescriptor& d, CryptoKind kind) {
  if (d.owner.kind() != kind)
    return err(LumerkAPIError::parse_error("wrong kind of owner for signed value descriptor", d.owner.to_string()));
  if (d.signature.kind() != kind)
    return err(
        LumerkAPIError::parse_error("wrong kind of signature for signed value descriptor", d.signature.to_string()));
  return {};
}

// Through the crypto component, which keeps the checks that passed.
APIResult<void> check_owner_signature(const SignedValueDescriptor& d, const CryptoSystem& cs) {
  const std::shared_ptr<Crypto> crypto = cs.crypto();
  auto verified = crypto->verify_signatures(std::span(&d.owner, 1), d.schema_data, std::span(&d.signature, 1));
  if (!verified) return err(std::move(verified.error()));
  if (!*verified || (*verified)->empty())
    return err(LumerkAPIError::parse_error("failed to validate signature of signed value descriptor",
                                           d.signature.to_string()));
  return {};
}

APIResult<void> check_derived_record_key(const OpaqueRecordKey& derived, const OpaqueRecordKey& expected) {
  if (derived != expected)
    return err(LumerkAPIError::parse_error("failed to validate record key match", derived.to_string()));
  return {};
}

}  // namespace

std::vector<uint8_t> record_key_hash_input(CryptoKind kind, const PublicKey& owner,
                                           std::span<const uint8_t> schema_data) {
  std::vector<uint8_t> out;
  out.reserve(4 + owner.bytes().size() + schema_data.size());
  out.insert(out.end(), kind.bytes().begin(), kind.bytes().end());
  out.insert(out.end(), owner.bytes().begin(), owner.bytes().end());
  out.insert(out.end(), schema_data.begin(), schema_data.end());
  return out;
}

OpaqueRecordKey derive_record_key(const CryptoSystem& cs, const PublicKey& owner,
                                  std::span<const uint8_t> schema_data) {
  const HashDigest digest = cs.generate_hash(record_key_hash_input(cs.kind(), owner, schema_data));
  return OpaqueRecordKey(cs.kind(), BareOpaqueRecordKey(digest.bytes()));
}

Awaitable<OpaqueRecordKey> derive_record_key_async(CryptoSystemGuard cs, PublicKey owner,
                                                   std::vector<uint8_t> schema_data) {
  const CryptoKind kind = cs->kind();
  auto hashing = cs.generate_hash_async(record_key_hash_input(kind, owner, schema_data));
  const HashDigest digest = co_await std::move(hashing);
  co_return OpaqueRecordKey(kind, BareOpaqueRecordKey(digest.bytes()));
}

Awaitable<APIResult<SignedValueDescriptor>> SignedValueDescriptor::sign(KeyPair owner, std::vector<uint8_t> schema_data,
                                                                        CryptoSystemGuard cs) {
  auto signing = cs.sign_async(key_pair_public(owner), key_pair_secret(owner), schema_data);
  APIResult<Signature> signature = co_await std::move(signing);
  if (!signature) co_return err(std::move(signature.error()));
  co_return SignedValueDescriptor{key_pair_public(owner), std::move(schema_data), std::move(*signature)};
}

Awaitable<APIResult<void>> SignedValueDescriptor::validate(CryptoSystemGuard cs, OpaqueRecordKey record_key) const {
  // A copy: the checks below outlive any wait of the caller's.
  SignedValueDescriptor d = *this;
  if (auto kinds = check_descriptor_kinds(d, cs->kind()); !kinds) co_return kinds;
  auto verifying = cs.async_op([d](const CryptoSystem& system) { return check_owner_signature(d, system); });
  if (auto verified = co_await std::move(verifying); !verified) co_return verified;
  if (auto schema = DHTSchema::decode(d.schema_data); !schema) co_return err(std::move(schema.error()));
  auto deriving = derive_record_key_async(cs, d.owner, d.schema_data);
  const OpaqueRecordKey derived = co_await std::move(deriving);
  co_return check_derived_record_key(derived, record_key);
}

APIResult<void> SignedValueDescriptor::validate_here(const CryptoSystem& cs, const OpaqueRecordKey& record_key) const {
  if (auto kinds = check_descriptor_kinds(*this, cs.kind()); !kinds) return kinds;
  if (auto verified = check_owner_signature(*this, cs); !verified) return verified;
  if (auto schema = DHTSchema::decode(schema_data); !schema) return err(std::move(schema.error()));
  return check_derived_record_key(derive_record_key(cs, owner, schema_data), record_key);
}

}  // namespace lumerk
