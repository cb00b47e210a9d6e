// A lumerk-test-node command line on arbitrary bytes: either refused with
// a reason, or a command whose arguments are what the parser promises
// (32-byte LMK0 node and route ids, UDP or TCP, 1 to 32768 message or
// blob bytes; for DHT records a valid schema, 32-byte LMK0 record keys and
// key pairs, 1 to 32768 value bytes, a flush wait within its limit).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lumerk_core/test_node/test_node_command.h"

using namespace lumerk;
using namespace lumerk::test_node;

namespace {
void check_peer(const NodeId& peer, ProtocolType protocol) {
  if (peer.kind() != kCryptoKindLMK0 || peer.bytes().size() != 32) std::abort();
  if (protocol != ProtocolType::UDP && protocol != ProtocolType::TCP) std::abort();
}
void check_record_key(const RecordKey& key) {
  if (key.kind() != kCryptoKindLMK0 || key.value().key.bytes().size() != 32) std::abort();
  if (key.value().encryption_key && key.value().encryption_key->bytes().size() != 32) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto command = parse_command(line);
  if (!command) {
    if (command.error().empty()) std::abort();
    return 0;
  }
  if (command_name(*command).empty()) std::abort();
  if (const auto* s = std::get_if<StatusCommand>(&*command)) check_peer(s->peer, s->protocol);
  if (const auto* v = std::get_if<ValidateCommand>(&*command)) check_peer(v->peer, v->protocol);
  if (const auto* m = std::get_if<AppMessageCommand>(&*command)) {
    check_peer(m->peer, m->protocol);
    if (m->message.empty() || m->message.size() > kMaxAppMessageSize) std::abort();
  }
  if (const auto* r = std::get_if<RouteMessageCommand>(&*command)) {
    if (r->route_id.kind() != kCryptoKindLMK0 || r->route_id.bytes().size() != 32) std::abort();
    if (r->message.empty() || r->message.size() > kMaxAppMessageSize) std::abort();
  }
  if (const auto* r = std::get_if<ReleasePrivateRouteCommand>(&*command))
    if (r->route_id.kind() != kCryptoKindLMK0 || r->route_id.bytes().size() != 32) std::abort();
  if (const auto* i = std::get_if<ImportPrivateRouteCommand>(&*command))
    if (i->blob.empty() || i->blob.size() > kMaxRouteBlobSize) std::abort();
  if (const auto* c = std::get_if<DhtCreateCommand>(&*command))
    if (!c->schema.validate()) std::abort();
  if (const auto* o = std::get_if<DhtOpenCommand>(&*command)) {
    check_record_key(o->key);
    if (o->writer && (o->writer->kind() != kCryptoKindLMK0 || o->writer->value().key.bytes().size() != 32 ||
                      o->writer->value().secret.bytes().size() != 32))
      std::abort();
  }
  if (const auto* s = std::get_if<DhtSetCommand>(&*command)) {
    check_record_key(s->key);
    if (s->data.empty() || s->data.size() > kMaxSubkeyValueSize) std::abort();
  }
  if (const auto* g = std::get_if<DhtGetCommand>(&*command)) check_record_key(g->key);
  if (const auto* f = std::get_if<DhtFlushCommand>(&*command)) {
    check_record_key(f->key);
    if (f->wait_ms > kMaxFlushWaitMs) std::abort();
  }
  if (const auto* c = std::get_if<DhtCloseCommand>(&*command)) check_record_key(c->key);
  // The same words again give the same command.
  auto again = parse_command(line);
  if (!again || again->index() != command->index()) std::abort();
  return 0;
}
