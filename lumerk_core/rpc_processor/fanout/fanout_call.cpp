#include "lumerk_core/rpc_processor/fanout/fanout_call.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <mutex>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/routing_table/node_refs/get_nodes.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_tools/future_queue.h"
#include "lumerk_tools/race.h"
#include "lumerk_tools/task_group.h"
#include "lumerk_tools/timer.h"

namespace lumerk {

namespace {

constexpr std::string_view kFanoutCallLog = "fanout";
constexpr uint32_t kFanoutTickMs = 100;
constexpr uint64_t kFanoutMinWaitUs = 1000;

Timestamp fanout_saturating_add(Timestamp t, uint64_t d) {
  return d > std::numeric_limits<Timestamp>::max() - t ? std::numeric_limits<Timestamp>::max() : t + d;
}

Awaitable<RPCResult<FanoutTaskEnd>> fanout_tick(StopToken done) {
  Timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(kFanoutTickMs));
  auto waiting = race_first(done.wait(), timer.async_wait(asio::deferred));
  std::optional<std::monostate> stopped = co_await std::move(waiting);
  co_return stopped ? FanoutTaskEnd::Finished : FanoutTaskEnd::Tick;
}

}  // namespace

FanoutCallOutput fanout_call_output(FanoutCallDisposition disposition, PeerList peers) {
  return FanoutCallOutput{std::move(peers), disposition};
}

Destination fanout_call_destination(NodeRef node, RoutingDomain domain, SafetySelection safety) {
  NodeRefFilter filter;
  filter.routing_domain_set = RoutingDomainSet{domain};
  return Destination::direct(FilteredNodeRef(std::move(node), filter, Sequencing::PreferUnordered), safety);
}

RPCResult<FanoutCallOutput> find_node_fanout_output(RPCNetworkResult<PeerList> result) {
  if (!result) return err(std::move(result.error()));
  if (result->is_value()) return FanoutCallOutput{std::move(*result).value(), FanoutCallDisposition::Accepted};
  if (result->is_timeout()) return FanoutCallOutput{{}, FanoutCallDisposition::Timeout};
  return FanoutCallOutput{{}, FanoutCallDisposition::Rejected};
}

bool peers_meet_capabilities(const PeerList& peers, const std::vector<Capability>& capabilities) {
  return std::all_of(peers.begin(), peers.end(), [&](const SharedPeerInfo& peer) {
    const std::vector<Capability>& offered = peer->node_info().capabilities();
    return std::all_of(capabilities.begin(), capabilities.end(), [&](const Capability& wanted) {
      return std::find(offered.begin(), offered.end(), wanted) != offered.end();
    });
  });
}

std::string_view to_string(FanoutResultKind kind) {
  switch (kind) {
    case FanoutResultKind::Incomplete: return "Incomplete";
    case FanoutResultKind::Timeout: return "Timeout";
    case FanoutResultKind::Consensus: return "Consensus";
    case FanoutResultKind::Exhausted: return "Exhausted";
  }
  return "Unknown";
}

// Shared by the run and its lanes; every access under `mutex`, which is
// never held across a wait.
struct FanoutCall::Context {
  explicit Context(FanoutQueueSettings settings, Timestamp now)
      : queue(std::move(settings)), stop_source(std::in_place), last_accepted_at(now) {}

  std::mutex mutex;
  FanoutQueue queue;
  std::optional<Timestamp> finished_at;  // the first done verdict
  FanoutResult result;
  std::optional<StopSource> stop_source;  // dropped by the first done verdict
  Timestamp last_accepted_at;
  FanoutVerdict verdict = FanoutVerdict::NotDone;
};

void FanoutCall::seed_closest_nodes(FanoutQueue& queue, Timestamp cur_ts) const {
  get_nodes::EntryFilters filters;
  filters.push_back([this](const get_nodes::Snapshot& entry, Timestamp) {
    if (!entry) return false;
    SharedPeerInfo peer = get_nodes::snapshot_peer_info(*entry, RoutingDomain::PublicInternet);
    return peer && (!node_filter || node_filter(peer));
  });
  std::vector<NodeRef> closest = routing_table->find_closest_nodes(
      node_count, hash_coordinate, std::move(filters),
      [](const get_nodes::Snapshot& entry) { return get_nodes::snapshot_node_ref(entry); });
  queue.update(closest, cur_ts);
}

PeerList FanoutCall::filter_peers(const PeerList& peers) const {
  PeerList kept;
  for (const SharedPeerInfo& peer : peers)
    if (!node_filter || node_filter(peer)) kept.push_back(peer);
  return kept;
}

FanoutVerdict FanoutCall::evaluate(Context& context) const {
  if (context.verdict == FanoutVerdict::DoneStopLanes) return context.verdict;
  FanoutResult result;
  bool window_open = false;
  const std::vector<NodeId>& ids = context.queue.node_ids();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const FanoutNode& node = context.queue.node(ids[i]);
    const bool in_window = i < consensus_width;
    switch (node.state.status) {
      case FanoutNodeStatus::Queued:
      case FanoutNodeStatus::InProgress:
        if (in_window) window_open = true;
        break;
      case FanoutNodeStatus::Accepted:
        result.value_nodes.push_back(node.node_ref);
        if (in_window) result.consensus_nodes.push_back(node.node_ref);
        break;
      case FanoutNodeStatus::Stale: result.value_nodes.push_back(node.node_ref); break;
      case FanoutNodeStatus::Timeout:
      case FanoutNodeStatus::Rejected:
      case FanoutNodeStatus::Disqualified: break;
    }
  }
  result.kind = result.consensus_nodes.size() >= consensus_count ? FanoutResultKind::Consensus
                : window_open                                    ? FanoutResultKind::Incomplete
                                                                 : FanoutResultKind::Exhausted;
  const FanoutVerdict verdict = check_done ? check_done(result) : FanoutVerdict::NotDone;
  context.result = std::move(result);
  context.verdict = verdict;
  if (verdict != FanoutVerdict::NotDone) {
    if (!context.finished_at) context.finished_at = monotonic_timestamp();
    context.stop_source.reset();  // wakes the waiting lanes and the tick
  }
  return verdict;
}

Awaitable<RPCResult<FanoutTaskEnd>> FanoutCall::lane(std::string lane_label, std::shared_ptr<Context> context,
                                                     StopToken done) const {
  const std::string& log_key = context->queue.log_key();
  const auto log_lane = [&](std::string_view message) {
    core_log(log::Level::Debug, kFanoutCallLog, log_key,
             [&] { return label + "[" + lane_label + "]: " + std::string(message); });
  };
  for (;;) {
    RPCResult<BoundedReceiver<FanoutWork>> receiver = [&] {
      std::lock_guard lock(context->mutex);
      log_lane("Requesting work");
      return context->queue.next(lane_label);
    }();
    if (!receiver) co_return err(std::move(receiver.error()));
    auto receiving = receiver->recv(done);
    std::optional<FanoutWork> work = co_await std::move(receiving);
    if (!work) {
      log_lane("Lane done");
      co_return FanoutTaskEnd::Finished;
    }
    auto calling = call_routine(work->node_ref);
    // Raced as a deferred wait: a call that ends first (nearly every one)
    // cancels it with an error code, where the token's coroutine wait
    // threw its cancellation once a call.
    auto racing = race_first(std::move(calling), work->stop_token.async_wait(asio::deferred));
    std::optional<RPCResult<FanoutCallOutput>> called = co_await std::move(racing);
    if (!called) {
      log_lane("Work cancelled, lane checking for more work");
      continue;
    }
    if (!*called) {
      log_lane("Error occurred, terminating fanout: " + called->error().to_string());
      co_return err(std::move(called->error()));
    }
    std::vector<NodeRef> registered = routing_table->register_nodes_with_peer_info_list(filter_peers((*called)->peers));
    std::lock_guard lock(context->mutex);
    const Timestamp now = monotonic_timestamp();
    FanoutQueue& queue = context->queue;
    switch ((*called)->disposition) {
      case FanoutCallDisposition::Timeout: queue.timeout(std::move(work->node_ref), now); break;
      case FanoutCallDisposition::Disqualified: queue.disqualified(std::move(work->node_ref), now); break;
      case FanoutCallDisposition::Rejected: queue.rejected(std::move(work->node_ref), now); break;
      case FanoutCallDisposition::Stale: queue.stale(std::move(work->node_ref), now); break;
      case FanoutCallDisposition::Accepted: queue.accepted(std::move(work->node_ref), now); break;
      case FanoutCallDisposition::AcceptedNewerValue:
        queue.all_accepted_to_queued(now);
        queue.accepted(std::move(work->node_ref), now);
        break;
      case FanoutCallDisposition::AcceptedOlderValue:
        queue.all_accepted_to_stale(now);
        queue.accepted(std::move(work->node_ref), now);
        break;
    }
    if ((*called)->disposition >= FanoutCallDisposition::Accepted) context->last_accepted_at = now;
    queue.update(registered, now);
    switch (evaluate(*context)) {
      case FanoutVerdict::NotDone: log_lane("Work done, lane checking for more work"); break;
      case FanoutVerdict::DoneLetLanesFinish:
        log_lane("Fanout done, letting other lanes complete");
        co_return FanoutTaskEnd::Finished;
      case FanoutVerdict::DoneStopLanes:
        log_lane("Fanout done, terminating all other lanes");
        co_return FanoutTaskEnd::StopAll;
    }
  }
}

Awaitable<RPCResult<FanoutResult>> FanoutCall::run(std::vector<NodeRef> init_nodes, StopToken stop_token,
                                                   bool no_in_progress_timeout) const {
  auto running = run_on_strand(std::move(init_nodes), std::move(stop_token), no_in_progress_timeout);
  co_return co_await on_own_strand(std::move(running));
}

Awaitable<RPCResult<FanoutResult>> FanoutCall::run_on_strand(std::vector<NodeRef> init_nodes, StopToken stop_token,
                                                             bool no_in_progress_timeout) const {
  const HashCoordinate target = hash_coordinate;
  FanoutQueueSettings settings{label,
                               log_key,
                               target.kind(),
                               [target](const NodeId& a, const NodeId& b) -> std::weak_ordering {
                                 return hash_coordinate_distance(a.bytes(), target.bytes()) <=>
                                        hash_coordinate_distance(b.bytes(), target.bytes());
                               },
                               consensus_count,
                               consensus_width,
                               no_in_progress_timeout
                                   ? std::nullopt
                                   : std::optional(in_progress_timeout_for(internal_config().network.rpc.timeout_ms)),
                               rejections_cut};
  auto context = std::make_shared<Context>(std::move(settings), monotonic_timestamp());
  const auto log_queue = [&](std::string_view what) {
    core_log(log::Level::Debug, kFanoutCallLog, context->queue.log_key(),
             [&] { return label + ": " + std::string(what) + " FanoutQueue:\n" + context->queue.to_string(); });
  };
  const auto take_result = [&] {
    FanoutResult result = std::move(context->result);
    context->result = FanoutResult{};
    return result;
  };
  StopToken done;
  {
    std::lock_guard lock(context->mutex);
    const Timestamp now = monotonic_timestamp();
    seed_closest_nodes(context->queue, now);
    context->queue.update(init_nodes, now);
    if (evaluate(*context) != FanoutVerdict::NotDone) co_return take_result();
    if (!context->stop_source) co_return err(RPCError::internal("should have stop source"));
    done = context->stop_source->token();
  }

  // Every lane takes its copy of the token here, at its creation: a lane
  // first run after the first done verdict still ends cleanly.
  TaskGroup<RPCResult<FanoutTaskEnd>> group(co_await asio::this_coro::executor);
  for (uint64_t i = 0; i < lane_count; ++i) group.add(lane("lane#" + std::to_string(i), context, done));
  group.add(fanout_tick(done));

  const auto time_out = [&] {
    std::lock_guard lock(context->mutex);
    context->queue.all_unfinished_to_timeout(monotonic_timestamp());
    log_queue("Timeout");
    if (evaluate(*context) == FanoutVerdict::NotDone) context->result.kind = FanoutResultKind::Timeout;
    return take_result();
  };
  const auto finish = [&] {
    std::lock_guard lock(context->mutex);
    log_queue("Finished");
    return take_result();
  };

  // A fanout given up by its caller (the cancellation of this operation)
  // still ends its lanes and waits for them: they use this object and the
  // context, which go with the caller.
  std::optional<RPCResult<FanoutResult>> outcome;
  std::exception_ptr abandoned;
  try {
    Timestamp deadline = fanout_saturating_add(monotonic_timestamp(), timeout_us);
    const Executor executor = co_await asio::this_coro::executor;
    while (!outcome) {
      const Timestamp now = monotonic_timestamp();
      {
        std::lock_guard lock(context->mutex);
        if (!context->finished_at)
          deadline = std::max(deadline, fanout_saturating_add(context->last_accepted_at, timeout_us));
      }
      if (deadline <= now) {
        outcome = time_out();
        break;
      }
      const uint64_t wait_ms =
          std::min<uint64_t>(std::max(deadline - now, kFanoutMinWaitUs) / 1000, std::numeric_limits<uint32_t>::max());
      std::optional<RPCResult<FanoutTaskEnd>> ended = group.try_next();
      bool timer_fired = false;
      if (!ended && group.size() != 0 && !stop_token.is_stopped()) {
        Timer timer(executor);
        timer.expires_after(std::chrono::milliseconds(wait_ms));
        auto activity = race_first(group.wait_activity(), stop_token.async_wait(asio::deferred));
        auto waiting = race_first(std::move(activity), timer.async_wait(asio::deferred));
        std::optional<std::optional<std::monostate>> woke = co_await std::move(waiting);
        timer_fired = !woke;
        ended = group.try_next();
      }
      if (!ended) {
        if (group.size() == 0) {
          outcome = finish();
        } else if (stop_token.is_stopped()) {
          outcome = err(RPCError::ignore("fanout cancelled"));
        } else if (timer_fired) {
          outcome = time_out();
        }
        continue;
      }
      if (!*ended) {
        outcome = err(std::move(ended->error()));
        continue;
      }
      switch (**ended) {
        case FanoutTaskEnd::StopAll: outcome = finish(); break;
        case FanoutTaskEnd::Finished: {
          if (!done_grace) break;
          std::optional<std::pair<Timestamp, FanoutResult>> finished;
          {
            std::lock_guard lock(context->mutex);
            if (context->finished_at) finished.emplace(*context->finished_at, context->result);
          }
          if (finished)
            deadline =
                std::min(deadline, fanout_saturating_add(finished->first, done_grace(std::move(finished->second))));
          break;
        }
        case FanoutTaskEnd::Tick: {
          std::lock_guard lock(context->mutex);
          context->queue.send_more_work(monotonic_timestamp());
          if (group.size() != 0) group.add(fanout_tick(done));
          break;
        }
      }
    }
  } catch (...) {
    abandoned = std::current_exception();
  }
  // Whatever ended the loop, a cancellation arriving now must not cut the
  // wait for the lanes short: they would outlive this frame.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  co_await detail::end_run(group, abandoned);  // cancels the lanes still running
  co_return std::move(*outcome);
}

}  // namespace lumerk
