# The API object the application holds: its start-up and its routing
# contexts, which reach the record operations of the storage manager (open,
# get and set) and the core's context that builds the components.
lumerk_library(lumerk_api
  DIRS lumerk_api
  DEPS lumerk_core_context lumerk_open_record lumerk_get_value lumerk_set_value lumerk_storage_manager
    lumerk_attachment_manager lumerk_find_nodes lumerk_network_manager lumerk_route_store_rpc lumerk_rpc_processor
    lumerk_routing_table lumerk_logging lumerk_component lumerk_config lumerk_crypto lumerk_core_types lumerk_tools
  TEST_DEPS lumerk_net_sim lumerk_transaction_commit lumerk_transaction_begin lumerk_transaction_rollback)

# The record road without hostile cores on eight cores, with cores behind
# NATs on eleven, and on 32 cores for ten simulated minutes with and
# without hostile ones: too slow or not yet reliable enough for the default
# suite (which runs the short road with hostile cores), run under soak (a
# 32-core run reads 512 values a round).
if(LUMERK_BUILD_TESTS AND TARGET lumerk_api_tests)
  foreach(road IN ITEMS OwnersPublishAndReadersSeeTheNewestValue HostileCoresChangeNoHonestReadBehindNats
                        ThirtyTwoCoresForTenMinutes ThirtyTwoCoresWithThreeHostileOnes)
    add_test(NAME record_road_sim_soak_${road}
      COMMAND lumerk_api_tests --gtest_also_run_disabled_tests --gtest_filter=RecordRoadOnSim.DISABLED_${road})
    set_tests_properties(record_road_sim_soak_${road} PROPERTIES LABELS soak TIMEOUT 14400
      ENVIRONMENT "LUMERK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endforeach()
endif()

# Watches and transactions with more changes, the watches renewed at
# their nodes' own expiration (ten simulated minutes) and a second restart
# after the commit: under soak.
if(LUMERK_BUILD_TESTS AND TARGET lumerk_api_tests)
  add_test(NAME watches_and_transactions_sim_soak
    COMMAND lumerk_api_tests --gtest_also_run_disabled_tests
      --gtest_filter=WatchesAndTransactionsOnSim.DISABLED_LongRunWithRenewalsAtTheNodesOwnExpiration)
  set_tests_properties(watches_and_transactions_sim_soak PROPERTIES LABELS soak TIMEOUT 14400)
endif()
