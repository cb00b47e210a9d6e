# lumerk-test-node: one whole core started from a configuration file and
# driven by line commands on standard input, for tests that run nodes as
# processes of their own (its configuration, its commands, the core it runs).
lumerk_library(lumerk_test_node
  DIRS test_node
  DEPS lumerk_api lumerk_attachment_manager lumerk_rpc_processor lumerk_routing_table_domains
       lumerk_routing_table lumerk_config lumerk_crypto lumerk_tools nlohmann_json::nlohmann_json)

add_executable(lumerk-test-node ${CMAKE_CURRENT_SOURCE_DIR}/test_node/program/main.cpp)
target_link_libraries(lumerk-test-node PRIVATE lumerk_test_node)
target_compile_options(lumerk-test-node PRIVATE ${LUMERK_WARNINGS})

# Test nodes as processes in network namespaces made by the test (it needs
# root, ip, dnsmasq and nft): its own program, so that it runs as one test
# with a time limit of its own.
if(LUMERK_BUILD_TESTS)
  # Cases too long for the default suite that are not DISABLED_: the soak
  # runs them, the default suite leaves them out.
  set(LUMERK_NETNS_SOAK_CASES DhtRecordsBetweenTestNodes.AWriteRightAfterAKilledOwnerRestartsIsFlushedOnlyWhenItStands)
  # Its main is the test programs' (lumerk_test_main): an entry whose filter
  # selects no test fails.
  add_executable(lumerk_test_node_netns ${CMAKE_CURRENT_SOURCE_DIR}/test_node/netns/tests/nodes_in_namespaces_test.cpp)
  target_link_libraries(lumerk_test_node_netns PRIVATE lumerk_test_node lumerk_testing GTest::gtest lumerk_test_main)
  target_compile_options(lumerk_test_node_netns PRIVATE ${LUMERK_WARNINGS} -Wno-dangling-else ${LUMERK_TEST_CODE_OPTIONS})
  add_dependencies(lumerk_test_node_netns lumerk-test-node)
  # What the DHT benchmark preloads into its test nodes to count the
  # cryptography they perform (test_node/netns/crypto_work_counts.h).
  add_library(lumerk_crypto_work_counts MODULE ${CMAKE_CURRENT_SOURCE_DIR}/test_node/netns/crypto_work_counts.cpp)
  target_include_directories(lumerk_crypto_work_counts PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(lumerk_crypto_work_counts PRIVATE ${CMAKE_DL_LIBS})
  target_compile_options(lumerk_crypto_work_counts PRIVATE ${LUMERK_WARNINGS})
  add_dependencies(lumerk_test_node_netns lumerk_crypto_work_counts)
  # One shard a case (GoogleTest's own sharding: each case builds its own
  # namespaces and nodes), so that no shard holds the run's tail for the
  # four minutes the cases take in a row. They mostly wait on the nodes'
  # real timers (a shard of 90 to 200 s takes 12 to 54 s of CPU, its nodes
  # included) and start first (their COST), in waiting slots beside the
  # busy tests.
  set(netns_shards 4)
  math(EXPR last "${netns_shards} - 1")
  foreach(i RANGE ${last})
    add_test(NAME test_node_netns/${i} COMMAND lumerk_test_node_netns --gtest_filter=-${LUMERK_NETNS_SOAK_CASES})
    set_tests_properties(test_node_netns/${i} PROPERTIES TIMEOUT 600 COST 100000 ENVIRONMENT
      "LUMERK_SOURCE_DIR=${PROJECT_SOURCE_DIR};GTEST_TOTAL_SHARDS=${netns_shards};GTEST_SHARD_INDEX=${i}")
    lumerk_waiting_tests(test_node_netns/${i})
  endforeach()
  # Private routes between the four processes, restart included; nodes
  # behind NATs publishing with a relay; DHT records between every ordered
  # pair of six processes; the owner killed between its set and the flush.
  add_test(NAME test_node_netns_soak
    COMMAND lumerk_test_node_netns --gtest_also_run_disabled_tests
            --gtest_filter=*.DISABLED_*:${LUMERK_NETNS_SOAK_CASES}:-*.DISABLED_Idle*:*.DISABLED_Dhtnode*)
  set_tests_properties(test_node_netns_soak PROPERTIES LABELS soak TIMEOUT 1200
    ENVIRONMENT "LUMERK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endif()

# Idle traffic of eight test nodes against eight idle nodes of Tox's core
# library, in namespaces on one bridge, counted there for ten idle minutes
# (by hand: scripts/bench bench_idle_traffic). The Tox node is built only
# where libtoxcore-dev is installed; without it the run says so.
if(LUMERK_BUILD_TESTS)
  pkg_check_modules(TOXCORE QUIET IMPORTED_TARGET toxcore)
  if(TOXCORE_FOUND)
    add_executable(lumerk-tox-idle-node ${CMAKE_CURRENT_SOURCE_DIR}/test_node/netns/tox_idle_node.c)
    target_link_libraries(lumerk-tox-idle-node PRIVATE PkgConfig::TOXCORE)
    target_compile_options(lumerk-tox-idle-node PRIVATE -Wall -Wextra -Werror)
    add_dependencies(lumerk_test_node_netns lumerk-tox-idle-node)
  endif()
  add_test(NAME bench_idle_traffic
    COMMAND lumerk_test_node_netns --gtest_also_run_disabled_tests --gtest_filter=*.DISABLED_IdleTraffic*)
  set_tests_properties(bench_idle_traffic PROPERTIES LABELS "bench;idle-traffic" TIMEOUT 2400
    ENVIRONMENT "LUMERK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endif()

# Record sets and gets between the six test nodes against the same between
# six nodes of Debian's dhtnode program in the same namespaces (by hand:
# scripts/bench bench_dhtnode; needs the dhtnode package). Without it the
# run says so.
if(LUMERK_BUILD_TESTS)
  add_test(NAME bench_dhtnode
    COMMAND lumerk_test_node_netns --gtest_also_run_disabled_tests --gtest_filter=*.DISABLED_Dhtnode*)
  set_tests_properties(bench_dhtnode PROPERTIES LABELS "bench;dhtnode" TIMEOUT 1200
    ENVIRONMENT "LUMERK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endif()
