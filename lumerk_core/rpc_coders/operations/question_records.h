// The nine questions a node asks another: the records as the senders build
// them and the handlers read them, with the limits their constructors hold.
//
// Each record keeps its fields as an OperationRecord. A constructor takes
// its arguments by value and releases them when it fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/core_types/values/dht_value_types.h"
#include "lumerk_core/lumerk_config/network_types.h"  // Capability
#include "lumerk_core/rpc_coders/node_info_coder.h"   // MAX_CAPABILITIES
#include "lumerk_core/rpc_coders/operations/operation_record.h"
#include "lumerk_core/rpc_coders/rpc_error.h"
#include "lumerk_core/net_base/peers/node_status.h"  // only its presence travels
#include "lumerk_core/rpc_coders/records/encrypted_value_data.h"
#include "lumerk_core/core_types/values/value_seq_num.h"

namespace lumerk {

inline constexpr std::size_t MAX_APP_CALL_Q_MESSAGE_LEN = 32768;
inline constexpr std::size_t MAX_WATCH_VALUE_Q_SUBKEY_RANGES_LEN = 512;
inline constexpr std::size_t MAX_INSPECT_VALUE_Q_SUBKEY_RANGES_LEN = 512;
inline constexpr std::size_t MAX_TRANSACT_COMMAND_Q_SEQS_LEN = 1024;

struct StatusQFields {
  std::optional<NodeStatus> node_status;
  friend bool operator==(const StatusQFields&, const StatusQFields&) = default;
};

class RPCOperationStatusQ : public OperationRecord<StatusQFields> {
 public:
  static RPCResult<RPCOperationStatusQ> create(std::optional<NodeStatus> node_status);

 private:
  explicit RPCOperationStatusQ(Fields fields) : OperationRecord(std::move(fields)) {}
};

struct FindNodeQFields {
  // Whose closest nodes are asked for.
  HashCoordinate hash_coordinate;
  std::vector<Capability> capabilities;
  friend bool operator==(const FindNodeQFields&, const FindNodeQFields&) = default;
};

class RPCOperationFindNodeQ : public OperationRecord<FindNodeQFields> {
 public:
  // More than MAX_CAPABILITIES: Internal "capabilities length too long".
  static RPCResult<RPCOperationFindNodeQ> create(HashCoordinate hash_coordinate, std::vector<Capability> capabilities);

 private:
  explicit RPCOperationFindNodeQ(Fields fields) : OperationRecord(std::move(fields)) {}
};

struct AppCallQFields {
  std::vector<uint8_t> message;
  friend bool operator==(const AppCallQFields&, const AppCallQFields&) = default;
};

class RPCOperationAppCallQ : public OperationRecord<AppCallQFields> {
 public:
  // More than MAX_APP_CALL_Q_MESSAGE_LEN bytes: Internal "AppCallQ message
  // too long to set".
  static RPCResult<RPCOperationAppCallQ> create(std::vector<uint8_t> message);

 private:
  explicit RPCOperationAppCallQ(Fields fields) : OperationRecord(std::move(fields)) {}
};

struct GetValueQFields {
  OpaqueRecordKey key;
  uint32_t subkey = 0;
  // The asker wants the record's descriptor with the value.
  bool want_descriptor = false;
  friend bool operator==(const GetValueQFields&, const GetValueQFields&) = default;
};

class RPCOperationGetValueQ : public OperationRecord<GetValueQFields> {
 public:
  static RPCResult<RPCOperationGetValueQ> create(OpaqueRecordKey key, uint32_t subkey, bool want_descriptor);

 private:
  explicit RPCOperationGetValueQ(Fields fields) : OperationRecord(std::move(fields)) {}
};

struct SetValueQFields {
  OpaqueRecordKey key;
  uint32_t subkey = 0;
  SignedValueData value;
  std::optional<SignedValueDescriptor> descriptor;
  friend bool operator==(const SetValueQFields&, const SetValueQFields&) = default;
};

class RPCOperationSetValueQ : public OperationRecord<SetValueQFields> {
 public:
  static RPCResult<RPCOperationSetValueQ> create(OpaqueRecordKey key, uint32_t subkey, SignedValueData value,
                                                 std::optional<SignedValueDescriptor> descriptor);

 private:
  explicit RPCOperationSetValueQ(Fields fields) : OperationRecord(std::move(fields)) {}
};

struct WatchValueQFields {
  OpaqueRecordKey key;
  ValueSubkeyRangeSet subkeys;
  // The watch duration the asker requests, in microseconds.
  uint64_t duration = 0;
  // 0 asks to cancel the watch named by watch_id.
  uint32_t count = 0;
  // The existing watch the question refers to; never 0 when present.
  std::optional<uint64_t> watch_id;
  friend bool operator==(const WatchValueQFields&, const WatchValueQFields&) = default;
};

class RPCOperationWatchValueQ : public OperationRecord<WatchValueQFields> {
 public:
  // A watch id of 0 is no watch id (the wire cannot tell them apart). More
  // than MAX_WATCH_VALUE_Q_SUBKEY_RANGES_LEN ranges: Internal "WatchValueQ
  // subkeys length too long"; count 0 without a watch id: Internal "can't
  // cancel zero watch id".
  static RPCResult<RPCOperationWatchValueQ> create(OpaqueRecordKey key, ValueSubkeyRangeSet subkeys, uint64_t duration,
                                                   uint32_t count, std::optional<uint64_t> watch_id);

 private:
  explicit RPCOperationWatchValueQ(Fields fields) : OperationRecord(std::move(fields)) {}
};

struct InspectValueQFields {
  OpaqueRecordKey key;
  ValueSubkeyRangeSet subkeys;
  bool want_descriptor = false;
  friend bool operator==(const InspectValueQFields&, const InspectValueQFields&) = default;
};

class RPCOperationInspectValueQ : public OperationRecord<InspectValueQFields> {
 public:
  static RPCResult<RPCOperationInspectValueQ> create(OpaqueRecordKey key, ValueSubkeyRangeSet subkeys,
                                                     bool want_descriptor);

 private:
  explicit RPCOperationInspectValueQ(Fields fields) : OperationRecord(std::move(fields)) {}
};

struct TransactBeginQFields {
  OpaqueRecordKey key;
  std::optional<SignedValueDescriptor> descriptor;
  bool want_descriptor = false;
  friend bool operator==(const TransactBeginQFields&, const TransactBeginQFields&) = default;
};

class RPCOperationTransactBeginQ : public OperationRecord<TransactBeginQFields> {
 public:
  // A descriptor together with want_descriptor: Protocol "want_descriptor
  // but already provided".
  static RPCResult<RPCOperationTransactBeginQ> create(OpaqueRecordKey key,
                                                      std::optional<SignedValueDescriptor> descriptor,
                                                      bool want_descriptor);

 private:
  explicit RPCOperationTransactBeginQ(Fields fields) : OperationRecord(std::move(fields)) {}
};

// The wire value is the enumerator's.
enum class TransactCommand : uint16_t { End = 0, Commit = 1, Rollback = 2, Get = 3, Set = 4 };
inline constexpr uint16_t kTransactCommandCount = 5;

using SharedSignedValueData = std::shared_ptr<const SignedValueData>;

struct TransactCommandQFields {
  OpaqueRecordKey key;
  // Never 0.
  uint64_t transaction_id = 0;
  TransactCommand command = TransactCommand::End;
  std::optional<std::vector<std::optional<ValueSeqNum>>> seqs;
  std::optional<uint32_t> subkey;
  SharedSignedValueData value;
  // Values compare by content.
  friend bool operator==(const TransactCommandQFields& a, const TransactCommandQFields& b);
};

class RPCOperationTransactCommandQ : public OperationRecord<TransactCommandQFields> {
 public:
  // Transaction id 0: Protocol "invalid transaction id"; more than
  // MAX_TRANSACT_COMMAND_Q_SEQS_LEN seqs: Protocol "encoded
  // TransactCommandQ seqs length too long". Which fields a command may carry
  // is checked by validate.
  static RPCResult<RPCOperationTransactCommandQ> create(OpaqueRecordKey key, uint64_t transaction_id,
                                                        TransactCommand command,
                                                        std::optional<std::vector<std::optional<ValueSeqNum>>> seqs,
                                                        std::optional<uint32_t> subkey, SharedSignedValueData value);

  // The fields the command allows, all failures Protocol: no command takes
  // seqs; End, Commit and Rollback take neither subkey nor value; Get takes
  // no value and may name a subkey; Set needs both.
  RPCResult<void> validate() const;

 private:
  explicit RPCOperationTransactCommandQ(Fields fields) : OperationRecord(std::move(fields)) {}
};

}  // namespace lumerk
