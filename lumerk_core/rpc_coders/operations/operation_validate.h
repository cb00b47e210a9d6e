// The checks a decoded operation passes before any handler or waiting
// question sees it. Questions and statements are checked on their own;
// the answers of the DHT questions against what this node asked: the
// question's sender stores a ValidateContext with the waiting question
// (the record, the subkey or subkeys asked for, the descriptor already
// held, for transactions the command), and the answer must concern that
// record and those subkeys, with every descriptor signed by the record's
// owner and every value signed by a writer for the right subkey.
//
// The DHT's own checks (a descriptor's and a value's signatures, a schema's
// subkey count) are reached through DHTRecordChecks, which the DHT registers
// in the component directory. Without it no DHT question is ever sent, so
// no context exists; a received TransactBeginQ carrying a descriptor is then
// ignored. Signature checks run on the CPU pool, the steps of one answer in
// one job and in order; a small answer whose signatures the
// verified-signature cache passed before is checked on the calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "lumerk_core/crypto/component_directory.h"
#include "lumerk_core/crypto/crypto_system/crypto_system.h"
#include "lumerk_core/core_types/values/dht_value_types.h"
#include "lumerk_core/rpc_coders/operations/operation.h"
#include "lumerk_core/rpc_coders/rpc_error.h"
#include "lumerk_core/rpc_coders/records/encrypted_value_data.h"
#include "lumerk_tools/asio.h"

namespace lumerk {

// What the validation needs of the DHT. Each call runs on the CPU pool, or
// on the calling thread inside a section of cached signature checks only
// (cached_signature_checks.h), where a check the cache does not hold fails.
class DHTRecordChecks {
 public:
  virtual ~DHTRecordChecks() = default;
  // The owner's and the signature's kinds, the owner's signature over the
  // schema data, and that `key` derives from owner and schema.
  virtual APIResult<void> validate_descriptor(const SignedValueDescriptor& descriptor, const CryptoSystem& cs,
                                              const OpaqueRecordKey& key) const = 0;
  // False when the writer may not write `subkey` or its signature fails.
  virtual APIResult<bool> validate_value(const SignedValueData& value, const SignedValueDescriptor& descriptor,
                                         uint32_t subkey, const CryptoSystem& cs) const = 0;
  // The subkey count of the schema decoded from a descriptor's schema data.
  virtual APIResult<uint32_t> subkey_count(std::span<const uint8_t> schema_data) const = 0;
};

using SharedSignedValueDescriptor = std::shared_ptr<const SignedValueDescriptor>;

// The descriptor the asking node holds of a record, if any.
struct DescriptorMode {
  struct WantDescriptor {};
  std::variant<WantDescriptor, SharedSignedValueDescriptor> value;

  static DescriptorMode want() { return {WantDescriptor{}}; }
  static DescriptorMode have(SharedSignedValueDescriptor d) { return {std::move(d)}; }
  // Null under WantDescriptor.
  const SignedValueDescriptor* held() const;
  // "WantDescriptor" or "HaveDescriptor(...)".
  std::string debug_text() const;
};

struct ValidateGetValueContext {
  OpaqueRecordKey opaque_record_key;
  DescriptorMode descriptor_mode;
  uint32_t subkey = 0;
};

struct ValidateSetValueContext {
  OpaqueRecordKey opaque_record_key;
  SignedValueDescriptor descriptor;
  uint32_t subkey = 0;
};

struct ValidateInspectValueContext {
  OpaqueRecordKey opaque_record_key;
  DescriptorMode descriptor_mode;
  ValueSubkeyRangeSet subkeys;
  // One field a line when `pretty`.
  std::string debug_text(bool pretty = false) const;
};

struct ValidateTransactBeginContext {
  OpaqueRecordKey opaque_record_key;
  DescriptorMode descriptor_mode;
};

struct ValidateTransactCommandContext {
  OpaqueRecordKey opaque_record_key;
  TransactCommand command = TransactCommand::End;
  // Null only for End, Commit and Rollback, whose answers carry no value.
  SharedSignedValueDescriptor descriptor;
  std::optional<uint32_t> opt_subkey;
  SharedSignedValueData opt_value;
};

// One variant per DHT question whose answer is checked against it, in the
// order GetValue, SetValue, InspectValue, TransactBegin, TransactCommand.
struct ValidateContext {
  std::variant<ValidateGetValueContext, ValidateSetValueContext, ValidateInspectValueContext,
               ValidateTransactBeginContext, ValidateTransactCommandContext>
      value;
};

using SharedValidateContext = std::shared_ptr<const ValidateContext>;

struct OperationValidateContext {
  // Where Crypto and DHTRecordChecks are found.
  ComponentDirectoryHandle registry;
  // Present for answers whose question was registered with one.
  SharedValidateContext question_context;
};

// Dispatches by kind and detail: TransactBeginQ and TransactCommandQ get
// their checks, every statement validate_statement, the five DHT answers
// theirs against the context; everything else passes. A DHT answer whose
// question has no context, or one of another kind, is ignored (the question
// then runs into its time-out).
Awaitable<RPCResult<void>> validate_operation(const RPCOperation& operation, OperationValidateContext context);
// The same check where it needs no wait (every kind but TransactBeginQ and
// the five DHT answers): its outcome, or none for those.
std::optional<RPCResult<void>> validate_operation_now(const RPCOperation& operation);

// The checks themselves, on the calling thread. `checks` may only be null
// where nothing of the DHT is needed.
RPCResult<void> validate_transact_begin_q(const RPCOperationTransactBeginQ& q, const CryptoSystem& cs,
                                          const DHTRecordChecks* checks);
RPCResult<void> validate_get_value_a(const RPCOperationGetValueA& a, const ValidateGetValueContext& c,
                                     const CryptoSystem& cs, const DHTRecordChecks& checks);
RPCResult<void> validate_set_value_a(const RPCOperationSetValueA& a, const ValidateSetValueContext& c,
                                     const CryptoSystem& cs, const DHTRecordChecks& checks);
RPCResult<void> validate_inspect_value_a(const RPCOperationInspectValueA& a, const ValidateInspectValueContext& c,
                                         const CryptoSystem& cs, const DHTRecordChecks& checks);
RPCResult<void> validate_transact_begin_a(const RPCOperationTransactBeginA& a, const ValidateTransactBeginContext& c,
                                          const CryptoSystem& cs, const DHTRecordChecks& checks);
RPCResult<void> validate_transact_command_a(const RPCOperationTransactCommandA& a,
                                            const ValidateTransactCommandContext& c, const CryptoSystem& cs,
                                            const DHTRecordChecks& checks);

}  // namespace lumerk
