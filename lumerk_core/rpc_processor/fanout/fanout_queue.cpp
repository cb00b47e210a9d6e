#include "lumerk_core/rpc_processor/fanout/fanout_queue.h"

#include <algorithm>
#include <cctype>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

constexpr std::string_view kFanoutQueueLog = "fanout";

TimestampDuration fanout_queue_elapsed(Timestamp from, Timestamp to) { return to > from ? to - from : 0; }

}  // namespace

std::string_view to_string(FanoutNodeStatus status) {
  switch (status) {
    case FanoutNodeStatus::Queued: return "Queued";
    case FanoutNodeStatus::InProgress: return "InProgress";
    case FanoutNodeStatus::Timeout: return "Timeout";
    case FanoutNodeStatus::Rejected: return "Rejected";
    case FanoutNodeStatus::Accepted: return "Accepted";
    case FanoutNodeStatus::Stale: return "Stale";
    case FanoutNodeStatus::Disqualified: return "Disqualified";
  }
  return "Unknown";
}

void FanoutNodeState::set_status(FanoutNodeStatus new_status, Timestamp ts) {
  last = ts;
  auto old = std::make_unique<FanoutNodeState>();
  old->status = status;
  old->since = since;
  old->last = last;
  old->previous = std::move(previous);
  previous = std::move(old);
  status = new_status;
  since = ts;
  last = ts;
}

std::string FanoutNodeState::to_string() const {
  std::string out;
  for (const FanoutNodeState* s = this; s; s = s->previous.get()) {
    if (s != this) out += "<--";
    out += lumerk::to_string(s->status);
    if (s->last != s->since) out += "(" + std::to_string(fanout_queue_elapsed(s->since, s->last)) + ")";
    if (!s->previous) out += "@" + std::to_string(s->since);
  }
  return out;
}

void FanoutQueue::debug(const std::function<std::string()>& text) const {
  core_log(log::Level::Debug, kFanoutQueueLog, settings_.log_key, [&] { return settings_.label + text(); });
}

void FanoutQueue::update(const std::vector<NodeRef>& new_nodes, Timestamp cur_ts) {
  for (const NodeRef& node_ref : new_nodes) {
    std::optional<NodeId> id = node_ref.node_ids().typed_group_get(settings_.crypto_kind);
    if (!id || nodes_.contains(*id)) continue;
    StopSource source;
    StopToken token = source.token();
    FanoutNode node{node_ref, std::move(source), std::move(token), {}};
    node.state.since = cur_ts;
    node.state.last = cur_ts;
    nodes_.emplace(*id, std::move(node));
    node_ids_.push_back(std::move(*id));
  }
  if (node_ids_.size() >= 2)
    std::sort(node_ids_.begin(), node_ids_.end(),
              [&](const NodeId& a, const NodeId& b) { return settings_.node_sort(a, b) < 0; });
  disqualify_surplus(cur_ts);
  for (auto& [id, node] : nodes_)
    if (is_unfinished(node.state.status)) node.state.last = cur_ts;
  debug([&] {
    std::string text = ": FanoutQueue::update:\n";
    if (!new_nodes.empty()) {
      text += "new_nodes:";
      for (std::size_t i = 0; i < new_nodes.size(); ++i) text += (i ? "," : "") + new_nodes[i].to_string();
      text += "\n";
    }
    return text + to_string() + "\n";
  });
}

void FanoutQueue::disqualify_surplus(Timestamp cur_ts) {
  uint64_t rejected_run = 0;
  bool cut = false;
  for (std::size_t i = 0; i < node_ids_.size(); ++i) {
    FanoutNode& node = nodes_.at(node_ids_[i]);
    const FanoutNodeStatus status = node.state.status;
    if (!is_unfinished(status)) {
      if (status == FanoutNodeStatus::Rejected) {
        rejected_run += 1;
        if (settings_.rejections_cut && rejected_run >= settings_.consensus_count) cut = true;
      } else {
        rejected_run = 0;
      }
      continue;
    }
    if (cut || (settings_.consensus_width != 0 && i >= settings_.consensus_width)) {
      node.state.set_status(FanoutNodeStatus::Disqualified, cur_ts);
      node.stop_source.reset();  // fires every copy of the node's token
    }
  }
}

RPCResult<BoundedReceiver<FanoutWork>> FanoutQueue::next(std::string lane_label) {
  auto [reply, receiver] = bounded_channel<FanoutWork>(1);
  const Timestamp now = monotonic_timestamp();
  requests_.push_back(WorkRequest{std::move(lane_label), std::move(reply), now});
  send_more_work(now);
  return std::move(receiver);
}

void FanoutQueue::send_more_work(Timestamp cur_ts) {
  std::vector<const NodeRef*> slow;
  uint64_t count = 0;
  bool counting = true;
  const std::optional<uint64_t>& limit = settings_.in_progress_timeout_us;
  for (const NodeId& id : node_ids_) {
    if (requests_.empty()) return;
    bool throttled = false;
    if (limit) {
      if (count >= settings_.consensus_count + slow.size()) return;
      throttled = !slow.empty();
    }
    FanoutNode& node = nodes_.at(id);
    switch (node.state.status) {
      // A stale node (an older value, or none) can never join the
      // consensus, so like a node that failed it leaves its place to the
      // next candidate. Counted as settled, it stopped the serving with
      // too few accepting nodes ahead for a consensus, and the search then
      // waited for its deadline with candidates still queued.
      case FanoutNodeStatus::Timeout:
      case FanoutNodeStatus::Rejected:
      case FanoutNodeStatus::Disqualified:
      case FanoutNodeStatus::Stale: break;
      case FanoutNodeStatus::Accepted:
        if (counting) count += 1;
        break;
      case FanoutNodeStatus::InProgress:
        if (!limit) {
          if (counting) count += 1;
        } else if (fanout_queue_elapsed(node.state.since, cur_ts) > *limit) {
          slow.push_back(&node.node_ref);
          if (counting) count += 1;
        } else {
          counting = false;
        }
        break;
      case FanoutNodeStatus::Queued: {
        bool sent = false;
        while (!requests_.empty() && !sent) {
          WorkRequest request = std::move(requests_.front());
          requests_.pop_front();
          if (throttled)
            debug([&] { return ": Throttle unlock due to " + std::to_string(slow.size()) + " slow nodes"; });
          if (!request.reply.try_send(FanoutWork{node.node_ref, node.stop_token})) continue;  // the lane went away
          sent = true;
          node.state.set_status(FanoutNodeStatus::InProgress, cur_ts);
          debug([&] {
            return ": Queue sent more work " + std::to_string(fanout_queue_elapsed(request.requested_at, cur_ts)) +
                   " after request to " + request.lane_label + " => " + node.node_ref.to_string();
          });
        }
        counting = false;
        break;
      }
    }
  }
}

FanoutNode& FanoutQueue::node_of(const NodeRef& node_ref) {
  std::optional<NodeId> id = unwrap_or_log(node_ref.node_ids().typed_group_get(settings_.crypto_kind));
  auto found = nodes_.find(*id);
  std::optional<FanoutNode*> node = found == nodes_.end() ? std::nullopt : std::optional(&found->second);
  return *unwrap_or_log(node);
}

const FanoutNode& FanoutQueue::node(const NodeId& id) const {
  auto found = nodes_.find(id);
  std::optional<const FanoutNode*> node = found == nodes_.end() ? std::nullopt : std::optional(&found->second);
  return *unwrap_or_log(node);
}

void FanoutQueue::report(NodeRef node_ref, FanoutNodeStatus status, Timestamp cur_ts) {
  FanoutNode& node = node_of(node_ref);
  if (node.state.status != FanoutNodeStatus::InProgress) {
    std::string what(lumerk::to_string(status));
    std::transform(what.begin(), what.end(), what.begin(), [](unsigned char c) { return std::tolower(c); });
    core_log(log::Level::Error, kFanoutQueueLog, settings_.log_key, what + ": node should be in progress");
    return;
  }
  node.state.set_status(status, cur_ts);
  if (status == FanoutNodeStatus::Rejected) disqualify_surplus(cur_ts);
}

void FanoutQueue::move_all(FanoutNodeStatus from, FanoutNodeStatus to, Timestamp cur_ts) {
  for (auto& [id, node] : nodes_)
    if (node.state.status == from) node.state.set_status(to, cur_ts);
}

void FanoutQueue::all_unfinished_to_timeout(Timestamp cur_ts) {
  for (auto& [id, node] : nodes_)
    if (is_unfinished(node.state.status)) node.state.set_status(FanoutNodeStatus::Timeout, cur_ts);
}

std::string FanoutQueue::to_string() const {
  std::string out = "nodes:\n";
  for (std::size_t i = 0; i < node_ids_.size(); ++i) {
    if (i) out += "\n";
    out += "    " + node_ids_[i].to_string() + ": " + nodes_.at(node_ids_[i]).state.to_string();
  }
  return out;
}

}  // namespace lumerk
