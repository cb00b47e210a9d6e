# The storage manager as the core makes it: its tick tasks with the
# routines that sit above the storage manager's own library (the offline
# subkey write pass, the check of outbound watches and the rehydration of
# records).
lumerk_library(lumerk_storage_manager_task_table
  DIRS storage_manager/tasks/task_table
  DEPS lumerk_offline_subkey_writes lumerk_watch_check lumerk_rehydrate lumerk_storage_manager lumerk_component lumerk_config lumerk_tools)
