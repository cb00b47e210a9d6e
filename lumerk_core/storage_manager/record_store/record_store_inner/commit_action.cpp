#include "lumerk_core/storage_manager/record_store/record_store_inner/commit_action.h"

#include "lumerk_tools/log.h"

namespace lumerk {

template <class Detail>
CommitAction<Detail>::~CommitAction() {
  if (finished || moved_from()) return;
  // No log key: the action does not know its store's registry.
  if (!log::enabled(log::Level::Error)) return;
  log::emit(log::Record{log::Level::Error, "stor", "CommitAction dropped without being finished: " + debug_text(), {}});
}

template <class Detail>
std::string CommitAction<Detail>::debug_text() const {
  const auto flag = [](bool b) { return b ? "true" : "false"; };
  std::string out = "CommitAction {\n";
  out += "    xact: " + (xact ? "Some(" + xact->debug_text() + ")" : std::string("None")) + ",\n";
  out += "    uncommitted_record_changes: " +
         (uncommitted_record_changes ? uncommitted_record_changes_debug_text(*uncommitted_record_changes)
                                     : std::string("None")) +
         ",\n";
  out += "    uncommitted_subkey_changes: " +
         (uncommitted_subkey_changes ? uncommitted_subkey_changes_debug_text(*uncommitted_subkey_changes)
                                     : std::string("None")) +
         ",\n";
  if (awaiting_operation_changes) {
    out += "    awaiting_operation_changes: Some(" +
           uncommitted_record_changes_debug_text(awaiting_operation_changes->record_changes) + ", " +
           uncommitted_subkey_changes_debug_text(awaiting_operation_changes->subkey_changes) + "),\n";
  } else {
    out += "    awaiting_operation_changes: None,\n";
  }
  out += std::string("    finished: ") + flag(finished) + ",\n";
  out += std::string("    committed: ") + flag(committed) + ",\n";
  return out + "}";
}

template struct CommitAction<LocalRecordDetail>;
template struct CommitAction<RemoteRecordDetail>;

}  // namespace lumerk
