# The simulated network of the many-node tests, linked only by tests: the
# router of hosts, NATs and links, and the platform network over it. Its
# tests run whole network managers on it too.
lumerk_library(lumerk_net_sim
  DIRS network_manager/network/sim network_manager/network/discovery/sim
  DEPS lumerk_net_protocol lumerk_core lumerk_tools
  TEST_DEPS lumerk_network_manager lumerk_core_context lumerk_find_nodes)
