# The offline subkey write task: the pass over the storage manager's
# offline write queue, the write of one queued subkey over the SetValue
# fanout, the judgement of a set's fanout outcome and the fold of a work
# item's result back into the queue. Above the SetValue fanout, and so
# above the storage manager.
lumerk_library(lumerk_offline_subkey_writes
  TEST_GROUP lumerk_dht_operations_tests
  DIRS storage_manager/tasks/offline_subkey_writes
  DEPS lumerk_set_value lumerk_storage_manager lumerk_record_store lumerk_rpc_processor lumerk_record_lock_table
    lumerk_component lumerk_config lumerk_crypto lumerk_tools
  TEST_DEPS lumerk_dht_handlers lumerk_net_sim lumerk_api lumerk_network_manager credential_store)
