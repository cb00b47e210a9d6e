# The routing domains: the domain model (network configuration, relay
# records, the shared and per-domain state behind the detail interface and
# its address scopes), the two editors and their commits, and the entry
# summary counts with the low-water mark; the own signed peer info, the two
# controllers with their publication and tasks, and the domain queries.
# Its tests also run the controllers beside network managers on the
# simulated network.
lumerk_library(lumerk_routing_domains
  DIRS routing_table/routing_domains routing_table/routing_domains/public_internet
    routing_table/routing_domains/local_network
    routing_table/routing_domains/public_internet/controller
  DEPS lumerk_rpc_coders lumerk_routing_table lumerk_net_base lumerk_component lumerk_config lumerk_crypto lumerk_tools
  TEST_DEPS lumerk_net_sim lumerk_network_manager lumerk_api)
