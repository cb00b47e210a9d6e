// Hands off asynchronous work without a runtime task per piece of work: all
// of it runs inside one background task owned by the processor and is cut
// off together when the processor is terminated.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lumerk_tools/spawn.h"
#include "lumerk_tools/stop_token.h"
#include "lumerk_tools/unbounded_queue.h"

namespace lumerk {

class DeferredStreamProcessor {
 public:
  DeferredStreamProcessor();

  // Starts the processing task (replacing a running one: its work is cut off).
  void init();
  // Stops the processing task and waits for it to end.
  Awaitable<void> terminate();
  // Queues `body` for the processing task; false (and the body is dropped
  // unrun) when the processor is not initialised.
  bool add_future(Awaitable<void> body);

  std::string debug_text() const { return "DeferredStreamProcessor { inner: .. }"; }

 private:
  struct Inner {
    std::mutex mutex;
    std::optional<UnboundedSender<Awaitable<void>>> opt_deferred_stream_channel;
    std::optional<StopSource> opt_stopper;
    std::optional<MustJoinHandle<void>> opt_join_handle;
  };
  std::shared_ptr<Inner> inner_;
};

}  // namespace lumerk
