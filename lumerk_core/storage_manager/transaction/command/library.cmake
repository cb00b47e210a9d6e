# The TransactCommand exchange of an outbound transaction's record: one
# question per node transaction in passes with a grace period, the answers
# completed and ordered, and the timed record command around it. Above the
# storage manager and the RPC processor; its tests run it against the DHT
# handlers of whole cores on the simulated network.
lumerk_library(lumerk_transaction_command
  TEST_GROUP lumerk_dht_operations_tests
  DIRS storage_manager/transaction/command
  DEPS lumerk_storage_manager lumerk_rpc_processor lumerk_routing_table lumerk_rpc_coders lumerk_component
    lumerk_config lumerk_crypto lumerk_tools
  TEST_DEPS lumerk_dht_handlers lumerk_net_sim lumerk_api lumerk_network_manager credential_store)
