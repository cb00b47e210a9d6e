// The writer of a subkey value against its record's schema: the member id of
// a public key and the check of a value for one subkey. Every path that
// takes a value in (a local set, SetValue questions, GetValue and SetValue
// answers, value-changed statements) runs the check. Failures are returned,
// never logged.
//
// Locks: none; both functions only read their arguments.
#pragma once

#include <cstdint>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/core_types/values/dht/schema/dht_schema.h"
#include "lumerk_core/rpc_coders/records/encrypted_value_data.h"

namespace lumerk {

// The id a schema names a writer by: a 32-byte key as it is, of its own
// kind; any other key of kind LMK0 hashed with the crypto system's hash (the
// first 32 digest bytes), of kind LMK0. Another kind: Generic "unsupported
// cryptosystem".
APIResult<MemberId> generate_member_id(const Crypto& crypto, const PublicKey& key);

// Whether `value` may be the value of `subkey` in a record of `owner` with
// this schema: the subkey exists, its writer writes it (the owner for owner
// subkeys, the member whose key is the writer's member id for member
// subkeys) and it holds at most the schema's value size. Each refusal is
// InvalidArgument: "subkey out of range" (argument "subkey"), "wrong writer"
// (argument "writer"; a DFLT value names "<writer> != <owner>", an SMPL one
// the writer alone) or "value too big" (argument "data", the value bytes as
// text or hex cut after 64 bytes with "..."). Member id errors are returned
// as they are.
APIResult<void> check_subkey_value_data(const Crypto& crypto, const DHTSchema& schema, const PublicKey& owner,
                                        uint32_t subkey, const EncryptedValueData& value);

}  // namespace lumerk
