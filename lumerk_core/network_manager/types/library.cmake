# Network base values and guards: the addressing types and dial infos, the
# address filter with its punishments, the online detector, the client
# allowlist and the transaction-begin deadline.
lumerk_library(lumerk_net_base
  DIRS network_manager/types
  DEPS lumerk_core lumerk_crypto lumerk_tools nlohmann_json::nlohmann_json)
