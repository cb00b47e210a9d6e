# The network core's start-up and shut-down with its components in their
# order, and the core events.
lumerk_library(lumerk_core_context
  DIRS core_context
  # What its files include, each library once.
  DEPS lumerk_dht_handlers lumerk_storage_manager_task_table lumerk_storage_manager lumerk_attachment_manager
    lumerk_find_nodes lumerk_route_store_rpc lumerk_rpc_processor lumerk_network_manager lumerk_net_protocol
    lumerk_routing_table_domains lumerk_routing_domains lumerk_routing_table lumerk_rpc_coders lumerk_component
    lumerk_table_store lumerk_protected_store lumerk_logging lumerk_config lumerk_crypto lumerk_tools
  # Its tests start whole cores through the API.
  TEST_DEPS lumerk_api lumerk_net_sim)
