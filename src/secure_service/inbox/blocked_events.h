// What a blocked identity sent stays consumed: the dispatcher drops such an
// event without a trace for the sender and without an answer, and notes
// its wire id here, so that the same event, sent again by the sender's
// retry cycle after an unblock, is dropped again and never becomes an
// unread message then.
//
// The notes are bounded per account: at most 4,096, the oldest deleted
// first by the insert that goes over. Failures are ignored (the event is
// still dropped this time).
//
// Blocking: each call opens its own connection to the history database.
#pragma once

#include <cstdint>
#include <string_view>

#include "src/secure_service/state/service_state.h"

namespace messenger {

inline constexpr int64_t kMaxBlockedEventNotes = 4096;

void note_blocked_event(MessengerServiceState& state, const SecureContext& context, std::string_view wire_id,
                        int64_t sender_user_id);

// Whether `wire_id` of `sender_user_id` was consumed while the sender was
// blocked; false on any failure.
bool was_consumed_while_blocked(MessengerServiceState& state, const SecureContext& context, std::string_view wire_id,
                                int64_t sender_user_id);

}  // namespace messenger
