// The storage side of a received ValueChanged statement while this node
// places no outbound watches: no statement can name one of its watches, so
// each is ignored.
#include "lumerk_core/storage_manager/storage_manager.h"

namespace lumerk {

Awaitable<APIResult<NetworkResult<void>>> StorageManager::handle_value_changed(
    OpaqueRecordKey /*record_key*/, ValueSubkeyRangeSet /*subkeys*/, uint32_t /*count*/, uint64_t /*watch_id*/,
    std::optional<SignedValueData> /*value*/, NodeId /*inbound_node_id*/) const {
  co_return NetworkResult<void>::ok();
}

}  // namespace lumerk
