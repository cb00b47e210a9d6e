# Transport protocols: UDP with fragmentation, framed TCP and WebSocket
# connections, the accept logic with protocol detection, the outbound
# connects, the hole punch, the binding of every listener, and the platform
# network interface with its native implementation, and the network state,
# protocol configuration and dial-info registration every platform network
# builds on. Its home is network/ itself, not native/: the interface and
# the frame of the sends every platform network shares (platform_network.h,
# platform_network_base.cpp, over the state and the discovery) serve the
# simulated network too, whose own library (sim/library.cmake) lies in a
# folder of this one.
lumerk_library(lumerk_net_protocol
  DIRS network_manager/network network_manager/network/state network_manager/network/native
    network_manager/network/discovery
    network_manager/network/native/protocol
  DEPS lumerk_net_base lumerk_config lumerk_tools Boost::headers
  # The discovery tests name their peers by routing-table entries.
  TEST_DEPS lumerk_routing_table)
