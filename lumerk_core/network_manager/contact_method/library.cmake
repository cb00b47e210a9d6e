# Contact methods of the network manager: resolution of how a node is
# reached, the cache of the routing domains' candidate lists with its
# statistics, the choice among candidates and the recording of outcomes.
# The routing table and the routing domains are reached through the narrow
# interfaces of contact_method_services.h.
lumerk_library(lumerk_contact_method
  DIRS network_manager/contact_method
  DEPS lumerk_routing_table lumerk_net_base lumerk_config lumerk_crypto lumerk_tools)
