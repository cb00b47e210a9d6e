// What a person is told when a pasted contact invite or device-pairing
// code cannot be used, or when an action cannot reach a peer's devices:
// one sentence saying what is wrong and what to do, which keeps the prefix
// of the step that failed. Where the sentence
// replaces a lower layer's text (a key parser's, the network core's), that
// text goes to the program's log, with the pasted key left out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "src/lumerk_service/network_service.h"

namespace messenger {

// The answer of an import of `pasted` that failed with `failure`.
std::string invite_failure_sentence(std::string_view pasted, std::string failure);

// Why the own invite is not there yet while the identity directory is not
// published, in the network's state now: the Security pane's invite box
// shows it until the invite comes.
std::string invite_wait_reason(const NetworkState& network);

// How much of a pasted text tells what it is ("tarnmsg://contact/").
inline constexpr std::size_t kPastedHeadLength = 18;

// The answer of an identity send that failed with `failure`, the code
// beginning with `pasted_head` (its first kPastedHeadLength characters,
// trimmed: the rest holds the code's one-time token).
std::string pairing_failure_sentence(std::string_view pasted_head, std::string failure);

// The answer of the page action `action` that failed with `failure`: a
// failed look-up of a peer's devices (its notes name the devices and the
// network core's reasons) becomes one sentence, what came before it kept;
// any other failure stays as it is.
std::string action_failure_sentence(std::string_view action, std::string failure);

}  // namespace messenger
