#include "lumerk_core/net_base/peers/rpc_stats.h"

#include "lumerk_core/lumerk_config/debug_fields.h"

namespace lumerk {

std::string RPCStats::debug_text() const {
  return config_debug::Fields("RPCStats")
      .field("messages_sent", messages_sent)
      .field("messages_rcvd", messages_rcvd)
      .field("recent_lost_questions", recent_lost_questions)
      .field("last_question_ts", last_question_ts)
      .field("last_seen_ts", last_seen_ts)
      .field("first_steady_answer_ts", first_steady_answer_ts)
      .field("first_steady_lost_question_ts", first_steady_lost_question_ts)
      .field("failed_to_send", failed_to_send)
      .field("unreachable", unreachable)
      .finish();
}

}  // namespace lumerk
