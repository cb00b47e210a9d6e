# The handlers of received DHT questions, answered from the storage
# manager's record stores. They sit above the RPC processor (the record
# stores already link it), which reaches them through the handlers the
# core attaches to its own.
lumerk_library(lumerk_dht_handlers
  DIRS rpc_processor/dht_handlers
  DEPS lumerk_storage_manager lumerk_record_store lumerk_rpc_processor lumerk_routing_table lumerk_rpc_coders
    lumerk_component lumerk_core lumerk_crypto lumerk_tools
  TEST_DEPS lumerk_net_sim lumerk_core_context lumerk_network_manager credential_store)
