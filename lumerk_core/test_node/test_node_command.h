// The line commands lumerk-test-node reads on standard input, one a line,
// words separated by blanks (spaces or tabs):
//
//   info                                  the node's id, key, published dial info
//                                         and relays
//   table                                 its routing table's entries and their states
//   attachment                            its attachment state
//   readiness                             the public internet's readiness stages;
//                                         while it waits for its dial info's
//                                         confirmation, the nodes counted and needed
//   status <node id> <udp|tcp>            a status question to a peer
//   validate <node id> <udp|tcp>          asks a peer to validate this node's dial
//                                         info of that protocol
//   app_message <node id> <udp|tcp> <hex> sends an app message straight to a peer
//   app_messages                          the app messages this node was handed
//   new_private_route                     allocates a private route of this node
//                                         (the default hop count); its id and blob
//   import_private_route <hex>            imports a peer's route blob; its route id
//   release_private_route <route id>      releases an allocated or imported route
//   route_message <route id> <hex>        sends an app message to an imported
//                                         route through the routing context (its
//                                         default Safe selection)
//   updates                               the app-message and dead-route updates
//                                         since the last "updates", oldest first
//   refusals                              what this node's handlers refused
//   quit                                  shuts the node down and ends the program
//
// A node id or route id is its typed text ("LMK0:" and unpadded base64url,
// or the base64url alone); an app message is given in hexadecimal, 1 to
// 32768 bytes, a route blob 1 to 32768 bytes. Anything else is refused with
// the reason.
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
inline constexpr std::size_t kMaxRouteBlobSize = 32'768;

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
struct NewPrivateRouteCommand {};
struct ImportPrivateRouteCommand {
  std::vector<uint8_t> blob;
};
struct ReleasePrivateRouteCommand {
  RouteId route_id;
};
struct RouteMessageCommand {
  RouteId route_id;
  std::vector<uint8_t> message;
};
struct UpdatesCommand {};
struct RefusalsCommand {};
struct QuitCommand {};

using Command = std::variant<InfoCommand, TableCommand, AttachmentCommand, ReadinessCommand, StatusCommand,
                             ValidateCommand, AppMessageCommand, AppMessagesCommand, NewPrivateRouteCommand,
                             ImportPrivateRouteCommand, ReleasePrivateRouteCommand, RouteMessageCommand,
                             UpdatesCommand, RefusalsCommand, QuitCommand>;

// The command's first word, as it is written.
std::string_view command_name(const Command& command);

// The command of one line (without its line end); the error says why it
// is not one.
Result<Command, std::string> parse_command(std::string_view line);

// "udp" or "tcp".
std::string_view protocol_word(ProtocolType protocol);

}  // namespace lumerk::test_node
