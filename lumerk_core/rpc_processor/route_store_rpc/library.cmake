# The route store as the RPC layer reaches it: the routing table's route
# store behind the RPC processor's route store interface. In the RPC
# processor's layer, since the RPC processor links the routing table and not
# the other way round.
lumerk_library(lumerk_route_store_rpc
  DIRS rpc_processor/route_store_rpc
  DEPS lumerk_rpc_processor lumerk_routing_table lumerk_component lumerk_config lumerk_crypto lumerk_tools)
