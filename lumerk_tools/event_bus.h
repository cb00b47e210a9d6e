// The typed publish-and-subscribe channel of the network core. Components
// subscribe an asynchronous handler for one event type and post values of
// any type; one delivery task hands every posted event, in posting order, to
// all handlers of its type. The handlers of one event run together
// (interleaved on the delivery task) and all finish before any handler sees
// the next event. The bus lives under a StartupLock.
#pragma once

#include <boost/core/demangle.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/must_join_handle.h"
#include "lumerk_tools/result.h"
#include "lumerk_tools/startup_lock.h"
#include "lumerk_tools/stop_token.h"
#include "lumerk_tools/unbounded_queue.h"

namespace lumerk {

// The identity of an event type: the address of a per-type tag, equal for
// the same type everywhere in the program.
struct EventTypeId {
  const void* key = nullptr;
  bool operator==(const EventTypeId&) const = default;
};

template <class E>
EventTypeId event_type_id() {
  static const char tag = 0;
  return EventTypeId{&tag};
}

struct EventBusSubscription {
  std::size_t id = 0;
  EventTypeId type_id;
  bool operator==(const EventBusSubscription&) const = default;
  std::string debug_text() const { return "EventBusSubscription { id: " + std::to_string(id) + ", type_id: .. }"; }
};

namespace detail {
struct QueuedEvent {
  std::shared_ptr<const void> value;
  EventTypeId type_id;
  std::string type_name;
};

struct EventTypeIdHash {
  std::size_t operator()(const EventTypeId& t) const { return std::hash<const void*>()(t.key); }
};

using ErasedHandler = std::function<Awaitable<void>(std::shared_ptr<const void>, EventTypeId)>;

struct EventBusUnlockedInner {
  EventBusUnlockedInner(UnboundedSender<QueuedEvent> t, UnboundedReceiver<QueuedEvent> r)
      : tx(std::move(t)), rx(std::move(r)) {}
  UnboundedSender<QueuedEvent> tx;
  UnboundedReceiver<QueuedEvent> rx;
  StartupLock startup_lock;
};

struct EventBusInner {
  std::unordered_map<EventTypeId, std::vector<std::pair<std::size_t, std::shared_ptr<ErasedHandler>>>, EventTypeIdHash>
      handlers;
  std::size_t next_sub_id = 0;
  std::vector<std::size_t> free_sub_ids;
  std::optional<StopSource> stop_source;
  std::optional<MustJoinHandle<void>> join_handle;
};

struct EventBusLocked {
  std::mutex mutex;
  EventBusInner inner;
};

template <class E, class H>
Awaitable<void> run_handler(std::shared_ptr<H> h, std::shared_ptr<const void> value, EventTypeId type) {
  std::optional<std::shared_ptr<const E>> event;
  if (type == event_type_id<E>()) event = std::static_pointer_cast<const E>(std::move(value));
  Result<std::shared_ptr<const E>, detail::QueuedEvent> checked =
      event ? Result<std::shared_ptr<const E>, detail::QueuedEvent>(std::move(*event))
            : Result<std::shared_ptr<const E>, detail::QueuedEvent>(err(detail::QueuedEvent{}));
  auto e = unwrap_or_log(std::move(checked));
  co_await (*h)(std::move(e));
}
}  // namespace detail

class EventBus {
 public:
  EventBus();

  Result<void, StartupLockAlreadyStartedError> startup();
  // Stops the delivery task, waits for it and forgets every subscription. On
  // a bus that is not started it does nothing.
  Awaitable<void> shutdown();

  // `handler` takes a shared reference to an E and returns the body to run.
  // Works whether or not the bus is started.
  template <class E, class H>
  EventBusSubscription subscribe(H handler) {
    auto h = std::make_shared<H>(std::move(handler));
    auto erased = std::make_shared<detail::ErasedHandler>(
        [h](std::shared_ptr<const void> v, EventTypeId t) { return detail::run_handler<E, H>(h, std::move(v), t); });
    return subscribe_erased(event_type_id<E>(), std::move(erased));
  }

  // Removes the subscription and frees its id. An id that is not subscribed
  // (removed twice, or from before a restart) is ignored.
  void unsubscribe(EventBusSubscription sub);

  // Queues the event; never waits.
  template <class E>
  Result<void, StartupLockNotStartedError> post(E event) {
    return post_erased(std::make_shared<const E>(std::move(event)), event_type_id<E>(),
                       boost::core::demangle(typeid(E).name()));
  }

  std::string debug_text() const;

 private:
  EventBusSubscription subscribe_erased(EventTypeId type, std::shared_ptr<detail::ErasedHandler> handler);
  Result<void, StartupLockNotStartedError> post_erased(std::shared_ptr<const void> value, EventTypeId type,
                                                       std::string name);

  std::shared_ptr<detail::EventBusUnlockedInner> unlocked_inner_;
  std::shared_ptr<detail::EventBusLocked> inner_;
};

}  // namespace lumerk
