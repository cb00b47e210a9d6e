// routing_table/buckets/: the table's buckets and their entries: each entry's
// peer infos, state, answer statistics and JSON form, the capability counts
// and the statistics' JSON forms.
//
// One bucket of the table: the entries whose id of the bucket's crypto kind
// lies at one distance class from the own id, keyed by bare node id. The
// bucket holds its entries strongly. Every operation runs under the
// table's inner lock (for writing when it changes the bucket).
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "lumerk_core/routing_table/buckets/bucket_entry.h"

namespace lumerk {

// Node ids have 256 bits: one bucket per bit, per crypto kind.
inline constexpr std::size_t kBucketCount = 256;

// A crypto kind (byte order) and a bucket number, 0 (farthest) to 255.
struct BucketIndex {
  CryptoKind kind;
  std::size_t index = 0;
  friend auto operator<=>(const BucketIndex&, const BucketIndex&) = default;
};

// The saved form of a bucket: each slot is a bare id and the index of its
// entry in the saved entry list.
struct SerializedBucketEntryData {
  BareNodeId key;
  uint32_t value = 0;
  friend bool operator==(const SerializedBucketEntryData&, const SerializedBucketEntryData&) = default;
};
struct SerializedBucketData {
  std::vector<SerializedBucketEntryData> entries;
  friend bool operator==(const SerializedBucketData&, const SerializedBucketData&) = default;
};

// The distinct entries of one save, in the order first met, and the index of
// each by identity; shared by all buckets of the save.
struct SavedEntryList {
  std::vector<SharedBucketEntry> entries;
  std::unordered_map<const BucketEntry*, uint32_t> index;
};

class Bucket {
 public:
  Bucket(SharedBucketEntryContext context, CryptoKind kind) : context_(std::move(context)), kind_(kind) {}

  // How many entries a bucket keeps after a kick: 256 at bucket 0, half as
  // many at each deeper bucket down to 1 from bucket 8 on.
  static std::size_t depth(std::size_t bucket_index) { return bucket_index < 8 ? std::size_t{256} >> bucket_index : 1; }

  CryptoKind kind() const { return kind_; }
  const std::map<BareNodeId, SharedBucketEntry>& entries() const { return entries_; }

  // A new entry for (kind, id), added now; it replaces an entry with the id.
  SharedBucketEntry add_new_entry(BareNodeId id);
  void add_existing_entry(BareNodeId id, SharedBucketEntry entry);
  void remove_entry(const BareNodeId& id);

  // Fills the bucket from its saved form; `loaded` holds the saved entries
  // by index (null: the entry did not load). Slots naming a missing entry,
  // or an entry without this id, are skipped and logged.
  void load_entries(const SerializedBucketData& data, const std::vector<SharedBucketEntry>& loaded);
  // The saved form; entries not yet in `saved` are appended to it.
  SerializedBucketData save_entries(SavedEntryList& saved) const;

  // Above `depth`, removes the surplus of entries that no node reference
  // holds and that are not exempt: the worst state first, the newest first
  // within a state. The removed ids, or none.
  std::optional<std::set<BareNodeId>> kick(std::size_t depth, const std::set<BareNodeId>& exempt);

 private:
  SharedBucketEntryContext context_;
  CryptoKind kind_;
  std::map<BareNodeId, SharedBucketEntry> entries_;
};

}  // namespace lumerk
