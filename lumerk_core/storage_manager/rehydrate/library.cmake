# Record rehydration: the direct route of one record (local and network
# inspection, the choice of subkeys, their queuing as offline writes), the
# transactional route of a transaction set's member (its background
# transaction, the member plans, the pushes and the commit) and the
# routine of the rehydrate records task. Above the InspectValue fanout,
# the background transaction and the transaction stages.
lumerk_library(lumerk_rehydrate
  TEST_GROUP lumerk_dht_operations_tests
  DIRS storage_manager/rehydrate storage_manager/rehydrate/rehydrate_records
  DEPS lumerk_rpc_inspect_value lumerk_transaction_background lumerk_transaction_commit lumerk_storage_manager lumerk_record_store lumerk_record_lock_table
    lumerk_rpc_processor lumerk_component lumerk_config lumerk_crypto lumerk_tools
  TEST_DEPS lumerk_transaction_begin lumerk_offline_subkey_writes lumerk_open_record lumerk_set_value lumerk_dht_handlers lumerk_net_sim
    lumerk_api lumerk_network_manager credential_store)
