// A node's status as it reports it in one routing domain. It carries no
// values yet: only whether a node has reported one is kept.
#pragma once

namespace lumerk {

struct NodeStatus {
  friend bool operator==(const NodeStatus&, const NodeStatus&) = default;
};

}  // namespace lumerk
