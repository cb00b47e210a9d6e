# The envelope layer of the network manager: replay and clock check of
# received envelopes, the receipt manager, the relay workers, the direct
# bootstrap answers, and the envelope send and receive paths. Neighbouring
# subsystems are reached through the narrow interfaces of services.h.
lumerk_library(lumerk_envelopes
  DIRS network_manager/envelopes
  DEPS lumerk_envelope_format lumerk_routing_table lumerk_net_base lumerk_config lumerk_crypto lumerk_tools)
