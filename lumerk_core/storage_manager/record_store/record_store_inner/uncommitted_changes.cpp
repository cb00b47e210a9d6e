#include "lumerk_core/storage_manager/record_store/record_store_inner/uncommitted_changes.h"

namespace lumerk {

namespace {

std::string optional_data_text(const std::optional<SharedRecordData>& data) {
  return data ? "Some(" + (*data)->debug_text() + ")" : std::string("None");
}

}  // namespace

std::string UncommittedSubkeyChange::debug_text() const {
  if (const auto* c = std::get_if<Create>(&change)) return "Create { new_data: " + c->new_data->debug_text() + " }";
  if (const auto* u = std::get_if<Update>(&change))
    return "Update { new_data: " + u->new_data->debug_text() +
           ", opt_old_data: " + optional_data_text(u->opt_old_data) + " }";
  const auto& d = std::get<Delete>(change);
  return "Delete { opt_old_data: " + optional_data_text(d.opt_old_data) + ", is_lru: " + (d.is_lru ? "true" : "false") +
         " }";
}

std::string uncommitted_subkey_changes_debug_text(const UncommittedSubkeyChanges& changes) {
  if (changes.empty()) return "{}";
  std::string out = "{\n";
  for (const auto& [key, change] : changes) out += "    " + key.to_string() + ": " + change.debug_text() + ",\n";
  return out + "}";
}

}  // namespace lumerk
