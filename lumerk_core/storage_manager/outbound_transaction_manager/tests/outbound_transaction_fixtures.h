// Makers the outbound transaction tests share: local node transaction ids,
// node ids, a DFLT descriptor and signed values of one writer. Signatures
// are filler; nothing here checks them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/lumerk_config/update.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transaction_manager.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/outbound_transaction_record_state.h"
#include "lumerk_core/storage_manager/record_store/record.h"
#include "lumerk_tools/runtime.h"

namespace lumerk::outbound_transaction_test {

using Bytes = std::vector<uint8_t>;

inline LocalNodeTransactionId lx(uint64_t n) { return LocalNodeTransactionId{n}; }
inline NodeId node_id(uint8_t n) { return NodeId(kCryptoKindLMK0, BareNodeId(Bytes(32, n))); }

// The LMK0 record whose key bytes are all `fill`, without encryption key,
// and its opaque key.
inline RecordKey record_key(uint8_t fill) {
  return RecordKey(kCryptoKindLMK0, BareRecordKey{BareOpaqueRecordKey(Bytes(32, fill)), std::nullopt});
}
inline OpaqueRecordKey opaque(uint8_t fill) {
  return OpaqueRecordKey(kCryptoKindLMK0, BareOpaqueRecordKey(Bytes(32, fill)));
}

// A registry of its own for a manager, its log lines under `program_name`.
inline LumerkComponentRegistry make_registry(std::string program_name) {
  LumerkConfig config;
  config.program_name = std::move(program_name);
  return LumerkComponentRegistry::create(
      LumerkStartupOptions{std::make_shared<const UpdateCallbackFn>([](LumerkUpdate) {}),
                           std::make_shared<const LumerkConfig>(std::move(config))});
}

// A descriptor whose schema is DFLT with `subkeys` subkeys.
inline std::shared_ptr<const SignedValueDescriptor> dflt_descriptor(uint8_t subkeys) {
  return std::make_shared<const SignedValueDescriptor>(
      SignedValueDescriptor{PublicKey(kCryptoKindLMK0, BarePublicKey(Bytes(32, 0x01))),
                            {0x44, 0x46, 0x4c, 0x54, subkeys, 0x00},
                            Signature(kCryptoKindLMK0, BareSignature(Bytes(64, 0x05)))});
}

inline const PublicKey kWriter(kCryptoKindLMK0, BarePublicKey(Bytes(32, 0x21)));
inline SharedSignedValue value_of(ValueSeqNum seq, const std::string& data = "v") {
  auto blob = EncryptedValueData::create(seq, Bytes(data.begin(), data.end()), kWriter, std::nullopt);
  return std::make_shared<const SignedValueData>(
      SignedValueData{*blob, Signature(kCryptoKindLMK0, BareSignature(Bytes(64, 0x01)))});
}

// The manager's start-up on `rt` (its keepalive processor's task needs a
// runtime), its keepalives answered by nobody.
inline void start_up_unanswered(OutboundTransactionManager& manager, Runtime& rt) {
  manager.set_keepalive_exchange_for_testing(
      [](OutboundTransactionKeepaliveJob) -> Awaitable<OutboundTransactionKeepaliveOutcome> {
        co_return OutboundTransactionKeepaliveReply{};
      });
  rt.block_on([](OutboundTransactionManager& m) -> Awaitable<void> {
    m.startup();
    co_return;
  }(manager));
}

}  // namespace lumerk::outbound_transaction_test
