# The routing table core: the node information records (peer, node and
# relay infos) with the dial-info holder operations and IP blocks, and the
# node reference filter.
lumerk_library(lumerk_routing_table
  DIRS routing_table
  DEPS lumerk_net_base lumerk_component lumerk_core lumerk_crypto lumerk_tools)
