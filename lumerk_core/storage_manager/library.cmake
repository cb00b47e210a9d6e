# The storage manager: the component with its start-up over the record
# stores and the metadata table, the record key checks and the local
# opening of records; the member ids of writers, the check of a subkey
# value against its record's schema, the validation of an incoming set and
# the DHT's checks of received answers, record value encryption, the
# admission of network value operations with its byte budgets, and the
# outbound transactions: their manager, states, node transactions and the
# tally of node answers (outbound_transaction_manager/); the outbound
# watches' records and decisions (outbound_watch_manager/);
# the local subkey reads and writes and the commit of local transactions
# (local_record_store_interface/); the routines of its tick tasks (tasks/).
# The stages of one outbound transaction are libraries of their own under
# transaction/, in the order they run: its begin over the opened records
# (begin/), the TransactBegin fanout that opens it on the nodes
# (node_begin/), the TransactCommand exchange of its gets and sets
# (command/), its end and commit (commit/), the rollback that undoes it
# (rollback/); the storage manager's own short transactions run over them
# (background/).
lumerk_library(lumerk_storage_manager
  DIRS storage_manager storage_manager/outbound_transaction_manager storage_manager/local_record_store_interface
    storage_manager/tasks storage_manager/outbound_watch_manager
  DEPS lumerk_storage_metadata lumerk_record_store lumerk_rpc_processor lumerk_record_lock_table lumerk_table_store
    lumerk_routing_table lumerk_component lumerk_network_manager lumerk_dht_schema lumerk_rpc_coders lumerk_crypto
    lumerk_config lumerk_tools
  TEST_DEPS lumerk_api credential_store)

# The record stores' flush soak: writers beside the flush routine and
# failing commits for a minute, then a restart; run under the soak label.
if(LUMERK_BUILD_TESTS AND TARGET lumerk_storage_manager_tests)
  add_test(NAME record_store_flush_soak
    COMMAND lumerk_storage_manager_tests --gtest_also_run_disabled_tests
            --gtest_filter=FlushRecordStoresTaskTest.DISABLED_*)
  set_tests_properties(record_store_flush_soak PROPERTIES LABELS soak TIMEOUT 600
    ENVIRONMENT "LUMERK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endif()
