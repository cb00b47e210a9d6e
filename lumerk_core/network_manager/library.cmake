# The network manager: the component through which the node talks to other
# nodes (its key, its parts and their start and stop, its periodic tasks and
# transfer statistics, the check of reported external addresses, the real
# parts of one start over the native network, the bootstrap's DNS lookups
# and dial-info conversions, contact-method resolution with its cache, the
# signalled connections: reverse connect and UDP hole punch, and the sends
# by contact method behind send_data).
lumerk_library(lumerk_network_manager
  DIRS network_manager network_manager/tasks network_manager/bootstrap network_manager/send_data
  DEPS lumerk_contact_method lumerk_envelopes lumerk_connections lumerk_net_protocol lumerk_routing_table
    lumerk_rpc_coders lumerk_net_base lumerk_component lumerk_config lumerk_crypto lumerk_tools
  TEST_DEPS lumerk_net_sim)
