// The storage manager's tick-task routines that live above its own
// library: the offline subkey write pass, which runs the SetValue fanout,
// the check of outbound watches, which starts the watch operations and
// change inspections, and the rehydration of records, which runs the
// InspectValue fanout.
#pragma once

#include "lumerk_core/storage_manager/storage_manager.h"

namespace lumerk {

// The routines the core's storage manager is made with.
StorageManagerTaskRoutines storage_manager_task_routines();

}  // namespace lumerk
