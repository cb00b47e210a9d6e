# The network core's start-up and shut-down with its components in their
# order, and the core events.
lumerk_library(lumerk_core_context
  DIRS core_context
  DEPS lumerk_dht_handlers lumerk_storage_manager_task_table lumerk_open_record lumerk_get_value lumerk_set_value lumerk_storage_manager lumerk_attachment_manager lumerk_find_nodes lumerk_network_manager lumerk_route_store_rpc lumerk_rpc_processor lumerk_routing_table_domains lumerk_routing_table lumerk_component lumerk_table_store lumerk_protected_store lumerk_config lumerk_crypto lumerk_tools
  # Its tests start whole cores through the API.
  TEST_DEPS lumerk_api lumerk_net_sim)
