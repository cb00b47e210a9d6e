// The outbound transaction manager as far as the storage manager drives it
// today: it holds no transactions, and its start-up (run by the storage
// manager's start-up once both record stores are in place) and the stop of
// its keepalive processor (run by the shut-down) do nothing.
//
// A plain value, guarded by the storage manager's inner mutex.
#pragma once

#include <string>

namespace lumerk {

class OutboundTransactionManager {
 public:
  void startup() {}
  void stop_keepalive_processor() {}

  std::string debug_text() const { return "OutboundTransactionManager { transactions: {} }"; }
};

}  // namespace lumerk
