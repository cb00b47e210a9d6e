// The inbound transactions of a record store: the transactions other nodes
// hold on its records. For now only the ids in use; a new table holds none.
//
// Lock order: a plain value with no lock; held in the record store's inner
// state and only read or changed under its inner mutex.
#pragma once

#include "lumerk_core/storage_manager/record_store/record_store_inner/inbound_id_allocators.h"

namespace lumerk {

struct InboundTransactions {
  InboundTransactionIdAllocator transaction_id_allocator;
};

}  // namespace lumerk
