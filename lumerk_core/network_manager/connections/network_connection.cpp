#include "lumerk_core/network_manager/connections/network_connection.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "lumerk_tools/log.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/task_group.h"
#include "lumerk_tools/timer.h"

namespace lumerk {

namespace {
constexpr std::string_view kNetworkConnectionLog = "net";
// Envelope processing slower than this is reported (never cut short).
constexpr auto kRecvEnvelopeLimit = std::chrono::microseconds(500'000);

int64_t steady_now_ns() { return TimerClock::now().time_since_epoch().count(); }

// A time that only ever grows: replaced when unset or smaller.
void raise_to(std::optional<Timestamp>& slot, Timestamp t) {
  if (!slot || *slot < t) slot = t;
}
}  // namespace

namespace detail {
struct ConnectionTaskCells {
  mutable std::mutex stats_mutex;
  NetworkConnectionStats stats;
  std::shared_ptr<std::atomic<bool>> dead = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> protected_flag{false};
  // The last received and processed message, on the steady clock (the
  // timers' clock): a wall-clock step can neither end nor keep alive an
  // idle connection.
  std::atomic<int64_t> last_activity_ns{0};
};
}  // namespace detail

namespace {

struct TaskContext {
  std::weak_ptr<ConnectionProcessorHost> host;
  NetworkConnectionId id;
  Flow flow;
  ProtocolNetworkConnection connection;
  SendQueueReceiver receiver;
  std::shared_ptr<detail::ConnectionTaskCells> cells;
  int64_t timeout_ns;
};

using Ctx = std::shared_ptr<TaskContext>;

void touch(const Ctx& ctx) {
  if (auto host = ctx->host.lock()) host->touch_connection(ctx->id);
}

// The send unit: writes queued messages, one at a time, until one cannot be
// written or the queue is closed.
Awaitable<ConnectionLoopOutcome> process_connection_send(Ctx ctx) {
  for (;;) {
    auto message = co_await ctx->receiver.recv();
    if (!message) {
      log::warn(kNetworkConnectionLog, "receiving on an empty and closed channel");
      co_return ConnectionLoopOutcome::Finished;
    }
    touch(ctx);
    const Timestamp t = monotonic_timestamp();
    auto sending = ctx->connection.send(std::move(*message));
    auto sent = co_await std::move(sending);
    if (!sent) {
      log::debug(kNetworkConnectionLog, sent.error().message());
      co_return ConnectionLoopOutcome::Finished;
    }
    if (!sent->is_value()) {
      if (log::enabled(log::Level::Debug))
        log_network_result(*sent, "NetworkConnection::process_connection_send",
                           ": send via protocol_connection=" + ctx->connection.debug_text());
      co_return ConnectionLoopOutcome::Finished;
    }
    std::lock_guard lock(ctx->cells->stats_mutex);
    raise_to(ctx->cells->stats.last_message_sent_time, t);
  }
}

// The report of an envelope still being processed when the limit passes.
// Built outside the coroutine: GCC 12 mis-copies a coroutine's own strings
// into lambda captures.
std::function<void(error_code)> limit_exceeded_logger(std::string flow_text) {
  return [flow_text = std::move(flow_text)](error_code ec) {
    if (ec) return;
    log::debug(kNetworkConnectionLog,
               "on_recv_envelope: Duration limit exceeded: " +
                   format_duration_us(static_cast<TimestampDuration>(kRecvEnvelopeLimit.count())) + " for " +
                   flow_text + " ");
  };
}

// Hands one received message to the envelope receive routine, timed.
Awaitable<Result<bool, std::string>> timed_on_recv_envelope(std::shared_ptr<ConnectionProcessorHost> host, Message data,
                                                            Flow flow) {
  // The limit's reports are debug lines: with those off, no watch is set
  // (a timer set and cancelled, and a text made, for every message).
  if (!log::enabled(log::Level::Debug)) {
    auto unwatched = host->on_recv_envelope(std::move(data), std::move(flow));
    co_return co_await std::move(unwatched);
  }
  const std::string flow_text = flow.to_string();
  const Timestamp start = monotonic_timestamp();
  Timer limit(co_await asio::this_coro::executor);
  limit.expires_after(kRecvEnvelopeLimit);
  limit.async_wait(limit_exceeded_logger(flow_text));
  auto processing = host->on_recv_envelope(std::move(data), std::move(flow));
  auto r = co_await std::move(processing);
  limit.cancel();
  const Timestamp end = monotonic_timestamp();
  const TimestampDuration elapsed = end > start ? end - start : 0;
  if (elapsed > static_cast<TimestampDuration>(kRecvEnvelopeLimit.count()))
    log::debug(kNetworkConnectionLog,
               "on_recv_envelope: Excessive duration: " + format_duration_us(elapsed) + " for " + flow_text + " ");
  co_return r;
}

// The receive unit: reads one message at a time and processes it before it
// reads the next, until the connection ends.
Awaitable<ConnectionLoopOutcome> process_connection_recv(Ctx ctx) {
  for (;;) {
    const Timestamp t = monotonic_timestamp();
    auto received = co_await ctx->connection.recv();
    if (received && received->is_value()) {
      std::lock_guard lock(ctx->cells->stats_mutex);
      raise_to(ctx->cells->stats.last_message_recv_time, t);
    }

    auto host = ctx->host.lock();
    if (!host) co_return ConnectionLoopOutcome::Finished;  // the manager is gone
    if (!received) {
      log::error(kNetworkConnectionLog, "connection unable to receive: " + received.error().message());
      co_return ConnectionLoopOutcome::Finished;
    }
    const PeerAddress remote = ctx->flow.remote;
    if (host->is_ip_addr_punished(remote.socket_address.address)) co_return ConnectionLoopOutcome::Finished;

    switch (received->kind()) {
      case NetworkResultKind::NoConnection:
        log::trace(kNetworkConnectionLog,
                   fmt::format("Connection closed from: {} ({})", remote.socket_address, remote.protocol_type));
        co_return ConnectionLoopOutcome::Finished;
      case NetworkResultKind::InvalidMessage:
        if (ctx->connection.direction() == ConnectionDirection::Out) {
          log::debug(kNetworkConnectionLog,
                     fmt::format("InvalidFraming on outbound {} (protocol collision, not punished): {}", ctx->flow,
                                 received->debug_text()));
        } else {
          log::debug(kNetworkConnectionLog, fmt::format("InvalidFraming on {}: {}", ctx->flow, received->debug_text()));
          host->punish_ip_addr(remote.socket_address.address, PunishmentReason::InvalidFraming);
        }
        co_return ConnectionLoopOutcome::Finished;
      case NetworkResultKind::Timeout:
      case NetworkResultKind::ServiceUnavailable:
      case NetworkResultKind::AlreadyExists:
        if (log::enabled(log::Level::Debug))
          log_network_result(*received, "NetworkConnection::process_connection_recv",
                             ": recv via protocol_connection=" + ctx->connection.debug_text());
        co_return ConnectionLoopOutcome::Finished;
      case NetworkResultKind::Value: break;
    }

    auto processing = timed_on_recv_envelope(host, std::move(*received).value(), ctx->flow);
    auto processed = co_await std::move(processing);
    if (!processed) {
      log::debug(kNetworkConnectionLog, "failed to process received envelope: " + processed.error());
      co_return ConnectionLoopOutcome::Finished;
    }
    // Activity is stored as soon as the message is processed, so that the
    // timer never judges a connection whose message is done as idle.
    ctx->cells->last_activity_ns.store(steady_now_ns());
    host->touch_connection(ctx->id);
  }
}

// The inactivity timer: ends the connection once nothing was received for
// the timeout, unless it is protected.
Awaitable<ConnectionLoopOutcome> inactivity_timeout(Ctx ctx) {
  Timer timer(co_await asio::this_coro::executor);
  for (;;) {
    int64_t wait_ns = ctx->timeout_ns;
    if (!ctx->cells->protected_flag.load()) {
      const int64_t elapsed = std::max<int64_t>(0, steady_now_ns() - ctx->cells->last_activity_ns.load());
      if (elapsed >= ctx->timeout_ns) {
        log::trace(kNetworkConnectionLog, "Connection inactivity timeout on " + ctx->flow.debug_text());
        co_return ConnectionLoopOutcome::TimedOut;
      }
      wait_ns = ctx->timeout_ns - elapsed;
    }
    timer.expires_after(std::chrono::nanoseconds(wait_ns));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

std::atomic<std::size_t> g_running_tasks{0};

struct RunningTask {
  RunningTask() { ++g_running_tasks; }
  ~RunningTask() { --g_running_tasks; }
  RunningTask(const RunningTask&) = delete;
  RunningTask& operator=(const RunningTask&) = delete;
};

// A stop (the manager's or the connection's own), as one more unit. (Racing
// the units' wait against the tokens instead would nest races, and cost a
// race for every message.)
Awaitable<ConnectionLoopOutcome> stopped(StopToken stop) {
  co_await stop.wait();
  co_return ConnectionLoopOutcome::Finished;
}

// The processing task of one connection: its units run for the
// connection's life, and the first of them to end ends it.
Awaitable<void> process_connection(Ctx ctx, StopToken own_stop, StopToken manager_stop) {
  const RunningTask running;
  log::trace(kNetworkConnectionLog,
             fmt::format("Starting process_connection loop for id={}, {}", ctx->id, ctx->flow.debug_text()));
  TaskGroup<ConnectionLoopOutcome> units(co_await asio::this_coro::executor);
  units.add(inactivity_timeout(ctx));
  units.add(stopped(std::move(manager_stop)));
  units.add(stopped(std::move(own_stop)));
  units.add(process_connection_send(ctx));
  units.add(process_connection_recv(ctx));
  co_await units.wait_activity();
  (void)units.try_next();  // a unit's fault is raised here

  ctx->cells->dead->store(true);
  if (auto host = ctx->host.lock()) host->report_connection_finished(ctx->id);
  // The units still running let go of the socket before it is closed.
  co_await units.shutdown();
  auto closed = co_await ctx->connection.close();
  if (!closed) log::debug(kNetworkConnectionLog, "Protocol connection close error: " + closed.error().message());
  log::trace(kNetworkConnectionLog, "Connection loop exited flow=" + ctx->flow.debug_text());
}

}  // namespace

std::string NetworkConnectionStats::debug_text() const {
  auto opt = [](const std::optional<Timestamp>& t) { return t ? fmt::format("Some({})", *t) : std::string("None"); };
  return fmt::format("NetworkConnectionStats {{ last_message_sent_time: {}, last_message_recv_time: {} }}",
                     opt(last_message_sent_time), opt(last_message_recv_time));
}

std::unique_ptr<NetworkConnection> NetworkConnection::create(std::weak_ptr<ConnectionProcessorHost> host,
                                                             StopToken manager_stop,
                                                             ProtocolNetworkConnection connection,
                                                             NetworkConnectionId id,
                                                             std::optional<DialInfo> dial_info) {
  std::unique_ptr<NetworkConnection> c =
      create_unstarted(std::move(host), std::move(manager_stop), std::move(connection), id, std::move(dial_info));
  c->start();
  return c;
}

void NetworkConnection::start() {
  if (!pending_processor_ || !processor_strand_) return;
  Awaitable<void> task = std::move(*pending_processor_);
  pending_processor_.reset();
  processor_.emplace(spawn_on(*processor_strand_, "connection processor", std::move(task)));
}

std::unique_ptr<NetworkConnection> NetworkConnection::create_unstarted(std::weak_ptr<ConnectionProcessorHost> host,
                                                                       StopToken manager_stop,
                                                                       ProtocolNetworkConnection connection,
                                                                       NetworkConnectionId id,
                                                                       std::optional<DialInfo> dial_info) {
  std::unique_ptr<NetworkConnection> c(new NetworkConnection());
  c->flow_ = connection.flow();
  auto [sender, receiver] = SendQueue::create();
  c->cells_ = std::make_shared<detail::ConnectionTaskCells>();
  // Idle from its creation on.
  c->cells_->last_activity_ns.store(steady_now_ns());
  c->stop_source_.emplace();
  c->sender_.emplace(std::move(sender));

  uint32_t timeout_ms = 60'000;
  if (auto h = host.lock()) timeout_ms = h->connection_inactivity_timeout_ms();
  auto ctx = std::make_shared<TaskContext>(TaskContext{std::move(host), id, c->flow_, std::move(connection),
                                                       std::move(receiver), c->cells_,
                                                       static_cast<int64_t>(timeout_ms) * 1'000'000});
  c->processor_strand_.emplace(asio::make_strand(current_executor()));
  c->pending_processor_.emplace(process_connection(std::move(ctx), c->stop_source_->token(), std::move(manager_stop)));
  c->established_time_ = monotonic_timestamp();
  c->connection_id_ = id;
  c->opt_dial_info_ = std::move(dial_info);
  return c;
}

std::size_t NetworkConnection::running_task_count() { return g_running_tasks.load(); }

NetworkConnection::~NetworkConnection() {
  if (ref_count_ != 0 && stop_source_)
    log::error(kNetworkConnectionLog, "ref_count for network connection should be zero: " + debug_text());
}

bool NetworkConnection::is_dead() const { return cells_->dead->load(); }

NetworkConnectionStats NetworkConnection::stats() const {
  std::lock_guard lock(cells_->stats_mutex);
  return cells_->stats;
}

ConnectionHandle NetworkConnection::handle() const {
  return ConnectionHandle(connection_id_, flow_, *sender_, cells_->dead);
}

void NetworkConnection::protect(NetworkNodeRefPtr node) {
  protected_nr_ = std::move(node);
  cells_->protected_flag.store(true);
}

void NetworkConnection::unprotect() {
  protected_nr_.reset();
  cells_->protected_flag.store(false);
}

void NetworkConnection::remove_ref() {
  if (ref_count_ == 0) {
    log::error(kNetworkConnectionLog, "ref_count underflow on network connection: " + debug_text());
    return;
  }
  --ref_count_;
}

void NetworkConnection::close() {
  cells_->dead->store(true);
  stop_source_.reset();  // fires the task's own stop token
}

std::optional<MustJoinHandle<void>> NetworkConnection::take_processor() {
  return std::exchange(processor_, std::nullopt);
}

std::string NetworkConnection::describe(Timestamp now) const {
  auto since = [now](const std::optional<Timestamp>& t) {
    if (!t) return std::string("---");
    return format_duration_us(now > *t ? now - *t : 0);
  };
  const NetworkConnectionStats s = stats();
  std::string text = fmt::format("{} | {} | est {} sent {} rcvd {} refcount {}", flow_, connection_id_,
                                 since(established_time_), since(s.last_message_sent_time),
                                 since(s.last_message_recv_time), ref_count_);
  if (protected_nr_) text += " PROTECTED:" + protected_nr_->to_string();
  return text;
}

std::string NetworkConnection::debug_text() const {
  return fmt::format(
      "NetworkConnection {{ connection_id: {}, opt_dial_info: {}, flow: {}, processor: {}, established_time: {}, "
      "stats: {}, sender: .., stop_source: {}, protected_nr: {}, ref_count: {} }}",
      connection_id_, opt_dial_info_ ? "Some(" + opt_dial_info_->debug_text() + ")" : std::string("None"),
      flow_.debug_text(), processor_ ? "Some(MustJoinHandle)" : "None", established_time_, stats().debug_text(),
      stop_source_ ? "Some(StopSource)" : "None", protected_nr_ ? "Some(" + protected_nr_->to_string() + ")" : "None",
      ref_count_);
}

std::string ConnectionSendResult::debug_text() const {
  if (is_sent()) return "Sent";
  return fmt::format("NotSent({} bytes, {})", message_->size(),
                     reason_ == ConnectionNotSentReason::QueueFull ? "queue full" : "dead");
}

ConnectionSendResult ConnectionHandle::send(Message message) const {
  if (dead_->load()) return ConnectionSendResult::not_sent(std::move(message), ConnectionNotSentReason::Dead);
  switch (channel_.push(message)) {
    case SendQueuePush::Queued: return ConnectionSendResult::sent();
    case SendQueuePush::Full:
      return ConnectionSendResult::not_sent(std::move(message), ConnectionNotSentReason::QueueFull);
    case SendQueuePush::Closed: break;
  }
  return ConnectionSendResult::not_sent(std::move(message), ConnectionNotSentReason::Dead);
}

std::string ConnectionHandle::debug_text() const {
  return fmt::format("ConnectionHandle {{ connection_id: {}, flow: {}, channel: .., dead: {} }}", connection_id_,
                     flow_.debug_text(), dead_->load());
}

}  // namespace lumerk
