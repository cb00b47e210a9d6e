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
//   dht_create <schema json>              creates a DHT record and opens it with its
//                                         owner as writer; its key and owner
//   dht_open <record key> [<key pair>] [direct]
//                                         opens a record, with a writer for its sets;
//                                         with "direct" its gets and sets go straight
//                                         to the nodes, without safety routes
//   dht_set <record key> <subkey> <hex>   writes a subkey of an open record
//   dht_get <record key> <subkey> [force] a subkey's value: the local copy, or with
//                                         "force" the network's newest
//   dht_flush <record key> <ms>           waits up to <ms> milliseconds until the
//                                         record's writes queued while offline went
//   dht_close <record key>                closes an open record
//   quit                                  shuts the node down and ends the program
//
// A node id or route id is its typed text ("LMK0:" and unpadded base64url,
// or the base64url alone); an app message is given in hexadecimal, 1 to
// 32768 bytes, a route blob 1 to 32768 bytes. Anything else is refused with
// the reason.
//
// A record key is the text dht_create answers ("LMK0:", the key, and ":" and
// the encryption key when the record has one); a key pair is
// "LMK0:<public>:<secret>". Neither is ever repeated in an error, as both
// hold a secret. A schema is one JSON object, the rest of the line:
// {"DFLT": {"o_cnt": N}} or {"SMPL": {"o_cnt": N, "members": [{"m_key":
// "<member key>", "m_cnt": N}, ...]}}, a member key as a public key's text.
// A subkey is a decimal number within 32 bits (the record's schema decides
// which exist), a value 1 to 32768 bytes in hexadecimal, a flush's wait 0
// to 3,600,000 milliseconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/core_types/values/dht/schema/dht_schema.h"
#include "lumerk_core/net_base/types/protocol_type.h"
#include "lumerk_tools/result.h"

namespace lumerk::test_node {

// A longer line is refused unread.
inline constexpr std::size_t kMaxCommandLineSize = 70'000;
inline constexpr std::size_t kMaxAppMessageSize = 32'768;
inline constexpr std::size_t kMaxRouteBlobSize = 32'768;
inline constexpr uint32_t kMaxFlushWaitMs = 3'600'000;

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
struct DhtCreateCommand {
  DHTSchema schema;
};
struct DhtOpenCommand {
  RecordKey key;
  std::optional<KeyPair> writer;
  // "direct": the record's operations go straight to the nodes (an Unsafe
  // selection with the routing context's sequencing), without safety or
  // private routes.
  bool direct = false;
};
struct DhtSetCommand {
  RecordKey key;
  uint32_t subkey = 0;
  std::vector<uint8_t> data;
};
struct DhtGetCommand {
  RecordKey key;
  uint32_t subkey = 0;
  bool force_refresh = false;
};
struct DhtFlushCommand {
  RecordKey key;
  uint32_t wait_ms = 0;
};
struct DhtCloseCommand {
  RecordKey key;
};

using Command =
    std::variant<InfoCommand, TableCommand, AttachmentCommand, ReadinessCommand, StatusCommand, ValidateCommand,
                 AppMessageCommand, AppMessagesCommand, NewPrivateRouteCommand, ImportPrivateRouteCommand,
                 ReleasePrivateRouteCommand, RouteMessageCommand, UpdatesCommand, RefusalsCommand, QuitCommand,
                 DhtCreateCommand, DhtOpenCommand, DhtSetCommand, DhtGetCommand, DhtFlushCommand, DhtCloseCommand>;

// The command's first word, as it is written.
std::string_view command_name(const Command& command);

// The command of one line (without its line end); the error says why it
// is not one.
Result<Command, std::string> parse_command(std::string_view line);

// "udp" or "tcp".
std::string_view protocol_word(ProtocolType protocol);

}  // namespace lumerk::test_node
