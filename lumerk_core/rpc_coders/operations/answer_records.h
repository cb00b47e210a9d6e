// The nine answers a node gives to the questions it receives: the records as
// the handlers build them and the askers read them, with the limits their
// constructors hold.
//
// Each record keeps its fields as an OperationRecord. A constructor takes
// its arguments by value and releases them when it fails. The kind of a
// constructor's failure is fixed per record (Internal, Protocol or Ignore,
// as each says); a decoder that finds a rule between fields broken reports
// it as Protocol instead, the sender's fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "lumerk_core/net_base/types/address.h"
#include "lumerk_core/net_base/peers/node_status.h"  // only its presence travels
#include "lumerk_core/net_base/peers/peer_info.h"
#include "lumerk_core/net_base/peers/sender_info.h"
#include "lumerk_core/rpc_coders/operations/operation_record.h"
#include "lumerk_core/rpc_coders/operations/question_records.h"  // SharedSignedValueData
#include "lumerk_core/rpc_coders/rpc_error.h"
#include "lumerk_core/rpc_coders/records/encrypted_value_data.h"
#include "lumerk_core/core_types/values/value_seq_num.h"

namespace lumerk {

inline constexpr std::size_t MAX_FIND_NODE_A_PEERS_LEN = 20;
inline constexpr std::size_t MAX_GET_VALUE_A_PEERS_LEN = 20;
inline constexpr std::size_t MAX_SET_VALUE_A_PEERS_LEN = 20;
inline constexpr std::size_t MAX_WATCH_VALUE_A_PEERS_LEN = 20;
inline constexpr std::size_t MAX_INSPECT_VALUE_A_PEERS_LEN = 20;
inline constexpr std::size_t MAX_INSPECT_VALUE_A_SEQS_LEN = 1024;
inline constexpr std::size_t MAX_TRANSACT_BEGIN_A_PEERS_LEN = 20;
inline constexpr std::size_t MAX_TRANSACT_BEGIN_A_SEQS_LEN = 1024;
inline constexpr std::size_t MAX_TRANSACT_COMMAND_A_SEQS_LEN = 1024;
inline constexpr std::size_t MAX_APP_CALL_A_MESSAGE_LEN = 32768;

// Peers as the answers carry them: shared, compared by content.
using PeerList = std::vector<SharedPeerInfo>;
bool same_peers(const PeerList& a, const PeerList& b);

// One entry per subkey; none where the answering node holds no value.
using SeqList = std::vector<std::optional<ValueSeqNum>>;

// The answering node's SenderInfo is what it saw as the asker's address.

struct StatusAFields {
  std::optional<NodeStatus> node_status;
  std::optional<SenderInfo> sender_info;
  friend bool operator==(const StatusAFields&, const StatusAFields&) = default;
};

class RPCOperationStatusA : public OperationRecord<StatusAFields> {
 public:
  // Never fails.
  static RPCResult<RPCOperationStatusA> create(std::optional<NodeStatus> node_status,
                                               std::optional<SenderInfo> sender_info);

 private:
  explicit RPCOperationStatusA(Fields fields) : OperationRecord(std::move(fields)) {}
};

struct FindNodeAFields {
  PeerList peers;
  friend bool operator==(const FindNodeAFields& a, const FindNodeAFields& b) { return same_peers(a.peers, b.peers); }
};

class RPCOperationFindNodeA : public OperationRecord<FindNodeAFields> {
 public:
  // More than MAX_FIND_NODE_A_PEERS_LEN: Internal "encoded find node peers
  // length too long".
  static RPCResult<RPCOperationFindNodeA> create(PeerList peers);

 private:
  explicit RPCOperationFindNodeA(Fields fields) : OperationRecord(std::move(fields)) {}
};

struct AppCallAFields {
  std::vector<uint8_t> message;
  friend bool operator==(const AppCallAFields&, const AppCallAFields&) = default;
};

class RPCOperationAppCallA : public OperationRecord<AppCallAFields> {
 public:
  // More than MAX_APP_CALL_A_MESSAGE_LEN bytes: Ignore "AppCallA message too
  // long to set".
  static RPCResult<RPCOperationAppCallA> create(std::vector<uint8_t> message);

 private:
  explicit RPCOperationAppCallA(Fields fields) : OperationRecord(std::move(fields)) {}
};

struct GetValueAFields {
  bool accepted = false;
  std::optional<SignedValueData> value;
  PeerList peers;
  std::optional<SignedValueDescriptor> descriptor;
  friend bool operator==(const GetValueAFields& a, const GetValueAFields& b) {
    return a.accepted == b.accepted && a.value == b.value && same_peers(a.peers, b.peers) &&
           a.descriptor == b.descriptor;
  }
};

class RPCOperationGetValueA : public OperationRecord<GetValueAFields> {
 public:
  // More than MAX_GET_VALUE_A_PEERS_LEN: Protocol "encoded GetValueA peers
  // length too long".
  static RPCResult<RPCOperationGetValueA> create(bool accepted, std::optional<SignedValueData> value, PeerList peers,
                                                 std::optional<SignedValueDescriptor> descriptor);

 private:
  explicit RPCOperationGetValueA(Fields fields) : OperationRecord(std::move(fields)) {}
};

struct SetValueAFields {
  bool accepted = false;
  // The answering node needs the record's descriptor to take the value.
  bool need_descriptor = false;
  // The newer value the node holds, when it refused the one given.
  std::optional<SignedValueData> value;
  PeerList peers;
  friend bool operator==(const SetValueAFields& a, const SetValueAFields& b) {
    return a.accepted == b.accepted && a.need_descriptor == b.need_descriptor && a.value == b.value &&
           same_peers(a.peers, b.peers);
  }
};

class RPCOperationSetValueA : public OperationRecord<SetValueAFields> {
 public:
  // More than MAX_SET_VALUE_A_PEERS_LEN: Internal "encoded SetValueA peers
  // length too long".
  static RPCResult<RPCOperationSetValueA> create(bool accepted, bool need_descriptor,
                                                 std::optional<SignedValueData> value, PeerList peers);

 private:
  explicit RPCOperationSetValueA(Fields fields) : OperationRecord(std::move(fields)) {}
};

struct WatchValueAFields {
  bool accepted = false;
  uint64_t duration = 0;
  PeerList peers;
  uint64_t watch_id = 0;
  friend bool operator==(const WatchValueAFields& a, const WatchValueAFields& b) {
    return a.accepted == b.accepted && a.duration == b.duration && same_peers(a.peers, b.peers) &&
           a.watch_id == b.watch_id;
  }
};

class RPCOperationWatchValueA : public OperationRecord<WatchValueAFields> {
 public:
  // More than MAX_WATCH_VALUE_A_PEERS_LEN: Internal "WatchValueA peers
  // length too long".
  static RPCResult<RPCOperationWatchValueA> create(bool accepted, uint64_t duration, PeerList peers, uint64_t watch_id);

 private:
  explicit RPCOperationWatchValueA(Fields fields) : OperationRecord(std::move(fields)) {}
};

struct InspectValueAFields {
  bool accepted = false;
  SeqList seqs;
  PeerList peers;
  std::optional<SignedValueDescriptor> descriptor;
  friend bool operator==(const InspectValueAFields& a, const InspectValueAFields& b) {
    return a.accepted == b.accepted && a.seqs == b.seqs && same_peers(a.peers, b.peers) && a.descriptor == b.descriptor;
  }
};

class RPCOperationInspectValueA : public OperationRecord<InspectValueAFields> {
 public:
  // More than MAX_INSPECT_VALUE_A_SEQS_LEN: Protocol "encoded InspectValueA
  // seqs length too long"; then more than MAX_INSPECT_VALUE_A_PEERS_LEN:
  // Protocol "encoded InspectValueA peers length too long".
  static RPCResult<RPCOperationInspectValueA> create(bool accepted, SeqList seqs, PeerList peers,
                                                     std::optional<SignedValueDescriptor> descriptor);

 private:
  explicit RPCOperationInspectValueA(Fields fields) : OperationRecord(std::move(fields)) {}
};

struct TransactBeginAFields {
  bool accepted = false;
  bool need_descriptor = false;
  std::optional<SignedValueDescriptor> descriptor;
  // Never 0 when present.
  std::optional<uint64_t> transaction_id;
  uint64_t duration = 0;
  SeqList seqs;
  PeerList peers;
  friend bool operator==(const TransactBeginAFields& a, const TransactBeginAFields& b) {
    return a.accepted == b.accepted && a.need_descriptor == b.need_descriptor && a.descriptor == b.descriptor &&
           a.transaction_id == b.transaction_id && a.duration == b.duration && a.seqs == b.seqs &&
           same_peers(a.peers, b.peers);
  }
};

class RPCOperationTransactBeginA : public OperationRecord<TransactBeginAFields> {
 public:
  // All failures Internal, the first that applies: accepted with
  // need_descriptor and a descriptor, "need_descriptor but already
  // provided"; not accepted with a transaction id, a duration, need_descriptor,
  // a descriptor or seqs, "not accepted but fields provided"; a transaction id
  // of 0, "invalid transaction id"; more than MAX_TRANSACT_BEGIN_A_SEQS_LEN
  // seqs, "encoded TransactBeginA seqs length too long"; more than
  // MAX_TRANSACT_BEGIN_A_PEERS_LEN peers, "encoded TransactBeginA peers
  // length too long". A refusal may still carry peers.
  static RPCResult<RPCOperationTransactBeginA> create(bool accepted, bool need_descriptor,
                                                      std::optional<SignedValueDescriptor> descriptor,
                                                      std::optional<uint64_t> transaction_id, uint64_t duration,
                                                      SeqList seqs, PeerList peers);

 private:
  explicit RPCOperationTransactBeginA(Fields fields) : OperationRecord(std::move(fields)) {}
};

struct TransactCommandAFields {
  bool transaction_valid = false;
  uint64_t duration = 0;
  // No seqs is not the same as an empty list.
  std::optional<SeqList> seqs;
  std::optional<uint32_t> subkey;
  SharedSignedValueData value;
  // Values compare by content.
  friend bool operator==(const TransactCommandAFields& a, const TransactCommandAFields& b);
};

class RPCOperationTransactCommandA : public OperationRecord<TransactCommandAFields> {
 public:
  // A valid transaction with more than MAX_TRANSACT_COMMAND_A_SEQS_LEN seqs:
  // Protocol "encoded TransactCommandA seqs length too long". An invalid one
  // with a duration, seqs (even empty), a subkey or a value: Internal "not
  // valid but fields provided".
  static RPCResult<RPCOperationTransactCommandA> create(bool transaction_valid, uint64_t duration,
                                                        std::optional<SeqList> seqs, std::optional<uint32_t> subkey,
                                                        SharedSignedValueData value);

 private:
  explicit RPCOperationTransactCommandA(Fields fields) : OperationRecord(std::move(fields)) {}
};

}  // namespace lumerk
