// The candidate queue of one fanout search: every node the search has
// learned of, ordered by closeness to the target, each with its status and
// the history of its statuses. Lanes ask for work through one-slot replies
// served first come, first served; the queue gives up candidates beyond
// the consensus width and behind a run of rejections, and, with an
// in-progress time-out, hands out no more work once enough of the closest
// candidates have accepted for a consensus.
//
// The queue has no lock of its own: it lives in the fanout call's context
// and every operation runs with that context's mutex held. Nothing here
// waits.
#pragma once

#include <compare>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_core/routing_table/node_refs/node_ref.h"
#include "lumerk_core/rpc_coders/rpc_error.h"
#include "lumerk_tools/bounded_channel.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/stop_token.h"

namespace lumerk {

// Queued and InProgress are unfinished, the rest finished.
enum class FanoutNodeStatus : uint8_t {
  Queued = 0,
  InProgress = 1,
  Timeout = 2,
  Rejected = 3,
  Accepted = 4,
  Stale = 5,
  Disqualified = 6,
};
std::string_view to_string(FanoutNodeStatus status);
inline bool is_unfinished(FanoutNodeStatus status) {
  return status == FanoutNodeStatus::Queued || status == FanoutNodeStatus::InProgress;
}

// A status with when it began, when it was last seen, and what came before
// (newest first, never shortened).
struct FanoutNodeState {
  FanoutNodeStatus status = FanoutNodeStatus::Queued;
  Timestamp since = 0;
  Timestamp last = 0;
  std::unique_ptr<FanoutNodeState> previous;

  // The whole current state becomes the previous one.
  void set_status(FanoutNodeStatus new_status, Timestamp ts);
  // "Accepted<--InProgress(600)<--Queued(500)@1000".
  std::string to_string() const;
};

// A candidate handed to a lane: the node and the token that fires when the
// queue gives the candidate up.
struct FanoutWork {
  NodeRef node_ref;
  StopToken stop_token;
};

struct FanoutNode {
  NodeRef node_ref;
  std::optional<StopSource> stop_source;  // taken and dropped on disqualification
  StopToken stop_token;
  FanoutNodeState state;
};

// Less, equal or greater by closeness to the search's target.
using FanoutNodeSort = std::function<std::weak_ordering(const NodeId&, const NodeId&)>;

struct FanoutQueueSettings {
  std::string label;
  // Carried by every log record of the queue.
  std::string log_key;
  CryptoKind crypto_kind;
  FanoutNodeSort node_sort;
  uint64_t consensus_count = 0;
  uint64_t consensus_width = 0;
  // How long a candidate may be in progress before it counts as slow; none:
  // no throttle.
  std::optional<uint64_t> in_progress_timeout_us;
  // Whether a run of consensus_count rejected candidates gives up every
  // unfinished one behind it. The node search turns it off: a single
  // unreachable peer near the target must not end its search.
  bool rejections_cut = true;
};

class FanoutQueue {
 public:
  explicit FanoutQueue(FanoutQueueSettings settings) : settings_(std::move(settings)) {}

  // Adds the nodes not yet known that have an id of the queue's kind,
  // re-sorts, gives up the surplus and refreshes the unfinished ones.
  void update(const std::vector<NodeRef>& new_nodes, Timestamp cur_ts);
  // A lane's request: the receiver its candidate will come through (closed
  // when the queue goes first).
  RPCResult<BoundedReceiver<FanoutWork>> next(std::string lane_label);
  // Serves pending requests with the closest queued candidates.
  void send_more_work(Timestamp cur_ts);

  // A lane's report for the candidate it was given; a candidate no longer
  // in progress is left as it is (logged).
  void timeout(NodeRef node_ref, Timestamp cur_ts) { report(std::move(node_ref), FanoutNodeStatus::Timeout, cur_ts); }
  void rejected(NodeRef node_ref, Timestamp cur_ts) { report(std::move(node_ref), FanoutNodeStatus::Rejected, cur_ts); }
  void accepted(NodeRef node_ref, Timestamp cur_ts) { report(std::move(node_ref), FanoutNodeStatus::Accepted, cur_ts); }
  void stale(NodeRef node_ref, Timestamp cur_ts) { report(std::move(node_ref), FanoutNodeStatus::Stale, cur_ts); }
  void disqualified(NodeRef node_ref, Timestamp cur_ts) {
    report(std::move(node_ref), FanoutNodeStatus::Disqualified, cur_ts);
  }

  void all_accepted_to_queued(Timestamp cur_ts) {
    move_all(FanoutNodeStatus::Accepted, FanoutNodeStatus::Queued, cur_ts);
  }
  void all_accepted_to_stale(Timestamp cur_ts) {
    move_all(FanoutNodeStatus::Accepted, FanoutNodeStatus::Stale, cur_ts);
  }
  void all_unfinished_to_timeout(Timestamp cur_ts);

  // The candidates in closeness order, nearest first.
  const std::vector<NodeId>& node_ids() const { return node_ids_; }
  const FanoutNode& node(const NodeId& id) const;
  std::size_t pending_requests() const { return requests_.size(); }
  const std::string& label() const { return settings_.label; }
  const std::string& log_key() const { return settings_.log_key; }

  // "nodes:" and one line per candidate.
  std::string to_string() const;

 private:
  struct WorkRequest {
    std::string lane_label;
    BoundedSender<FanoutWork> reply;
    Timestamp requested_at = 0;
  };

  void disqualify_surplus(Timestamp cur_ts);
  void report(NodeRef node_ref, FanoutNodeStatus status, Timestamp cur_ts);
  void move_all(FanoutNodeStatus from, FanoutNodeStatus to, Timestamp cur_ts);
  FanoutNode& node_of(const NodeRef& node_ref);
  void debug(const std::function<std::string()>& text) const;

  FanoutQueueSettings settings_;
  std::vector<NodeId> node_ids_;
  std::map<NodeId, FanoutNode> nodes_;
  std::deque<WorkRequest> requests_;
};

}  // namespace lumerk
