// Coders of the two signed DHT units, a subkey value with its writer's
// signature and a record descriptor with its owner's, and the check of a
// value blob (the blob layout is EncryptedValueData's).
//
// A received blob is never kept: its fields are read out and the blob is
// built again, so every blob this node holds or sends has the one layout.
// The signatures are made and verified by the DHT code, not here. The
// decoders run inside a wire_boundary (wire_message.h).
#pragma once

#include <cstdint>
#include <span>

#include "lumerk_core/rpc_coders/lumerk_rpc.capnp.h"
#include "lumerk_core/rpc_coders/rpc_error.h"
#include "lumerk_core/rpc_coders/records/encrypted_value_data.h"

namespace lumerk {

// Reads a blob and its fields without building anything: Protocol with the
// reader's text, or "invalid seq" for the all-ones sequence number. Absent
// fields are accepted.
RPCResult<void> decode_value_data_message(std::span<const uint8_t> blob);
// The value of a blob, rebuilt from its fields (the same bytes for a blob
// of this node's layout): "missing data", "missing writer", a bad writer
// key or nonce, or the rebuild's own refusal.
RPCResult<EncryptedValueData> decode_value_data_blob(std::span<const uint8_t> blob);

// The blob as Data at pointer 0, the signature at pointer 1 of a
// SignedValueData struct (0, 2).
void encode_signed_value_data(const SignedValueData& value, wire::SignedValueData::Builder builder);
RPCResult<SignedValueData> decode_signed_value_data(wire::SignedValueData::Reader reader);

// Owner, schema data and signature of a SignedValueDescriptor struct (0, 3).
void encode_signed_value_descriptor(const SignedValueDescriptor& descriptor,
                                    wire::SignedValueDescriptor::Builder builder);
RPCResult<SignedValueDescriptor> decode_signed_value_descriptor(wire::SignedValueDescriptor::Reader reader);

}  // namespace lumerk
