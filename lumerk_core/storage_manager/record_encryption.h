// The encryption of a record's subkey values under the record's encryption
// key: a plain value becomes the value blob that is signed, stored and
// sent, with its bytes encrypted under a fresh nonce kept in the blob, and
// a blob becomes a plain value again. Only the value bytes are encrypted;
// the sequence number and the writer stay readable. The cipher is the
// crypto system's unauthenticated stream cipher (XChaCha20 for LMK0): the
// ciphertext is as long as the value, and the writer's signature over the
// whole blob is what protects it. A wrong key is not detected here: it
// gives other bytes of the same length.
//
// The cipher runs through the crypto guard by the value's length: under
// 1,024 bytes in the calling task, up to 8,191 bytes in the task followed
// by one yield, from 8,192 bytes on the CPU pool while the task waits.
//
// No error carries a key or value bytes, and nothing is logged.
//
// Locks: none.
#pragma once

#include <optional>

#include "lumerk_core/crypto/component_directory.h"
#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/core_types/values/dht_value_types.h"
#include "lumerk_core/rpc_coders/records/encrypted_value_data.h"
#include "lumerk_tools/asio.h"

namespace lumerk {

// Without an encryption key in `record_key`, the value's blob as it is, with
// no nonce. With one: Generic "cannot encrypt value data: unsupported crypto
// kind" for a record key of another kind than LMK0, else the blob of the
// encrypted bytes and a fresh nonce. The blob's own errors ("invalid
// sequence number", "invalid size") come back as they are. The registry
// must hold the Crypto component (a broken invariant otherwise).
Awaitable<APIResult<EncryptedValueData>> encrypt_value_data(ComponentDirectoryHandle registry, RecordKey record_key,
                                                            ValueData value);

// By the key and the blob's nonce: neither, the plain value; a nonce and no
// key, Generic "cannot decrypt value data: missing encryption key"; a key
// and no nonce, "cannot decrypt value data: missing nonce"; both, the
// decrypted value, or "cannot decrypt value data: unsupported crypto kind"
// for a record key of another kind than LMK0.
Awaitable<APIResult<ValueData>> decrypt_value_data(ComponentDirectoryHandle registry, RecordKey record_key,
                                                   EncryptedValueData value);

// What decrypt_value_data gives when `record_key` holds no encryption key
// (the plain value, or the missing-key error), at once and with one read of
// the blob; nothing when it holds one, and the caller awaits
// decrypt_value_data.
std::optional<APIResult<ValueData>> decrypt_value_data_without_key(const RecordKey& record_key,
                                                                   const EncryptedValueData& value);

}  // namespace lumerk
