# Beginning an outbound transaction over opened records:
# StorageManager::begin_transaction with its checks, its locks and the
# pre-emption of background transactions, the local snapshots, the
# registration and one timed TransactBegin fanout per record. Above the
# TransactBegin fanout and the rollback (a failed begin is rolled back in
# the background, a pre-empted transaction rolled back and dropped).
lumerk_library(lumerk_transaction_begin
  TEST_GROUP lumerk_dht_operations_tests
  DIRS storage_manager/transaction/begin
  DEPS lumerk_transaction_node_begin lumerk_transaction_rollback lumerk_transaction_command lumerk_storage_manager
    lumerk_record_store lumerk_dht_schema lumerk_component lumerk_config lumerk_crypto lumerk_tools
  TEST_DEPS lumerk_dht_handlers lumerk_net_sim lumerk_api lumerk_network_manager credential_store)
