# The operations that move an outbound watch towards what is wanted: the
# reconcile with its WatchValue fanout, the renew and the cancel with their
# per-node exchanges, and the cleanup of a dead watch.
# Above the WatchValue fanout's calls (lumerk_watch_value) and the DHT
# fanouts' seed filter (lumerk_rpc_get_value).
lumerk_library(lumerk_watch_operations
  TEST_GROUP lumerk_dht_operations_tests
  DIRS storage_manager/watch_operations
  DEPS lumerk_watch_value lumerk_rpc_get_value lumerk_storage_manager lumerk_rpc_processor lumerk_routing_table
    lumerk_rpc_coders lumerk_component lumerk_config lumerk_crypto lumerk_tools
  TEST_DEPS lumerk_dht_handlers lumerk_net_sim lumerk_api lumerk_network_manager credential_store)
