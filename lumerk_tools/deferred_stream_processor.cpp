#include "lumerk_tools/deferred_stream_processor.h"

#include "lumerk_tools/task_group.h"

namespace lumerk {

namespace {
Awaitable<void> deferred_item(Awaitable<void> body, StopToken token) {
  (void)co_await until_stopped(std::move(body), std::move(token));
}

Awaitable<void> processing_task(UnboundedReceiver<Awaitable<void>> rx, StopToken token) {
  TaskGroup<void> running(co_await asio::this_coro::executor);
  running.add(token.wait());
  for (;;) {
    while (running.try_next()) {
    }
    if (running.size() == 0) break;  // the token fired and every item has seen it
    auto next = co_await race_first(rx.recv(), running.wait_activity());
    if (!next) continue;  // a body finished
    if (!*next) break;    // no sending side left
    running.add(std::move(**next));
  }
  co_await running.shutdown();
}
}  // namespace

DeferredStreamProcessor::DeferredStreamProcessor() : inner_(std::make_shared<Inner>()) {}

void DeferredStreamProcessor::init() {
  StopSource stopper;
  StopToken token = stopper.token();
  auto [tx, rx] = unbounded_queue<Awaitable<void>>();
  auto handle = spawn("deferred stream processor", on_own_strand(processing_task(std::move(rx), std::move(token))));
  std::optional<MustJoinHandle<void>> old_handle;
  {
    std::lock_guard lock(inner_->mutex);
    inner_->opt_stopper = std::move(stopper);  // fires an old one
    inner_->opt_deferred_stream_channel.emplace(std::move(tx));
    old_handle = std::exchange(inner_->opt_join_handle, std::move(handle));
  }
}

bool DeferredStreamProcessor::add_future(Awaitable<void> body) {
  std::optional<UnboundedSender<Awaitable<void>>> tx;
  StopToken token;
  {
    std::lock_guard lock(inner_->mutex);
    if (!inner_->opt_stopper || !inner_->opt_deferred_stream_channel) return false;
    token = inner_->opt_stopper->token();
    tx.emplace(*inner_->opt_deferred_stream_channel);
  }
  return tx->send(deferred_item(std::move(body), std::move(token)));
}

Awaitable<void> DeferredStreamProcessor::terminate() {
  std::optional<MustJoinHandle<void>> handle;
  {
    // Destroyed in reverse order: the channel first, then the stopper.
    std::optional<StopSource> stopper;
    std::optional<UnboundedSender<Awaitable<void>>> tx;
    {
      std::lock_guard lock(inner_->mutex);
      if (inner_->opt_deferred_stream_channel) tx.emplace(std::move(*inner_->opt_deferred_stream_channel));
      inner_->opt_deferred_stream_channel.reset();
      stopper = std::exchange(inner_->opt_stopper, std::nullopt);
      handle = std::exchange(inner_->opt_join_handle, std::nullopt);
    }
  }
  if (handle) co_await handle->join();
}

}  // namespace lumerk
