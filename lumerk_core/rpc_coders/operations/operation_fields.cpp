#include "lumerk_core/rpc_coders/operations/operation_fields.h"

namespace lumerk {

RPCResult<ValueSubkeyRangeSet> decode_subkey_range_list(capnp::List<wire::SubkeyRange>::Reader list) {
  ValueSubkeyRangeSet set;
  for (const auto range : list) {
    const uint32_t start = range.getStart();
    const uint32_t end = range.getEnd();
    if (start > end) return err(RPCError::protocol("invalid subkey range"));
    if (!set.empty() && set.ranges().back().second >= start)
      return err(RPCError::protocol("subkey range out of order or not merged"));
    set.insert(start, end);
  }
  return set;
}

void fill_subkey_range_list(const ValueSubkeyRangeSet& set, capnp::List<wire::SubkeyRange>::Builder list) {
  const auto& ranges = set.ranges();
  for (unsigned i = 0; i < ranges.size(); ++i) {
    list[i].setStart(ranges[i].first);
    list[i].setEnd(ranges[i].second);
  }
}

}  // namespace lumerk
