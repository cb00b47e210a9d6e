# The attachment manager: the attachment state and the maintainer that
# attaches the node (network manager, RPC processor and the routing table's
# network work, bottom up), keeps it attached, restarts and detaches it, and
# the attachment level computed from the routing table's health.
lumerk_library(lumerk_attachment_manager
  DIRS attachment_manager
  DEPS lumerk_network_manager lumerk_rpc_processor lumerk_routing_table lumerk_component lumerk_config lumerk_crypto
    lumerk_tools)
