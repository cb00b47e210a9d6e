// The application's handle for talking to the overlay: it sends app
// messages to imported private routes and reaches DHT records, under one
// fixed safety selection (by default Safe: the configured hop count,
// Reliable, PreferOrdered, no preferred route). Copies share that
// selection; a routing context works as long as its API object holds a
// running core.
//
// Every operation logs its call (api_call_log.h) to "lumerk_api"; a message's
// bytes are never written to the log, only its length, and neither are a
// value's bytes, a key pair's secret half or a record's encryption key.
// Refusals found before an operation reaches the storage manager or the
// network write only the error event.
//
// Locks: none of its own. The DHT operations take the API state's lock
// briefly (the core context, the crypto component) and check a record key
// before the storage manager is reached, so a malformed key never waits for
// a record lock; the record and subkey locks are the storage manager's.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/lumerk_api/lumerk_api.h"
#include "lumerk_core/core_types/values/dht/schema/dht_schema.h"
#include "lumerk_core/core_types/values/dht_value_types.h"
#include "lumerk_core/core_types/values/set_dht_value_options.h"
#include "lumerk_core/net_base/routes/safety_selection.h"
#include "lumerk_core/routing_table/node_refs/destination.h"
#include "lumerk_tools/asio.h"

namespace lumerk {

class RoutingContext {
 public:
  // NotInitialized when the API holds no core.
  static APIResult<RoutingContext> try_new(LumerkAPI api);

  const SafetySelection& safety_selection() const { return shared_->safety_selection; }
  // "RoutingContext { ptr: 0x..., safety_selection: Safe(SafetySpec { ... }) }"
  std::string debug_text() const;

  // Where `target` goes under this context's selection: a node id resolved
  // to a node (NoConnection "could not resolve node id"), a route id to the
  // imported route (NoConnection "could not get remote private route" when
  // it is not imported, released, or unused for 300 s).
  Awaitable<APIResult<Destination>> get_destination(Target target) const;

  // Sends `message` (at most 32768 bytes) to an imported private route.
  // InvalidTarget "Only PrivateRoute targets are allowed" for a node id,
  // without a log event; the id's form is checked, then it is resolved,
  // then sent. TryAgain while the RPC processor is not started; Internal
  // "AppMessage message too long to set" for a longer message.
  Awaitable<APIResult<void>> app_message(Target target, std::vector<uint8_t> message) const;

  // --- DHT records ---
  // Every one of them: NotInitialized when the API holds no core or the
  // core has no storage manager; a record key of another kind than LMK0 is
  // Generic "unsupported record key kind", one of the wrong length "invalid
  // record key length: N != 32" (or "invalid encryption key length: ...").
  // The storage manager's own results and errors come back unchanged.
  //
  // A new record of `kind` with `schema`, owned by `owner` (a new key pair
  // when none, handed back with its secret), left open under this
  // context's selection with the owner as writer. Generic "invalid crypto
  // kind" for a kind other than LMK0 and the schema's own InvalidArgument,
  // both also on an API that was shut down; an owner of another kind is
  // Generic "unsupported crypto kind", one with a half that is not 32 bytes
  // "invalid public key length: N != 32" or "invalid secret key length:
  // N != 32".
  Awaitable<APIResult<DHTRecordDescriptor>> create_dht_record(DHTSchema schema, std::optional<KeyPair> owner,
                                                              CryptoKind kind) const;
  // Opens a record under this context's selection, remembering `writer`
  // for later sets; a record this node does not hold is fetched from the
  // network (TryAgain "offline, try again later" while offline). The
  // writer is checked as an owner of create_dht_record is.
  Awaitable<APIResult<DHTRecordDescriptor>> open_dht_record(RecordKey key, std::optional<KeyPair> writer) const;
  // Closes an open record (through any context of the same API object).
  Awaitable<APIResult<void>> close_dht_record(RecordKey key) const;
  // The value of `subkey` of an open record, or none: the local copy unless
  // `force_refresh` or none is kept, else from the network, under the
  // selection the record was opened with. InvalidArgument "record not
  // open"; TryAgain "offline, try again later" when the network is needed
  // while offline.
  Awaitable<APIResult<std::optional<ValueData>>> get_dht_value(RecordKey key, uint32_t subkey,
                                                               bool force_refresh) const;
  // Writes `data` as the next value of `subkey` of an open record, signed by
  // the writer of `options` or the one given at open or creation, under the
  // selection the record was opened with: none when the value stands, else
  // the newer value the record holds instead (the write is not applied).
  // While offline the value is stored and queued for the network unless
  // the options forbid it. The subkey, the data and the writer are the
  // storage manager's to check: InvalidArgument "record not open", Generic
  // "value is not writable" without a writer, its schema check's refusal.
  Awaitable<APIResult<std::optional<ValueData>>> set_dht_value(RecordKey key, uint32_t subkey,
                                                               std::vector<uint8_t> data,
                                                               std::optional<SetDHTValueOptions> options) const;
  // Waits until the record's writes queued while offline have gone: true at
  // once when none is queued (also for a record that is not open), false
  // when `timeout` (counted in whole milliseconds) passes first. Generic
  // "offline write not applied: ..." when a queued write met another value
  // the network holds and was given up: it was acknowledged, is on no
  // node, and must be written again (until then every flush says so).
  Awaitable<APIResult<bool>> flush_dht_record(RecordKey key, std::optional<std::chrono::nanoseconds> timeout) const;

 private:
  struct Shared {
    SafetySelection safety_selection;
  };
  RoutingContext(LumerkAPI api, std::shared_ptr<const Shared> shared)
      : api_(std::move(api)), shared_(std::move(shared)) {}
  // The bodies hold their own copy of the context.
  static Awaitable<APIResult<Destination>> get_destination_impl(RoutingContext self, Target target);
  static Awaitable<APIResult<void>> app_message_impl(RoutingContext self, Target target, std::vector<uint8_t> message);
  static Awaitable<APIResult<DHTRecordDescriptor>> create_dht_record_impl(RoutingContext self, DHTSchema schema,
                                                                          std::optional<KeyPair> owner,
                                                                          CryptoKind kind);
  static Awaitable<APIResult<DHTRecordDescriptor>> open_dht_record_impl(RoutingContext self, RecordKey key,
                                                                        std::optional<KeyPair> writer);
  static Awaitable<APIResult<void>> close_dht_record_impl(RoutingContext self, RecordKey key);
  static Awaitable<APIResult<std::optional<ValueData>>> get_dht_value_impl(RoutingContext self, RecordKey key,
                                                                           uint32_t subkey, bool force_refresh);
  static Awaitable<APIResult<std::optional<ValueData>>> set_dht_value_impl(RoutingContext self, RecordKey key,
                                                                           uint32_t subkey, std::vector<uint8_t> data,
                                                                           std::optional<SetDHTValueOptions> options);
  static Awaitable<APIResult<bool>> flush_dht_record_impl(RoutingContext self, RecordKey key,
                                                          std::optional<std::chrono::nanoseconds> timeout);

  LumerkAPI api_;
  std::shared_ptr<const Shared> shared_;
};

}  // namespace lumerk
