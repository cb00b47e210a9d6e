# Reading one subkey of an opened record: StorageManager::get_value, local
# first, and the outbound get that asks the closest nodes through the
# GetValue fanout, so above it (the rest of the storage manager's record
# operations stay in lumerk_storage_manager).
lumerk_library(lumerk_get_value
  TEST_GROUP lumerk_dht_operations_tests
  DIRS storage_manager/get_value
  DEPS lumerk_rpc_get_value lumerk_storage_manager lumerk_record_store lumerk_rpc_processor lumerk_routing_table
    lumerk_rpc_coders lumerk_dht_schema lumerk_component lumerk_config lumerk_crypto lumerk_tools
  TEST_DEPS lumerk_open_record lumerk_set_value lumerk_dht_handlers lumerk_net_sim lumerk_api lumerk_network_manager credential_store)
