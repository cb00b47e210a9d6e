// Fixed records, values and keys for the record-store row tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/routing_table/routing_domains/tests/component_slot.h"
#include "lumerk_core/storage_manager/record_store/record.h"
#include "lumerk_core/table_store/table_store.h"

namespace lumerk::record_test {

template <class T>
T typed(uint8_t fill, std::size_t size) {
  return T(kCryptoKindLMK0, typename T::bare_type(std::vector<uint8_t>(size, fill)));
}

inline PublicKey writer_key() { return typed<PublicKey>(0x11, 32); }
inline Signature signature(uint8_t fill = 0x22) { return typed<Signature>(fill, 64); }

// A value of `size` data bytes.
inline RecordData value(std::optional<ValueSeqNum> seq, std::size_t size, uint8_t fill = 0xab) {
  auto blob = EncryptedValueData::create(seq, std::vector<uint8_t>(size, fill), writer_key(), std::nullopt);
  return RecordData(SignedValueData{std::move(*blob), signature()});
}

inline SignedValueDescriptor descriptor() {
  return SignedValueDescriptor{typed<PublicKey>(0x01, 32), {0x44, 0x46, 0x4c, 0x54, 0x03, 0x00}, signature(0x02)};
}

inline NodeId node(uint8_t fill) { return typed<NodeId>(fill, 32); }

inline KeyPair signer() {
  return make_key_pair(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 0x31)),
                       BareSecretKey(std::vector<uint8_t>(32, 0x32)));
}

// Subkeys 0 and 2 of 3 stored, subkey 1 without a value.
template <class Detail>
Record<Detail> record(Detail detail) {
  return Record<Detail>{std::make_shared<const SignedValueDescriptor>(descriptor()),
                        3,
                        [] {
                          ValueSubkeyRangeSet s;
                          s.insert(0, 0);
                          s.insert(2, 2);
                          return s;
                        }(),
                        {0, kNoValueSeqNum, 7},
                        {5, 0, 9},
                        1700000000000000,
                        0,
                        std::move(detail)};
}

inline LocalRecordDetail local_detail() {
  LocalRecordDetail d(SafetySelection::unsafe(Sequencing::PreferOrdered));
  ValueSubkeyRangeSet first;
  first.insert(0, 2);
  d.nodes.emplace(node(0x52), PerNodeRecordDetail{30, 40, ValueSubkeyRangeSet::single(1)});
  d.nodes.emplace(node(0x51), PerNodeRecordDetail{10, 20, first});
  d.transaction_membership =
      TransactionMembership{{typed<OpaqueRecordKey>(0x61, 32), typed<OpaqueRecordKey>(0x62, 32)}, signer()};
  return d;
}

inline LocalRecord local_record() { return record(local_detail()); }
inline RemoteRecord remote_record() { return record(RemoteRecordDetail{}); }

// Serves `tables` (owned elsewhere, outliving the registry) as the core's
// table store in `registry`, where a record store opens its table.
inline void serve_table_store(LumerkComponentRegistry& registry, TableStore& tables) {
  std::shared_ptr<TableStore> slot(std::shared_ptr<TableStore>{}, &tables);
  registry.register_component([slot](const LumerkComponentRegistry& r) {
    return std::make_shared<lumerk::testing::ComponentSlot<TableStore>>(r, slot, "TableStore");
  });
}

}  // namespace lumerk::record_test
