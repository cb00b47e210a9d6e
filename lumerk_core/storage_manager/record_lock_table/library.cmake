# The record lock table: per-record and per-subkey asynchronous locks of DHT
# records with their purposes, for the storage manager's own table and one
# table per record store.
lumerk_library(lumerk_record_lock_table
  DIRS storage_manager/record_lock_table
  DEPS lumerk_component lumerk_config lumerk_crypto lumerk_tools)
