# Inspecting a record's sequence numbers across the closest nodes: the
# InspectValue fanout's per-node call with the per-subkey tallies its calls
# share, and the fanout driver in storage_manager/inspect_record. Above the
# RPC processor, the GetValue call's seed filter and the storage manager
# (the driver's seed nodes, start-up token and result checks).
lumerk_library(lumerk_rpc_inspect_value
  TEST_GROUP lumerk_dht_operations_tests
  DIRS storage_manager/inspect_record storage_manager/inspect_record/rpc
  DEPS lumerk_rpc_get_value lumerk_storage_manager lumerk_record_store lumerk_rpc_processor lumerk_routing_table
    lumerk_rpc_coders lumerk_dht_schema lumerk_component lumerk_config lumerk_crypto lumerk_tools
  TEST_DEPS lumerk_open_record lumerk_set_value lumerk_dht_handlers lumerk_net_sim lumerk_api lumerk_network_manager credential_store)
