# Contact methods of the network manager: resolution of how a node is
# reached, the cache of the routing domains' candidate lists with its
# statistics, the choice among candidates and the recording of outcomes.
# The target's entry is read through its node reference, our own peer infos
# and the routing domains' candidate lists through the routing table.
lumerk_library(lumerk_contact_method
  DIRS network_manager/contact_method
  DEPS lumerk_routing_table lumerk_net_base lumerk_config lumerk_crypto lumerk_tools)
