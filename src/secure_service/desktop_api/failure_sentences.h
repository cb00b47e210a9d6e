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
#include "src/secure_service/directory/peer_lookup.h"

namespace messenger {

// The answer of an import of `pasted` that failed with `failure`, chosen by
// the core's kind and its step where the network refused it.
std::string invite_failure_sentence(std::string_view pasted, NetworkError failure);

// Why the own invite is not there yet while the identity directory is not
// published, in the network's state now: the Security pane's invite box
// shows it until the invite comes.
std::string invite_wait_reason(const NetworkState& network);

// How much of a pasted text tells what it is ("tarnmsg://contact/").
inline constexpr std::size_t kPastedHeadLength = 18;

// What the answer to a pasted device-pairing code may know of it: its first
// kPastedHeadLength characters, trimmed (the rest holds the code's one-time
// token), and whether all after "tkmpair1:" is of the code's Base64
// alphabet. Such a code that does not decode ends where no code can (a
// length of 1 mod 4, or bits past its last byte): it was cut short.
struct PastedPairingCode {
  std::string head;
  bool only_code_characters = false;
};
PastedPairingCode describe_pasted_pairing_code(std::string_view code);

// The answer of an identity send of `pasted` that failed with `failure`,
// chosen as an invite's is.
std::string pairing_failure_sentence(const PastedPairingCode& pasted, NetworkError failure);

// The answer of the page action `action` that failed with `failure`: a
// failed look-up of a peer's devices (its notes name the devices and the
// network core's reasons) becomes one sentence, chosen by its kind, what
// came before it kept, and the notes go to the log; any other failure
// stays as it is.
std::string action_failure_sentence(std::string_view action, const RouteFailure& failure);

}  // namespace messenger
