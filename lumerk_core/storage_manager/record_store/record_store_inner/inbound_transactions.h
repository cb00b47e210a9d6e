// The inbound transactions of a record store: the transactions other nodes
// hold on its records. Empty for now; a new table holds none.
//
// Lock order: a plain value with no lock; held in the record store's inner
// state and only read or changed under its inner mutex.
#pragma once

namespace lumerk {

struct InboundTransactions {};

}  // namespace lumerk
