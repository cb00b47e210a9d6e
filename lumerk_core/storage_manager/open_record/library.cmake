# Opening a record from the network: StorageManager::open_record, which
# asks the closest nodes for the record's descriptor through the
# InspectValue fanout and so sits above it (the rest of the storage
# manager's record operations stay in lumerk_storage_manager).
lumerk_library(lumerk_open_record
  TEST_GROUP lumerk_dht_operations_tests
  DIRS storage_manager/open_record
  DEPS lumerk_rpc_inspect_value lumerk_storage_manager lumerk_record_store lumerk_rpc_processor lumerk_dht_schema
    lumerk_component lumerk_config lumerk_crypto lumerk_tools
  TEST_DEPS lumerk_set_value lumerk_dht_handlers lumerk_net_sim lumerk_api lumerk_network_manager credential_store)
