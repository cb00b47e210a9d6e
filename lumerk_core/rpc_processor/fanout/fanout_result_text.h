// The two text forms of a fanout's result that the DHT drivers log: the
// short one ("C:3": the kind's letter and the consensus node count) and
// the long one, which adds the consensus nodes ("C:3[id,id,id]").
#pragma once

#include <string>

#include "lumerk_core/rpc_processor/fanout/fanout_call.h"

namespace lumerk {

inline char fanout_result_kind_letter(FanoutResultKind kind) {
  switch (kind) {
    case FanoutResultKind::Incomplete: return 'I';
    case FanoutResultKind::Timeout: return 'T';
    case FanoutResultKind::Consensus: return 'C';
    case FanoutResultKind::Exhausted: return 'E';
  }
  return '?';
}

inline std::string fanout_result_short_text(const FanoutResult& result) {
  return std::string(1, fanout_result_kind_letter(result.kind)) + ":" + std::to_string(result.consensus_nodes.size());
}

inline std::string fanout_result_long_text(const FanoutResult& result) {
  std::string out = fanout_result_short_text(result) + "[";
  for (std::size_t i = 0; i < result.consensus_nodes.size(); ++i) {
    if (i) out += ",";
    out += result.consensus_nodes[i].to_string();
  }
  return out + "]";
}

}  // namespace lumerk
