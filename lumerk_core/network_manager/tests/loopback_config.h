// A node's configuration for tests on real sockets: UDP and TCP on the
// process's loopback address at ports the system picks, no WebSocket and no
// gateway search (which would leave loopback).
#pragma once

#include "lumerk_core/lumerk_config/config.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::testing {

inline LumerkConfig udp_tcp_loopback_config() {
  LumerkConfig c;
  c.network.upnp = false;
  c.network.protocol.udp.enabled = true;
  c.network.protocol.udp.listen_address = process_loopback_address(1) + ":0";
  c.network.protocol.tcp.connect = true;
  c.network.protocol.tcp.listen = true;
  c.network.protocol.tcp.listen_address = process_loopback_address(1) + ":0";
  c.network.protocol.ws.connect = false;
  c.network.protocol.ws.listen = false;
  return c;
}

}  // namespace lumerk::testing
