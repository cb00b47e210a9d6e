#include "lumerk_core/storage_manager/record_store/record_store_inner/load_action.h"

#include "lumerk_tools/log.h"

namespace lumerk {

LoadAction::~LoadAction() {
  if (finished) return;
  // Only the message: the action does not know its store's registry.
  if (!log::enabled(log::Level::Error)) return;
  log::emit(
      log::Record{log::Level::Error, "stor", "LoadAction dropped without being finished: " + key.to_string(), {}});
}

}  // namespace lumerk
