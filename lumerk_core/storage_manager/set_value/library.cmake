# Writing a subkey to other nodes: the SetValue fanout's per-node call
# with the state its calls share, and the fanout itself with its consensus.
# Above the RPC processor and the storage manager (the call checks
# returned values against the record's schema and keeps the storage
# manager's descriptor cache); the seed filter is the GetValue fanout's.
lumerk_library(lumerk_set_value
  TEST_GROUP lumerk_dht_operations_tests
  DIRS storage_manager/set_value
  DEPS lumerk_rpc_get_value lumerk_storage_manager lumerk_rpc_processor lumerk_routing_table lumerk_rpc_coders lumerk_dht_schema
    lumerk_component lumerk_config lumerk_crypto lumerk_tools
  TEST_DEPS lumerk_dht_handlers lumerk_net_sim lumerk_api lumerk_network_manager credential_store)
