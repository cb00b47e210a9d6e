// What this node checks of a record's values that other nodes send it: the
// validation of an incoming set (the record's descriptor against the record
// key the sender named, then the value's writer signature), and the DHT's
// checks the RPC layer runs on received DHT answers and TransactBegin
// questions (DHTRecordChecks), which the core registers in its component
// directory. The signed value message and the record-key derivation are
// those of the value types
// (lumerk_core/rpc_coders/records/encrypted_value_data.h).
//
// Locks: none of its own; the checks only read their arguments. The
// descriptor check takes the crypto component's lock of passed checks
// briefly, never across a wait.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "lumerk_core/crypto/component_directory.h"
#include "lumerk_core/rpc_coders/operations/operation_validate.h"
#include "lumerk_core/rpc_coders/records/encrypted_value_data.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/network_result.h"

namespace lumerk {

// Whether another node's value for `subkey` of the record `opaque_record_key`
// may be stored here: Value, or InvalidMessage with "unsupported
// cryptosystem" (a record key of another kind than LMK0, before any
// signature is looked at), "invalid descriptor signature or record-key
// binding" (the descriptor does not validate for this record, for whatever
// reason) or "invalid signed value data signature" (the value's signature
// is false for the descriptor's owner and this subkey, of another kind, or
// its verification failed). The writer's right to the subkey and the value's
// size are the caller's schema check. Both validations run as one job on
// the CPU pool, the descriptor's first. The registry must hold the Crypto
// component (a broken invariant otherwise).
Awaitable<NetworkResult<void>> validate_set_value(ComponentDirectoryHandle registry, OpaqueRecordKey opaque_record_key,
                                                  std::shared_ptr<const SignedValueDescriptor> descriptor,
                                                  std::shared_ptr<const SignedValueData> value, uint32_t subkey);

// The DHT's checks of received answers, run on the CPU pool with the
// crypto system called directly: a descriptor validates as
// SignedValueDescriptor::validate has it; a value is true when its writer
// may write the subkey under the descriptor's schema (at most its size)
// and its signature validates for the descriptor's owner; the subkey count
// is that of the decoded schema (its decoding error otherwise).
class StorageRecordChecks final : public DHTRecordChecks {
 public:
  APIResult<void> validate_descriptor(const SignedValueDescriptor& descriptor, const CryptoSystem& cs,
                                      const OpaqueRecordKey& key) const override;
  APIResult<bool> validate_value(const SignedValueData& value, const SignedValueDescriptor& descriptor, uint32_t subkey,
                                 const CryptoSystem& cs) const override;
  APIResult<uint32_t> subkey_count(std::span<const uint8_t> schema_data) const override;
};

// Registers StorageRecordChecks as the directory's DHTRecordChecks.
void register_storage_record_checks(const ComponentDirectoryHandle& directory);

}  // namespace lumerk
