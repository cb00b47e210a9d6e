// The release check of a routing-table entry: every node reference counts
// itself on its entry, so an entry that goes while the count is not zero
// was released by a reference that never counted out. It is logged (at
// error level, facility "rtab") with the entry's data; the entry goes
// regardless.
#include <string>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/routing_table/buckets/bucket_entry.h"
#include "lumerk_core/routing_table/buckets/bucket_entry_json.h"

namespace lumerk {

void bucket_entry_drop_check(const BucketEntry& entry) {
  if (entry.ref_count() == 0) return;
  entry.with([](const BucketEntryInner& inner) {
    core_log(log::Level::Error, "rtab", inner.log_key(), [&] {
      const ByteBuffer data = bucket_entry_inner_to_json(inner);
      return "bucket entry dropped with non-zero refcount: " + std::string(data.begin(), data.end());
    });
  });
}

BucketEntry::~BucketEntry() { bucket_entry_drop_check(*this); }

}  // namespace lumerk
