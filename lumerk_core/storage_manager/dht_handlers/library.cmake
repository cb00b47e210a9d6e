# The handlers of received DHT questions, answered from the storage
# manager's record stores. They sit above the RPC processor (the record
# stores already link it), which reaches them through the handlers the
# core attaches to its own.
lumerk_library(lumerk_dht_handlers
  TEST_GROUP lumerk_dht_operations_tests
  DIRS storage_manager/dht_handlers
  DEPS lumerk_storage_manager lumerk_watch_value lumerk_record_store lumerk_rpc_processor lumerk_routing_table lumerk_rpc_coders
    lumerk_component lumerk_config lumerk_crypto lumerk_tools
  TEST_DEPS lumerk_rpc_get_value lumerk_net_sim lumerk_api lumerk_network_manager credential_store)

# Transactions on the five closest holders of each record among twelve
# cores, about five minutes: run under the soak label. The default suite
# runs the same tests on one holder each.
if(LUMERK_BUILD_TESTS AND TARGET lumerk_dht_handlers_tests)
  add_test(NAME transact_scenario_soak
    COMMAND lumerk_dht_handlers_tests --gtest_filter=TransactScenario.*)
  set_tests_properties(transact_scenario_soak PROPERTIES LABELS soak TIMEOUT 1800
    ENVIRONMENT "LUMERK_TRANSACT_HOLDERS=5;LUMERK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endif()
