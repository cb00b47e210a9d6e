# The routing table core: the node information records (peer, node and
# relay infos) with the dial-info holder operations and IP blocks, the node
# reference filter, the bucket entries with their statistics and state, and
# the bucket table with node references and the network size estimator, the
# entry filters of the node searches, and the component itself: node keys in
# the table store, start and stop, and its tick tasks.
lumerk_library(lumerk_routing_table
  DIRS routing_table routing_table/pings routing_table/persistence routing_table/node_refs routing_table/network_estimator routing_table/buckets routing_table/types routing_table/tasks routing_table/route_spec_store
  DEPS lumerk_rpc_coders lumerk_table_store lumerk_net_base lumerk_component lumerk_config lumerk_crypto lumerk_tools
  # The saved table's restore is tested through a real table store.
  TEST_DEPS credential_store)

# The routing table's concurrency stress runs briefly in the default suite;
# the soak label runs it for 5 s (scripts/test --label soak, or under
# ThreadSanitizer with scripts/test --tsan --label soak).
if(LUMERK_BUILD_TESTS AND TARGET lumerk_routing_table_tests)
  add_test(NAME routing_table_stress_soak
    COMMAND lumerk_routing_table_tests --gtest_filter=RoutingTableStress.*)
  set_tests_properties(routing_table_stress_soak PROPERTIES LABELS soak TIMEOUT 300
    ENVIRONMENT "LUMERK_STRESS_SECONDS=5;LUMERK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endif()

# The snapshot soak: registrations, kicks and purges beside snapshots for a
# minute under the soak label (a short run in the default suite).
if(LUMERK_BUILD_TESTS AND TARGET lumerk_routing_table_tests)
  add_test(NAME routing_table_snapshot_soak
    COMMAND lumerk_routing_table_tests --gtest_filter=RoutingTableSnapshotSoak.*)
  set_tests_properties(routing_table_snapshot_soak PROPERTIES LABELS soak TIMEOUT 300
    ENVIRONMENT "LUMERK_SOAK_SECONDS=60;LUMERK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endif()
