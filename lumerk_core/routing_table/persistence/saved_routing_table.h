// routing_table/persistence/: the table's saved state: the documents in the
// table store, the snapshot written into them and the restore, and the node's
// own keys.
//
// The routing table's saved state: the three JSON documents it keeps in its
// table "routing_table" (column 0), how a snapshot of the table is written
// into them, and the restore that turns them back into buckets and entries.
//
//   "serialized_bucket_map"      {"LMK0":[[<bytes of bucket 0's
//                                 SerializedBucketData>],...256 buckets]}
//   "all_entry_bytes"            [[<bytes of entry 0's BucketEntryInner>],...]
//   "network_estimator_history"  the NetworkEstimator itself
// Bytes are arrays of JSON numbers 0 to 255 (never strings); a bucket slot
// names its entry by its position in "all_entry_bytes". The forms inside are
// those of bucket_entry_json.h and network_estimator_json.h.
//
// The restore touches no table: it takes the three documents as loaded and
// gives new buckets and entries, logging (facility "rtab", the context's log
// key) what it skips.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_core/crypto/guard.h"
#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/routing_table/buckets/bucket.h"
#include "lumerk_core/routing_table/network_estimator/network_estimator.h"

namespace lumerk {

inline constexpr std::string_view kRoutingTableTableName = "routing_table";
inline constexpr std::string_view kSerializedBucketMapKey = "serialized_bucket_map";
inline constexpr std::string_view kAllEntryBytesKey = "all_entry_bytes";
inline constexpr std::string_view kNetworkEstimatorHistoryKey = "network_estimator_history";

// The three documents; none where the key is not stored.
struct SavedRoutingTable {
  std::optional<ByteBuffer> serialized_bucket_map;
  std::optional<ByteBuffer> all_entry_bytes;
  std::optional<ByteBuffer> network_estimator_history;
  friend bool operator==(const SavedRoutingTable&, const SavedRoutingTable&) = default;
};

// The outer documents from the texts inside them.
ByteBuffer routing_table_buckets_to_json(const std::map<CryptoKind, std::vector<ByteBuffer>>& buckets);
ByteBuffer routing_table_entries_to_json(const std::vector<ByteBuffer>& entries);
// And back: each bucket's or entry's bytes, not yet read. A repeated kind
// replaces the earlier one; a kind must be four bytes. The failure is the
// reader's text with its line and column.
Result<std::map<CryptoKind, std::vector<ByteBuffer>>, std::string> routing_table_buckets_from_json(
    std::span<const uint8_t> bytes);
Result<std::vector<ByteBuffer>, std::string> routing_table_entries_from_json(std::span<const uint8_t> bytes);

// A snapshot of the buckets, taken under the table's inner lock: each
// bucket's saved form per kind, in bucket order, and the distinct entries
// they name, in the order first met.
struct RoutingTableSnapshot {
  std::map<CryptoKind, std::vector<SerializedBucketData>> buckets;
  SavedEntryList entries;
};
RoutingTableSnapshot snapshot_buckets(const std::map<CryptoKind, std::vector<Bucket>>& buckets);

// The three documents of a snapshot; each entry is written under its own
// read lock, so no table lock is needed here.
SavedRoutingTable write_saved_routing_table(const RoutingTableSnapshot& snapshot, const NetworkEstimator& estimator);

struct RestoredRoutingTable {
  // kBucketCount buckets per kind; empty when nothing was restored.
  std::map<CryptoKind, std::vector<Bucket>> buckets;
  // The entries some bucket holds, each once, in saved order.
  std::vector<SharedBucketEntry> entries;
  // The saved estimator; none when it is not stored or does not read (the
  // table then keeps its own).
  std::optional<NetworkEstimator> estimator;
};

// An entry that does not read is skipped ("skipping bucket entry on load: "),
// as are the slots naming it; a map with another kind than those the system
// supports, or with other than kBucketCount buckets, restores nothing (both
// logged, no error), nor does a missing bucket map or entry list. An
// unreadable bucket map or entry list is an Internal error with the
// reader's text; an unreadable bucket fails with its ParseError.
APIResult<RestoredRoutingTable> restore_routing_table(const SavedRoutingTable& saved,
                                                      const SharedBucketEntryContext& context);

}  // namespace lumerk
