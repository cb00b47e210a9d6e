// Threads that keep the node answering (the runtime's workers, and a job
// that stands in for one, such as the dispatch of a received app message)
// never wait for a loop that another thread runs: while that loop is busy
// the node would stop answering anyone. A scope marks the calling thread so
// for its life; code where such a wait begins asks, in its debug build, and
// raises a fault.
#pragma once

namespace lumerk {

class NoForeignWaitScope {
 public:
  NoForeignWaitScope();
  ~NoForeignWaitScope();
  NoForeignWaitScope(const NoForeignWaitScope&) = delete;
  NoForeignWaitScope& operator=(const NoForeignWaitScope&) = delete;
};

// True on a runtime worker thread and inside a NoForeignWaitScope.
bool foreign_waits_forbidden();

}  // namespace lumerk
