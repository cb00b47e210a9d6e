# The RPC processor: the received-message header, the operation waiters, and
# the decode and check of a received message, and the send path down to
# the network manager.
lumerk_library(lumerk_rpc_processor
  DIRS rpc_processor rpc_processor/waiters rpc_processor/routes rpc_processor/operations rpc_processor/dht_questions rpc_processor/answers rpc_processor/fanout
  DEPS lumerk_network_manager lumerk_rpc_coders lumerk_envelopes lumerk_routing_domains lumerk_routing_table lumerk_envelope_format lumerk_net_base
    lumerk_crypto lumerk_tools
  # The DHT's real record checks, for the processor's tests of DHT operations.
  TEST_DEPS lumerk_storage_manager
  # The answers target checks DHT answers with the same checks.
  FUZZ_DEPS lumerk_storage_manager)
