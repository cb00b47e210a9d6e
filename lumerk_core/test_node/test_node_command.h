// The line commands lumerk-test-node reads on standard input, one a line,
// words separated by blanks (spaces or tabs):
//
//   info                                  the node's id, key and published dial info
//   table                                 its routing table's entries and their states
//   attachment                            its attachment state
//   readiness                             the public internet's readiness stages
//   status <node id> <udp|tcp>            a status question to a peer
//   validate <node id> <udp|tcp>          asks a peer to validate this node's dial
//                                         info of that protocol
//   app_message <node id> <udp|tcp> <hex> sends an app message straight to a peer
//   app_messages                          the app messages this node was handed
//   refusals                              what this node's handlers refused
//   quit                                  shuts the node down and ends the program
//
// A node id is its typed text ("LMK0:" and unpadded base64url, or the
// base64url alone); an app message is given in hexadecimal, 1 to 32768
// bytes. Anything else is refused with the reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumerk_core/crypto/typed_key.h"
#include "lumerk_core/network_manager/types/protocol_type.h"
#include "lumerk_tools/result.h"

namespace lumerk::test_node {

// A longer line is refused unread.
inline constexpr std::size_t kMaxCommandLineSize = 70'000;
inline constexpr std::size_t kMaxAppMessageSize = 32'768;

struct InfoCommand {};
struct TableCommand {};
struct AttachmentCommand {};
struct ReadinessCommand {};
struct StatusCommand {
  NodeId peer;
  ProtocolType protocol = ProtocolType::UDP;
};
struct ValidateCommand {
  NodeId peer;
  ProtocolType protocol = ProtocolType::UDP;
};
struct AppMessageCommand {
  NodeId peer;
  ProtocolType protocol = ProtocolType::UDP;
  std::vector<uint8_t> message;
};
struct AppMessagesCommand {};
struct RefusalsCommand {};
struct QuitCommand {};

using Command = std::variant<InfoCommand, TableCommand, AttachmentCommand, ReadinessCommand, StatusCommand,
                             ValidateCommand, AppMessageCommand, AppMessagesCommand, RefusalsCommand, QuitCommand>;

// The command's first word, as it is written.
std::string_view command_name(const Command& command);

// The command of one line (without its line end); the error says why it
// is not one.
Result<Command, std::string> parse_command(std::string_view line);

// "udp" or "tcp".
std::string_view protocol_word(ProtocolType protocol);

}  // namespace lumerk::test_node
