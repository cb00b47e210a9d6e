// The decode of one received message: the body read as a signed operation,
// its signature checked for the key the header says it was addressed to,
// the operation decoded (with every peer info it carries checked), then,
// for an answer, the context its question was registered with fetched, and
// the whole validated. No signature is checked on a runtime thread: a body
// under 8,192 bytes that is unsigned, and whose peer infos are all ones
// the verified-signature cache passed before, is read on the calling task
// (with one yield from 1,024 bytes on); any other is read, checked and
// decoded in one CPU-pool job, one hand-off a message.
#pragma once

#include <functional>
#include <optional>

#include "lumerk_core/crypto/component_directory.h"
#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/rpc_coders/operations/operation.h"
#include "lumerk_core/rpc_coders/operations/operation_validate.h"
#include "lumerk_core/rpc_coders/rpc_error.h"
#include "lumerk_core/rpc_processor/answers/message_header.h"
#include "lumerk_tools/asio.h"

namespace lumerk {

struct DecodedRPCOperation {
  RPCOperation operation;
  // The key whose signature was verified; none for an unsigned operation.
  std::optional<PublicKey> signer;
};

// The question waiter's get_op_context.
using QuestionContextLookup = std::function<RPCResult<SharedValidateContext>(uint64_t op_id)>;

// `registry` holds Crypto, the routing table as PeerInfoRoutingTable and,
// once the DHT is there, DHTRecordChecks. Without Crypto or the routing
// table: Internal (this node is not set up to receive).
Awaitable<RPCResult<DecodedRPCOperation>> decode_rpc_operation(ComponentDirectoryHandle registry,
                                                               const ReceivedRPCMessage& message,
                                                               QuestionContextLookup question_context);

}  // namespace lumerk
