# Network base values and guards: the addressing types and dial infos, the
# address filter with its punishments, the online detector, the client
# allowlist and the transaction-begin deadline.
lumerk_library(lumerk_net_base
  DIRS network_manager/types network_manager/address_filter network_manager/online_detector
    network_manager/support
  DEPS lumerk_core lumerk_crypto lumerk_tools nlohmann_json::nlohmann_json)
