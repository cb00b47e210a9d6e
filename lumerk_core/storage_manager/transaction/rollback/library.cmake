# Undoing an outbound transaction's node transactions: the rollback of a
# whole transaction, its drop with the wait for its background work, the
# guard around a stage (rollback in the background after a failure, the
# partial drop of out-of-step node transactions after a success). Above
# the TransactCommand exchange.
lumerk_library(lumerk_transaction_rollback
  TEST_GROUP lumerk_dht_operations_tests
  DIRS storage_manager/transaction/rollback
  DEPS lumerk_transaction_command lumerk_storage_manager lumerk_component lumerk_config lumerk_crypto lumerk_tools
  TEST_DEPS lumerk_dht_handlers lumerk_net_sim lumerk_api lumerk_network_manager credential_store)
