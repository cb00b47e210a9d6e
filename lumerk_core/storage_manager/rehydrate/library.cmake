# Record rehydration: the direct route of one record (local and network
# inspection, the choice of subkeys, their queuing as offline writes) and
# the routine of the rehydrate records task. Above the InspectValue fanout,
# and so above the storage manager.
lumerk_library(lumerk_rehydrate
  DIRS storage_manager/rehydrate storage_manager/tasks/rehydrate_records
  DEPS lumerk_rpc_inspect_value lumerk_storage_manager lumerk_record_store lumerk_record_lock_table
    lumerk_rpc_processor lumerk_component lumerk_core lumerk_crypto lumerk_tools
  TEST_DEPS lumerk_offline_subkey_writes lumerk_open_record lumerk_set_value lumerk_dht_handlers lumerk_net_sim
    lumerk_core_context lumerk_network_manager credential_store)
