#include "lumerk_core/rpc_coders/operations/answer_records.h"

#include <algorithm>

namespace lumerk {

bool same_peers(const PeerList& a, const PeerList& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const SharedPeerInfo& x, const SharedPeerInfo& y) { return x == y || (x && y && *x == *y); });
}

bool operator==(const TransactCommandAFields& a, const TransactCommandAFields& b) {
  const bool same_value = a.value == b.value || (a.value && b.value && *a.value == *b.value);
  return a.transaction_valid == b.transaction_valid && a.duration == b.duration && a.seqs == b.seqs &&
         a.subkey == b.subkey && same_value;
}

RPCResult<RPCOperationStatusA> RPCOperationStatusA::create(std::optional<NodeStatus> node_status,
                                                           std::optional<SenderInfo> sender_info) {
  return RPCOperationStatusA(Fields{node_status, std::move(sender_info)});
}

RPCResult<RPCOperationFindNodeA> RPCOperationFindNodeA::create(PeerList peers) {
  if (peers.size() > MAX_FIND_NODE_A_PEERS_LEN)
    return err(RPCError::internal("encoded find node peers length too long"));
  return RPCOperationFindNodeA(Fields{std::move(peers)});
}

RPCResult<RPCOperationAppCallA> RPCOperationAppCallA::create(std::vector<uint8_t> message) {
  if (message.size() > MAX_APP_CALL_A_MESSAGE_LEN) return err(RPCError::ignore("AppCallA message too long to set"));
  return RPCOperationAppCallA(Fields{std::move(message)});
}

RPCResult<RPCOperationGetValueA> RPCOperationGetValueA::create(bool accepted, std::optional<SignedValueData> value,
                                                               PeerList peers,
                                                               std::optional<SignedValueDescriptor> descriptor) {
  if (peers.size() > MAX_GET_VALUE_A_PEERS_LEN)
    return err(RPCError::protocol("encoded GetValueA peers length too long"));
  return RPCOperationGetValueA(Fields{accepted, std::move(value), std::move(peers), std::move(descriptor)});
}

RPCResult<RPCOperationSetValueA> RPCOperationSetValueA::create(bool accepted, bool need_descriptor,
                                                               std::optional<SignedValueData> value, PeerList peers) {
  if (peers.size() > MAX_SET_VALUE_A_PEERS_LEN)
    return err(RPCError::internal("encoded SetValueA peers length too long"));
  return RPCOperationSetValueA(Fields{accepted, need_descriptor, std::move(value), std::move(peers)});
}

RPCResult<RPCOperationWatchValueA> RPCOperationWatchValueA::create(bool accepted, uint64_t duration, PeerList peers,
                                                                   uint64_t watch_id) {
  if (peers.size() > MAX_WATCH_VALUE_A_PEERS_LEN) return err(RPCError::internal("WatchValueA peers length too long"));
  return RPCOperationWatchValueA(Fields{accepted, duration, std::move(peers), watch_id});
}

RPCResult<RPCOperationInspectValueA> RPCOperationInspectValueA::create(
    bool accepted, SeqList seqs, PeerList peers, std::optional<SignedValueDescriptor> descriptor) {
  if (seqs.size() > MAX_INSPECT_VALUE_A_SEQS_LEN)
    return err(RPCError::protocol("encoded InspectValueA seqs length too long"));
  if (peers.size() > MAX_INSPECT_VALUE_A_PEERS_LEN)
    return err(RPCError::protocol("encoded InspectValueA peers length too long"));
  return RPCOperationInspectValueA(Fields{accepted, std::move(seqs), std::move(peers), std::move(descriptor)});
}

RPCResult<RPCOperationTransactBeginA> RPCOperationTransactBeginA::create(
    bool accepted, bool need_descriptor, std::optional<SignedValueDescriptor> descriptor,
    std::optional<uint64_t> transaction_id, uint64_t duration, SeqList seqs, PeerList peers) {
  if (accepted && need_descriptor && descriptor) return err(RPCError::internal("need_descriptor but already provided"));
  if (!accepted && (transaction_id || duration != 0 || need_descriptor || descriptor || !seqs.empty()))
    return err(RPCError::internal("not accepted but fields provided"));
  if (transaction_id == uint64_t{0}) return err(RPCError::internal("invalid transaction id"));
  if (seqs.size() > MAX_TRANSACT_BEGIN_A_SEQS_LEN)
    return err(RPCError::internal("encoded TransactBeginA seqs length too long"));
  if (peers.size() > MAX_TRANSACT_BEGIN_A_PEERS_LEN)
    return err(RPCError::internal("encoded TransactBeginA peers length too long"));
  return RPCOperationTransactBeginA(Fields{accepted, need_descriptor, std::move(descriptor), transaction_id, duration,
                                           std::move(seqs), std::move(peers)});
}

RPCResult<RPCOperationTransactCommandA> RPCOperationTransactCommandA::create(bool transaction_valid, uint64_t duration,
                                                                             std::optional<SeqList> seqs,
                                                                             std::optional<uint32_t> subkey,
                                                                             SharedSignedValueData value) {
  if (transaction_valid) {
    if (seqs && seqs->size() > MAX_TRANSACT_COMMAND_A_SEQS_LEN)
      return err(RPCError::protocol("encoded TransactCommandA seqs length too long"));
  } else if (duration != 0 || value || subkey || seqs) {
    return err(RPCError::internal("not valid but fields provided"));
  }
  return RPCOperationTransactCommandA(Fields{transaction_valid, duration, std::move(seqs), subkey, std::move(value)});
}

}  // namespace lumerk
