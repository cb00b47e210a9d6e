# Network base values and guards: the addressing types and dial infos, the
# address filter with its punishments, the online detector, the client
# allowlist and the transaction-begin deadline.
lumerk_library(lumerk_net_base
  DIRS net_base/types net_base/address_filter net_base/online_detector
    net_base/support net_base/peers net_base/routes
  DEPS lumerk_config lumerk_crypto lumerk_tools nlohmann_json::nlohmann_json)
