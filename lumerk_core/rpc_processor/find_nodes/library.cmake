# The routing table's node searches: find node questions to chosen peers
# and the registration of the peers they answer with. In the RPC
# processor's layer, since the searches ask through the RPC processor, which
# links the routing table and not the other way round.
lumerk_library(lumerk_find_nodes
  DIRS rpc_processor/find_nodes
  DEPS lumerk_rpc_processor lumerk_routing_table lumerk_crypto lumerk_tools)
