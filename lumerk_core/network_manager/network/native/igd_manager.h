// The UPnP gateway manager of the native network, as far as its start-up,
// shut-down, state update and UPnP task reach it. Its gateway search, port
// mappings and probe task are not built yet: the probe task neither starts
// nor stops anything, a reset and a probe request have nothing to act on,
// and a tick keeps every (absent) mapping.
#pragma once

#include "lumerk_core/lumerk_api/error_report.h"
#include "lumerk_core/network_manager/network/state/network_state_keeper.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"

namespace lumerk {

class IgdManager final : public IgdStateHooks {
 public:
  void start_probe_task() {}
  Awaitable<void> stop_probe_task() { co_return; }
  void reset() override {}
  void request_probe(AddressType) override {}
  // False when a mapping could not be renewed.
  Awaitable<Result<bool, ErrorReport>> tick() { co_return true; }
};

}  // namespace lumerk
