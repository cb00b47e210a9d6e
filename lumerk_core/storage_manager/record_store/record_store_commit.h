// Test support for the commit of a record store's commit action
// (CommitAction::commit, record_store_commit.cpp): a fault that the
// commits of this process meet, so that tests can fail a commit at a
// chosen row or at the table write and see what the store keeps.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace lumerk {

struct CommitFaultForTesting {
  // The position of the failing row among the action's rows (record rows
  // first, then subkey rows, counting from 0); the rows before it are
  // added to the transaction, the table is not written.
  std::optional<std::size_t> failing_row;
  // Fails the table write itself, after every row was added.
  bool failing_write = false;
  // Only the commits of the store of this name meet the fault; every
  // store's without one.
  std::optional<std::string> store_name;
};

// Set for every later commit of the process until it is cleared (nothing).
void set_commit_fault_for_testing(std::optional<CommitFaultForTesting> fault);

}  // namespace lumerk
