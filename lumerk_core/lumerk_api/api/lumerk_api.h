// The one object the application holds for a running network core. Copies
// share one state; a shut-down through any copy is seen by all of them, and
// every later operation fails with NotInitialized. Dropping the last copy
// of a running core shuts the core down in the background.
#pragma once

#include <memory>
#include <string_view>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/lumerk_api/api_error.h"
#include "lumerk_tools/asio.h"

namespace lumerk {

class LumerkAPI {
 public:
  // Wraps a started core context.
  static LumerkAPI create(LumerkComponentRegistry context);

  APIResult<LumerkComponentRegistry> core_context() const;
  APIResult<std::shared_ptr<const LumerkConfig>> config() const;
  APIResult<std::shared_ptr<Crypto>> crypto() const;
  // Empty once the core is shut down.
  std::string_view log_key() const;

  // Attachment requests: they record the wish and return at once; the
  // attachment maintainer brings the network up or down within about a
  // second. Generic "Already attached" / "Already detached" when the wish
  // was recorded already; NotInitialized while the maintainer is not
  // running.
  Awaitable<APIResult<void>> attach() const;
  Awaitable<APIResult<void>> detach() const;

  // Shuts the core down and waits for it; returns at once when it already
  // was. Consumes this handle.
  Awaitable<void> shutdown() &&;

 private:
  struct State;
  explicit LumerkAPI(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace lumerk
