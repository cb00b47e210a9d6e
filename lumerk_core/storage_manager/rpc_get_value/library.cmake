# Reading a subkey from other nodes: the GetValue question, the GetValue
# fanout's per-node call with the state its calls share, and the seed
# filter of the DHT fanouts. Above the RPC processor and the storage
# manager (the call checks values against their schema).
lumerk_library(lumerk_rpc_get_value
  TEST_GROUP lumerk_dht_operations_tests
  DIRS storage_manager/rpc_get_value
  DEPS lumerk_storage_manager lumerk_rpc_processor lumerk_routing_table lumerk_rpc_coders lumerk_dht_schema
    lumerk_component lumerk_config lumerk_crypto lumerk_tools
  TEST_DEPS lumerk_dht_handlers lumerk_net_sim lumerk_api lumerk_network_manager credential_store)
