// The UDP listener tasks: each runs one receive loop per UDP handler (those
// bound at its start, and those that reach it over its command channel
// later), and every loop hands each message with its flow to the network
// manager's receive routine.
#pragma once

#include <cstdint>
#include <memory>

#include "lumerk_core/network_manager/network/native/native_network.h"

namespace lumerk {

inline constexpr std::size_t kUdpReceiveBufferLen = 65536;
inline constexpr uint32_t kUdpReadFailuresBeforeRestart = 16;
inline constexpr uint64_t kEnvelopeProcessingLimitUs = 500000;

class LowLevelUdpListener {
 public:
  // Spawn it on a strand; its receive loops run on that strand.
  static Awaitable<void> run(std::shared_ptr<NativeNetwork::Shared> network, RegistryHandle registry,
                             UnboundedReceiver<RawUdpProtocolHandler> commands);
  // Ends with success when the handler is stopped while it waits, or with
  // the read error that made 16 failures in a row.
  static Awaitable<IoResult<void>> recv_loop(RegistryHandle registry, RawUdpProtocolHandler handler,
                                             StopToken stop_token);
};

}  // namespace lumerk
