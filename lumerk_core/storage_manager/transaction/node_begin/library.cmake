# Opening a record's outbound transaction on the network: the TransactBegin
# fanout, its per-node call with the context the calls share, and the
# registration of every accepting node's transaction. Above the storage
# manager (its outbound transaction manager and descriptor cache) and the
# RPC processor (the question and the fanout); the seed filter is the
# GetValue fanout's.
lumerk_library(lumerk_transaction_node_begin
  TEST_GROUP lumerk_dht_operations_tests
  DIRS storage_manager/transaction/node_begin
  DEPS lumerk_rpc_get_value lumerk_storage_manager lumerk_rpc_processor lumerk_routing_table lumerk_rpc_coders
    lumerk_dht_schema lumerk_net_base lumerk_component lumerk_config lumerk_crypto lumerk_tools
  TEST_DEPS lumerk_dht_handlers lumerk_net_sim lumerk_api lumerk_network_manager credential_store)
