// The entries of a record index's uncommitted change log: what a record or
// a subkey is now and, when it existed before, what it was before the first
// change logged for it since the log was last handed over to a commit.
//
// Record entries own their Record copies; subkey entries share the
// immutable RecordData with the subkey cache and a running commit. The maps
// are ordered by their keys' order (record_table_keys.h), the order commit
// and rollback walk them in.
//
// Lock order: plain values with no lock; read and changed only under their
// record store's inner mutex (a handed-over map is only read).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "lumerk_core/storage_manager/record_store/record.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_table_keys.h"

namespace lumerk {

using SharedRecordData = std::shared_ptr<const RecordData>;

template <class Detail>
struct UncommittedRecordChange {
  // The record did not exist before the first logged change.
  struct Create {
    Record<Detail> new_record;
    uint64_t new_record_size = 0;
  };
  // The record existed before; old_* is its state before the first change.
  struct Update {
    Record<Detail> new_record;
    uint64_t new_record_size = 0;
    Record<Detail> old_record;
    uint64_t old_record_size = 0;
  };
  // The record existed before and is gone now.
  struct Delete {
    Record<Detail> old_record;
    uint64_t old_record_size = 0;
    bool is_lru = false;
  };

  std::variant<Create, Update, Delete> change;

  // "Create { new_record: Record { ... }, new_record_size: 5 }" and the
  // like; records print through their own debug text, which masks secrets.
  std::string debug_text() const {
    const auto size = [](uint64_t s) { return std::to_string(s); };
    if (const auto* c = std::get_if<Create>(&change))
      return "Create { new_record: " + c->new_record.debug_text() + ", new_record_size: " + size(c->new_record_size) +
             " }";
    if (const auto* u = std::get_if<Update>(&change))
      return "Update { new_record: " + u->new_record.debug_text() + ", new_record_size: " + size(u->new_record_size) +
             ", old_record: " + u->old_record.debug_text() + ", old_record_size: " + size(u->old_record_size) + " }";
    const auto& d = std::get<Delete>(change);
    return "Delete { old_record: " + d.old_record.debug_text() + ", old_record_size: " + size(d.old_record_size) +
           ", is_lru: " + (d.is_lru ? "true" : "false") + " }";
  }
};

struct UncommittedSubkeyChange {
  // The subkey was not stored before.
  struct Create {
    SharedRecordData new_data;
  };
  // The subkey was stored before; opt_old_data is what it held before the
  // first change, empty when that was not in memory.
  struct Update {
    SharedRecordData new_data;
    std::optional<SharedRecordData> opt_old_data;
  };
  // The subkey was stored before and is gone now.
  struct Delete {
    std::optional<SharedRecordData> opt_old_data;
    bool is_lru = false;
  };

  std::variant<Create, Update, Delete> change;

  std::string debug_text() const;
};

template <class Detail>
using UncommittedRecordChanges = std::map<RecordTableKey, UncommittedRecordChange<Detail>>;
using UncommittedSubkeyChanges = std::map<SubkeyTableKey, UncommittedSubkeyChange>;

// The multi-line forms of the maps: "{}" when empty, otherwise "{", one
// "    key: entry," line per entry in key order, and "}".
template <class Detail>
std::string uncommitted_record_changes_debug_text(const UncommittedRecordChanges<Detail>& changes) {
  if (changes.empty()) return "{}";
  std::string out = "{\n";
  for (const auto& [key, change] : changes) out += "    " + key.to_string() + ": " + change.debug_text() + ",\n";
  return out + "}";
}
std::string uncommitted_subkey_changes_debug_text(const UncommittedSubkeyChanges& changes);

}  // namespace lumerk
