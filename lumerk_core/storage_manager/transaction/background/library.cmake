# Background transactions: the storage manager's own short transactions
# over a transaction set's members (gate, lock probe, member checks and
# temporary opens, a background begin, the caller's action, the teardown
# rollback). Above the begin and the rollback.
lumerk_library(lumerk_transaction_background
  TEST_GROUP lumerk_dht_operations_tests
  DIRS storage_manager/transaction/background
  DEPS lumerk_transaction_begin lumerk_transaction_rollback lumerk_storage_manager lumerk_record_store
    lumerk_component lumerk_config lumerk_crypto lumerk_tools
  TEST_DEPS lumerk_set_value lumerk_dht_handlers lumerk_net_sim lumerk_api lumerk_network_manager credential_store)
