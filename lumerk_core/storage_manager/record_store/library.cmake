# The DHT record stores: the store object with its record accessor, the
# bounded size counters, the store limits, the row keys and the layout of
# a store's table, the stored record and subkey rows with their JSON forms,
# the uncommitted change log, the inbound watch table with its marking
# of written subkeys, and the inbound transaction table.
lumerk_library(lumerk_record_store
  DIRS storage_manager/record_store storage_manager/record_store/record_store_inner
    storage_manager/record_store/record_store_inner/inbound_transactions_interface
  DEPS lumerk_record_lock_table lumerk_dht_schema lumerk_rpc_coders lumerk_rpc_processor lumerk_routing_table lumerk_table_store
    lumerk_component lumerk_config lumerk_crypto lumerk_tools
  TEST_DEPS credential_store)
