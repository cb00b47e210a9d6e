#include "lumerk_core/rpc_coders/operations/question_records.h"

namespace lumerk {

RPCResult<RPCOperationStatusQ> RPCOperationStatusQ::create(std::optional<NodeStatus> node_status) {
  return RPCOperationStatusQ(Fields{node_status});
}

RPCResult<RPCOperationFindNodeQ> RPCOperationFindNodeQ::create(HashCoordinate hash_coordinate,
                                                               std::vector<Capability> capabilities) {
  if (capabilities.size() > MAX_CAPABILITIES) return err(RPCError::internal("capabilities length too long"));
  return RPCOperationFindNodeQ(Fields{std::move(hash_coordinate), std::move(capabilities)});
}

RPCResult<RPCOperationAppCallQ> RPCOperationAppCallQ::create(std::vector<uint8_t> message) {
  if (message.size() > MAX_APP_CALL_Q_MESSAGE_LEN) return err(RPCError::internal("AppCallQ message too long to set"));
  return RPCOperationAppCallQ(Fields{std::move(message)});
}

RPCResult<RPCOperationGetValueQ> RPCOperationGetValueQ::create(OpaqueRecordKey key, uint32_t subkey,
                                                               bool want_descriptor) {
  return RPCOperationGetValueQ(Fields{std::move(key), subkey, want_descriptor});
}

RPCResult<RPCOperationSetValueQ> RPCOperationSetValueQ::create(OpaqueRecordKey key, uint32_t subkey,
                                                               SignedValueData value,
                                                               std::optional<SignedValueDescriptor> descriptor) {
  return RPCOperationSetValueQ(Fields{std::move(key), subkey, std::move(value), std::move(descriptor)});
}

RPCResult<RPCOperationWatchValueQ> RPCOperationWatchValueQ::create(OpaqueRecordKey key, ValueSubkeyRangeSet subkeys,
                                                                   uint64_t duration, uint32_t count,
                                                                   std::optional<uint64_t> watch_id) {
  if (watch_id == uint64_t{0}) watch_id.reset();
  if (subkeys.ranges().size() > MAX_WATCH_VALUE_Q_SUBKEY_RANGES_LEN)
    return err(RPCError::internal("WatchValueQ subkeys length too long"));
  if (count == 0 && !watch_id) return err(RPCError::internal("can't cancel zero watch id"));
  return RPCOperationWatchValueQ(Fields{std::move(key), std::move(subkeys), duration, count, watch_id});
}

RPCResult<RPCOperationInspectValueQ> RPCOperationInspectValueQ::create(OpaqueRecordKey key, ValueSubkeyRangeSet subkeys,
                                                                       bool want_descriptor) {
  return RPCOperationInspectValueQ(Fields{std::move(key), std::move(subkeys), want_descriptor});
}

RPCResult<RPCOperationTransactBeginQ> RPCOperationTransactBeginQ::create(
    OpaqueRecordKey key, std::optional<SignedValueDescriptor> descriptor, bool want_descriptor) {
  if (descriptor && want_descriptor) return err(RPCError::protocol("want_descriptor but already provided"));
  return RPCOperationTransactBeginQ(Fields{std::move(key), std::move(descriptor), want_descriptor});
}

bool operator==(const TransactCommandQFields& a, const TransactCommandQFields& b) {
  const bool same_value = a.value == b.value || (a.value && b.value && *a.value == *b.value);
  return a.key == b.key && a.transaction_id == b.transaction_id && a.command == b.command && a.seqs == b.seqs &&
         a.subkey == b.subkey && same_value;
}

RPCResult<RPCOperationTransactCommandQ> RPCOperationTransactCommandQ::create(
    OpaqueRecordKey key, uint64_t transaction_id, TransactCommand command,
    std::optional<std::vector<std::optional<ValueSeqNum>>> seqs, std::optional<uint32_t> subkey,
    SharedSignedValueData value) {
  if (transaction_id == 0) return err(RPCError::protocol("invalid transaction id"));
  if (seqs && seqs->size() > MAX_TRANSACT_COMMAND_Q_SEQS_LEN)
    return err(RPCError::protocol("encoded TransactCommandQ seqs length too long"));
  return RPCOperationTransactCommandQ(
      Fields{std::move(key), transaction_id, command, std::move(seqs), subkey, std::move(value)});
}

RPCResult<void> RPCOperationTransactCommandQ::validate() const {
  const Fields& f = fields_;
  if (f.seqs) return err(RPCError::protocol("seqs must not be specified for this command"));
  switch (f.command) {
    case TransactCommand::End:
    case TransactCommand::Commit:
    case TransactCommand::Rollback:
      if (f.subkey) return err(RPCError::protocol("subkey must not be specified for this command"));
      if (f.value) return err(RPCError::protocol("value must not be specified for this command"));
      return {};
    case TransactCommand::Get:
      if (f.value) return err(RPCError::protocol("value must not be specified for this command"));
      return {};
    case TransactCommand::Set:
      if (!f.subkey) return err(RPCError::protocol("subkey was not specified for get/set"));
      if (!f.value) return err(RPCError::protocol("value must be specified for this command"));
      return {};
  }
  // A command outside the enumeration never decodes; a local one is a fault.
  return err(RPCError::internal("unknown transact command"));
}

}  // namespace lumerk
