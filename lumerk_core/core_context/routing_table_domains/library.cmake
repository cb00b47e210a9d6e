# The routing table's neighbours in the routing domains, as the core wires
# them: the adapter of the controllers to the table's questions, and the
# registration of the controllers' answers. A library of its own, so that
# the routing domains' headers stay out of the core's other files.
lumerk_library(lumerk_routing_table_domains
  DIRS core_context/routing_table_domains
  DEPS lumerk_routing_domains lumerk_routing_table lumerk_component lumerk_config lumerk_tools)
