# The outbound watches' own check task and the change inspections it
# starts: the plain inspection over the InspectValue and GetValue fanouts,
# the transactional one inside a background transaction (over the
# transaction's get), and the task routine that hands the watch operations
# (lumerk_watch_operations) and the inspections to the storage manager's
# background processor. Above all of those.
lumerk_library(lumerk_watch_check
  TEST_GROUP lumerk_dht_operations_tests
  DIRS storage_manager/change_inspection storage_manager/change_inspection/check_outbound_watches
  DEPS lumerk_watch_operations lumerk_transaction_background lumerk_transaction_commit lumerk_get_value lumerk_rpc_inspect_value
    lumerk_storage_manager lumerk_record_lock_table lumerk_rpc_processor lumerk_component lumerk_config lumerk_crypto lumerk_tools
  TEST_DEPS lumerk_transaction_begin lumerk_open_record lumerk_set_value lumerk_dht_handlers lumerk_net_sim lumerk_api
    lumerk_network_manager credential_store)
