# The outbound transaction after its begin: the end and commit stages with
# their fanouts under the rollback guard, the flush into the local store,
# the commit sequence over them, the transactional get and set, and the
# inspection of a transaction's record. Above the rollback and the
# TransactCommand exchange; its tests drive transactions begun through the
# begin library.
lumerk_library(lumerk_transaction_commit
  TEST_GROUP lumerk_dht_operations_tests
  DIRS storage_manager/transaction/commit
  DEPS lumerk_transaction_rollback lumerk_transaction_command lumerk_storage_manager lumerk_record_store
    lumerk_component lumerk_config lumerk_crypto lumerk_tools
  TEST_DEPS lumerk_transaction_begin lumerk_transaction_node_begin lumerk_rpc_get_value lumerk_dht_handlers lumerk_net_sim lumerk_api
    lumerk_network_manager credential_store)
