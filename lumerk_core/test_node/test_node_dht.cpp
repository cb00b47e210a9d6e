// The commands on DHT records, through the core's routing context (its
// default Safe selection; "dht_open ... direct" opens a record without
// safety routes). A record key and a key pair are answered in full
// (their secret parts included) only where the command made them; errors
// never name them.
#include <chrono>

#include "lumerk_core/test_node/test_node.h"

#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_core/test_node/test_node_reply.h"

namespace lumerk::test_node {

namespace {

std::string opaque_text(const RecordKey& key) { return OpaqueRecordKey(key.kind(), key.value().key).to_string(); }

// A value as the replies give it: "seq", "data" in hexadecimal and "writer".
nlohmann::json value_reply(const std::optional<ValueData>& value) {
  if (!value) return nullptr;
  return nlohmann::json{{"seq", value->seq}, {"data", hex_of(value->data)}, {"writer", value->writer.to_string()}};
}

}  // namespace

Awaitable<nlohmann::json> TestNode::dht(const Command& command) {
  const std::string_view name = command_name(command);
  APIResult<RoutingContext> context = api_.routing_context();
  if (!context) co_return error_reply(name, context.error().to_string());
  if (const auto* c = std::get_if<DhtCreateCommand>(&command)) {
    auto creating = dht_create(*context, *c);
    co_return co_await std::move(creating);
  }
  if (const auto* o = std::get_if<DhtOpenCommand>(&command)) {
    auto opening = dht_open(*context, *o);
    co_return co_await std::move(opening);
  }
  if (const auto* s = std::get_if<DhtSetCommand>(&command)) {
    auto setting = dht_set(*context, *s);
    co_return co_await std::move(setting);
  }
  if (const auto* g = std::get_if<DhtGetCommand>(&command)) {
    auto getting = dht_get(*context, *g);
    co_return co_await std::move(getting);
  }
  if (const auto* f = std::get_if<DhtFlushCommand>(&command)) {
    auto flushing = dht_flush(*context, *f);
    co_return co_await std::move(flushing);
  }
  auto closing = dht_close(*context, std::get<DhtCloseCommand>(command));
  co_return co_await std::move(closing);
}

void TestNode::remember_open(const DHTRecordDescriptor& descriptor) {
  open_records_[opaque_text(descriptor.key())] = descriptor.schema().max_subkey();
}

std::optional<std::string> TestNode::subkey_outside(const RecordKey& key, uint32_t subkey) const {
  const auto found = open_records_.find(opaque_text(key));
  if (found == open_records_.end() || subkey <= found->second) return std::nullopt;
  return "subkey " + std::to_string(subkey) + " is not in the record (subkeys 0 to " + std::to_string(found->second) +
         ")";
}

// "key" (with its encryption key), "owner" (its public key), "owner_keypair"
// (what dht_open takes as the writer) and "subkeys" (how many).
Awaitable<nlohmann::json> TestNode::dht_create(RoutingContext context, const DhtCreateCommand& command) {
  auto creating = context.create_dht_record(command.schema, std::nullopt, kCryptoKindLMK0);
  APIResult<DHTRecordDescriptor> created = co_await std::move(creating);
  if (!created) co_return error_reply("dht_create", created.error().to_string());
  remember_open(*created);
  nlohmann::json reply = ok_reply("dht_create");
  reply["key"] = created->key().secret_text();
  reply["owner"] = created->owner().to_string();
  const std::optional<KeyPair> owner = created->owner_keypair();
  reply["owner_keypair"] = owner ? nlohmann::json(owner->secret_text()) : nlohmann::json(nullptr);
  reply["subkeys"] = created->schema().subkey_count();
  co_return reply;
}

// "owner" and "subkeys". A direct open goes to the storage manager with an
// Unsafe selection of the context's sequencing: the record's later gets
// and sets (and the open's own inspection) then ask the nodes straight.
Awaitable<nlohmann::json> TestNode::dht_open(RoutingContext context, const DhtOpenCommand& command) {
  APIResult<DHTRecordDescriptor> opened = err(LumerkAPIError::not_initialized());
  if (!command.direct) {
    auto opening = context.open_dht_record(command.key, command.writer);
    opened = co_await std::move(opening);
  } else if (APIResult<LumerkComponentRegistry> registry = api_.core_context(); !registry) {
    opened = err(std::move(registry.error()));
  } else if (std::shared_ptr<StorageManager> manager = registry->lookup<StorageManager>(); manager) {
    if (APIResult<void> checked = manager->check_record_key(command.key); !checked) {
      opened = err(std::move(checked.error()));
    } else {
      auto opening = manager->open_record(command.key, command.writer,
                                          SafetySelection::unsafe(context.safety_selection().sequencing()));
      opened = co_await std::move(opening);
    }
  }
  if (!opened) co_return error_reply("dht_open", opened.error().to_string());
  remember_open(*opened);
  nlohmann::json reply = ok_reply("dht_open");
  reply["owner"] = opened->owner().to_string();
  reply["subkeys"] = opened->schema().subkey_count();
  co_return reply;
}

// "newer": null when the value stands, else the newer value the record
// holds instead ("seq", "data", "writer").
Awaitable<nlohmann::json> TestNode::dht_set(RoutingContext context, const DhtSetCommand& command) const {
  if (std::optional<std::string> outside = subkey_outside(command.key, command.subkey))
    co_return error_reply("dht_set", std::move(*outside));
  auto setting = context.set_dht_value(command.key, command.subkey, command.data, std::nullopt);
  APIResult<std::optional<ValueData>> set = co_await std::move(setting);
  if (!set) co_return error_reply("dht_set", set.error().to_string());
  nlohmann::json reply = ok_reply("dht_set");
  reply["newer"] = value_reply(*set);
  co_return reply;
}

// "value": null when the subkey has none, else "seq", "data", "writer".
Awaitable<nlohmann::json> TestNode::dht_get(RoutingContext context, const DhtGetCommand& command) const {
  if (std::optional<std::string> outside = subkey_outside(command.key, command.subkey))
    co_return error_reply("dht_get", std::move(*outside));
  auto getting = context.get_dht_value(command.key, command.subkey, command.force_refresh);
  APIResult<std::optional<ValueData>> got = co_await std::move(getting);
  if (!got) co_return error_reply("dht_get", got.error().to_string());
  nlohmann::json reply = ok_reply("dht_get");
  reply["value"] = value_reply(*got);
  co_return reply;
}

// "flushed": false when the wait ended with writes still queued. A queued
// write the network's other value replaced is an error reply ("offline
// write not applied: subkey N (the network holds seq S)"): it must be
// written again.
Awaitable<nlohmann::json> TestNode::dht_flush(RoutingContext context, const DhtFlushCommand& command) const {
  auto flushing = context.flush_dht_record(command.key, std::chrono::milliseconds(command.wait_ms));
  APIResult<bool> flushed = co_await std::move(flushing);
  if (!flushed) co_return error_reply("dht_flush", flushed.error().to_string());
  nlohmann::json reply = ok_reply("dht_flush");
  reply["flushed"] = *flushed;
  co_return reply;
}

Awaitable<nlohmann::json> TestNode::dht_close(RoutingContext context, const DhtCloseCommand& command) {
  auto closing = context.close_dht_record(command.key);
  APIResult<void> closed = co_await std::move(closing);
  if (!closed) co_return error_reply("dht_close", closed.error().to_string());
  open_records_.erase(opaque_text(command.key));
  co_return ok_reply("dht_close");
}

}  // namespace lumerk::test_node
