# What the routing table and the network manager both stand on: the
# addressing types and dial infos (types/), the peer records, node infos
# and their statistics (peers/), the safety selections of routes (routes/),
# the address filter with its punishments, the online detector, the client
# allowlist, the transaction-begin deadline and the map kept in order of use
# (support/).
lumerk_library(lumerk_net_base
  DIRS net_base/types net_base/address_filter net_base/online_detector
    net_base/support net_base/peers net_base/routes
  DEPS lumerk_config lumerk_crypto lumerk_tools nlohmann_json::nlohmann_json)
