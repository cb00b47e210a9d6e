# Connection management: the connection table, the network connections and
# their processing tasks, and the connection manager with protected relay
# connections and its sends on stream connections; its own addresses and
# the relays come from the routing table.
lumerk_library(lumerk_connections
  DIRS network_manager/connections
  DEPS lumerk_routing_table lumerk_net_protocol lumerk_net_base lumerk_component lumerk_config lumerk_tools)

# The soak runs for a minute: its own program and the label "soak", out of
# the default run and the default build (scripts/test --label soak).
if(LUMERK_BUILD_TESTS)
  add_executable(lumerk_connections_soak EXCLUDE_FROM_ALL
    ${CMAKE_CURRENT_SOURCE_DIR}/network_manager/connections/soak/connection_soak.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/network_manager/connections/tests/address_filter_support.cpp)
  target_link_libraries(lumerk_connections_soak PRIVATE lumerk_connections lumerk_testing
                        GTest::gtest GTest::gtest_main)
  target_compile_options(lumerk_connections_soak PRIVATE ${LUMERK_WARNINGS})
  target_include_directories(lumerk_connections_soak PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/network_manager/connections/tests)
  add_dependencies(lumerk_soak_programs lumerk_connections_soak)
  add_test(NAME connection_soak COMMAND lumerk_connections_soak)
  set_tests_properties(connection_soak PROPERTIES LABELS soak TIMEOUT 300
    ENVIRONMENT "LUMERK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endif()
