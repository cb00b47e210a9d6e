# The outbound watches' network side: the WatchValue fanout's per-node call
# and its call routine. Above the storage manager (the watch records and
# results they fill) and the RPC processor (the WatchValue question and the
# fanout).
lumerk_library(lumerk_watch_value
  TEST_GROUP lumerk_dht_operations_tests
  DIRS storage_manager/watch_value
  DEPS lumerk_storage_manager lumerk_rpc_processor lumerk_routing_table lumerk_rpc_coders lumerk_component
    lumerk_config lumerk_crypto lumerk_tools
  TEST_DEPS lumerk_dht_handlers lumerk_net_sim lumerk_api lumerk_network_manager credential_store)
