# The storage manager as the core makes it: its tick tasks with the
# routines that sit above the storage manager's own library (the offline
# subkey write pass).
lumerk_library(lumerk_storage_manager_task_table
  DIRS storage_manager/tasks/task_table
  DEPS lumerk_offline_subkey_writes lumerk_storage_manager lumerk_component lumerk_core lumerk_tools)
