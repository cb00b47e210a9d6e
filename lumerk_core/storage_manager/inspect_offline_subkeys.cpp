#include "lumerk_core/storage_manager/inspect_offline_subkeys.h"

namespace lumerk {

namespace {

bool is_transaction_purpose(StorageManagerLockPurpose purpose) {
  return purpose >= StorageManagerLockPurpose::TransactBegin;
}

std::string subkey_lock_line(StorageManagerSubkeyLockPurpose purpose, const OpaqueRecordKey& key, uint32_t subkey) {
  std::string line = "subkey lock purpose ";
  line.append(to_string(purpose)).append(" on ").append(key.to_string()).append("/").append(std::to_string(subkey));
  line.append(" without an in-flight transaction");
  return line;
}

}  // namespace

ValueSubkeyRangeSet inspect_offline_subkeys(const OpaqueRecordKey& key, const StorageManagerLockPurposeState& purposes,
                                            bool transaction_in_flight, const OfflineSubkeyWrite* queued,
                                            const ValueSubkeyRangeSet& requested,
                                            const std::function<void(std::string)>& debug_log) {
  ValueSubkeyRangeSet locked;
  const std::optional<StorageManagerLockPurpose>& whole = purposes.whole_record_lock_purpose;
  if (transaction_in_flight || (whole && is_transaction_purpose(*whole))) {
    if (!transaction_in_flight) {
      std::string line = "whole-record lock purpose ";
      line.append(to_string(*whole)).append(" on ").append(key.to_string());
      line.append(" without an in-flight transaction");
      debug_log(std::move(line));
    }
    locked = ValueSubkeyRangeSet::full();
  } else if (!whole) {
    for (const auto& [subkey, purpose] : purposes.subkey_lock_purpose) {
      switch (purpose) {
        case StorageManagerSubkeyLockPurpose::Get: break;
        case StorageManagerSubkeyLockPurpose::Set: locked.insert(subkey, subkey); break;
        case StorageManagerSubkeyLockPurpose::TransactSet:
          debug_log(subkey_lock_line(purpose, key, subkey));
          locked.insert(subkey, subkey);
          break;
        case StorageManagerSubkeyLockPurpose::TransactGet: debug_log(subkey_lock_line(purpose, key, subkey)); break;
      }
    }
  }
  ValueSubkeyRangeSet offline = std::move(locked);
  if (queued) offline = offline.union_with(queued->subkeys).union_with(queued->subkeys_in_flight);
  return offline.intersection(requested);
}

std::optional<ValueSeqNum> advance_seeded_seq(std::optional<ValueSeqNum> seq) {
  if (!seq || *seq == kNoValueSeqNum) return ValueSeqNum{0};
  if (*seq == kMaxValueSeqNum) return seq;
  return *seq + 1;
}

}  // namespace lumerk
