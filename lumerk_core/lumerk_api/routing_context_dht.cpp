// The DHT record operations of a routing context: each checks its
// arguments, writes its call log and hands the work to the storage manager,
// whose answer it returns as it is.
#include <utility>

#include "lumerk_core/logging/api_call_log.h"
#include "lumerk_core/lumerk_api/dht_call_text.h"
#include "lumerk_core/lumerk_api/routing_context.h"
#include "lumerk_core/storage_manager/storage_manager.h"

namespace lumerk {

namespace {

// The storage manager of the API's core: NotInitialized when the API holds
// no core or the core has no storage manager (it was never started).
APIResult<std::shared_ptr<StorageManager>> storage_manager_of(const LumerkAPI& api) {
  APIResult<LumerkComponentRegistry> context = api.core_context();
  if (!context) return err(std::move(context.error()));
  std::shared_ptr<StorageManager> manager = context->lookup<StorageManager>();
  if (!manager) return err(LumerkAPIError::not_initialized());
  return manager;
}

// The storage manager once `key` has passed its check; the key is checked
// before anything can wait on a record lock, and the manager is looked up
// again after the check, as a shut-down may have begun in between.
APIResult<std::shared_ptr<StorageManager>> storage_manager_for_key(const LumerkAPI& api, const RecordKey& key) {
  APIResult<std::shared_ptr<StorageManager>> manager = storage_manager_of(api);
  if (!manager) return manager;
  if (APIResult<void> checked = (*manager)->check_record_key(key); !checked) return err(std::move(checked.error()));
  return storage_manager_of(api);
}

// A writer's or owner's key pair, checked by the crypto system of its kind.
APIResult<void> check_key_pair(const LumerkAPI& api, const std::optional<KeyPair>& pair) {
  if (!pair) return {};
  APIResult<std::shared_ptr<Crypto>> crypto = api.crypto();
  if (!crypto) return err(std::move(crypto.error()));
  return (*crypto)->validate_keypair(*pair);
}

}  // namespace

Awaitable<APIResult<DHTRecordDescriptor>> RoutingContext::create_dht_record(DHTSchema schema,
                                                                            std::optional<KeyPair> owner,
                                                                            CryptoKind kind) const {
  return create_dht_record_impl(*this, std::move(schema), std::move(owner), kind);
}

Awaitable<APIResult<DHTRecordDescriptor>> RoutingContext::open_dht_record(RecordKey key,
                                                                          std::optional<KeyPair> writer) const {
  return open_dht_record_impl(*this, std::move(key), std::move(writer));
}

Awaitable<APIResult<void>> RoutingContext::close_dht_record(RecordKey key) const {
  return close_dht_record_impl(*this, std::move(key));
}

Awaitable<APIResult<std::optional<ValueData>>> RoutingContext::get_dht_value(RecordKey key, uint32_t subkey,
                                                                             bool force_refresh) const {
  return get_dht_value_impl(*this, std::move(key), subkey, force_refresh);
}

Awaitable<APIResult<std::optional<ValueData>>> RoutingContext::set_dht_value(
    RecordKey key, uint32_t subkey, std::vector<uint8_t> data, std::optional<SetDHTValueOptions> options) const {
  return set_dht_value_impl(*this, std::move(key), subkey, std::move(data), std::move(options));
}

Awaitable<APIResult<bool>> RoutingContext::flush_dht_record(RecordKey key,
                                                            std::optional<std::chrono::nanoseconds> timeout) const {
  return flush_dht_record_impl(*this, std::move(key), timeout);
}

Awaitable<APIResult<DHTRecordDescriptor>> RoutingContext::create_dht_record_impl(RoutingContext self, DHTSchema schema,
                                                                                 std::optional<KeyPair> owner,
                                                                                 CryptoKind kind) {
  const std::string log_key(self.api_.log_key());
  const auto refused = [&](LumerkAPIError e) -> APIResult<DHTRecordDescriptor> {
    log_api_error(log_key, e);
    return err(std::move(e));
  };
  // The kind and the schema need no core: a shut-down API answers them the
  // same way.
  if (APIResult<void> checked = check_crypto_kind(kind); !checked) co_return refused(std::move(checked.error()));
  if (APIResult<void> valid = schema.validate(); !valid) co_return refused(std::move(valid.error()));
  if (APIResult<void> valid = check_key_pair(self.api_, owner); !valid) co_return refused(std::move(valid.error()));
  APIResult<std::shared_ptr<StorageManager>> manager = storage_manager_of(self.api_);
  if (!manager) co_return refused(std::move(manager.error()));

  ApiCallLog call("RoutingContext::create_dht_record", log_key, [&] {
    return "self: " + self.debug_text() + ", schema: " + dht_schema_call_text(schema) +
           ", owner: " + optional_key_pair_call_text(owner) + ", kind: " + kind.to_string();
  });
  auto creating = (*manager)->create_record(kind, std::move(schema), std::move(owner), self.safety_selection());
  APIResult<DHTRecordDescriptor> result = co_await std::move(creating);
  call.end(result, [](const DHTRecordDescriptor& d) { return dht_descriptor_call_text(d); });
  co_return result;
}

Awaitable<APIResult<DHTRecordDescriptor>> RoutingContext::open_dht_record_impl(RoutingContext self, RecordKey key,
                                                                               std::optional<KeyPair> writer) {
  const std::string log_key(self.api_.log_key());
  const auto refused = [&](LumerkAPIError e) -> APIResult<DHTRecordDescriptor> {
    log_api_error(log_key, e);
    return err(std::move(e));
  };
  APIResult<std::shared_ptr<StorageManager>> manager = storage_manager_of(self.api_);
  if (!manager) co_return refused(std::move(manager.error()));
  if (APIResult<void> checked = (*manager)->check_record_key(key); !checked)
    co_return refused(std::move(checked.error()));
  if (APIResult<void> valid = check_key_pair(self.api_, writer); !valid) co_return refused(std::move(valid.error()));

  ApiCallLog call("RoutingContext::open_dht_record", log_key, [&] {
    return "self: " + self.debug_text() + ", key: " + key.masked_text() +
           ", default_writer: " + optional_key_pair_call_text(writer);
  });
  auto opening = (*manager)->open_record(std::move(key), std::move(writer), self.safety_selection());
  APIResult<DHTRecordDescriptor> result = co_await std::move(opening);
  call.end(result, [](const DHTRecordDescriptor& d) { return dht_descriptor_call_text(d); });
  co_return result;
}

Awaitable<APIResult<void>> RoutingContext::close_dht_record_impl(RoutingContext self, RecordKey key) {
  const std::string log_key(self.api_.log_key());
  APIResult<std::shared_ptr<StorageManager>> manager = storage_manager_of(self.api_);
  if (manager) {
    if (APIResult<void> checked = (*manager)->check_record_key(key); !checked)
      manager = err(std::move(checked.error()));
  }
  if (!manager) {
    log_api_error(log_key, manager.error());
    co_return err(std::move(manager.error()));
  }

  ApiCallLog call("RoutingContext::close_dht_record", log_key,
                  [&] { return "self: " + self.debug_text() + ", key: " + key.masked_text(); });
  auto closing = (*manager)->close_record(std::move(key));
  APIResult<void> result = co_await std::move(closing);
  call.end(result, [] { return std::string("()"); });
  co_return result;
}

Awaitable<APIResult<std::optional<ValueData>>> RoutingContext::get_dht_value_impl(RoutingContext self, RecordKey key,
                                                                                  uint32_t subkey, bool force_refresh) {
  const std::string log_key(self.api_.log_key());
  APIResult<std::shared_ptr<StorageManager>> manager = storage_manager_for_key(self.api_, key);
  if (!manager) {
    log_api_error(log_key, manager.error());
    co_return err(std::move(manager.error()));
  }

  ApiCallLog call("RoutingContext::get_dht_value", log_key, [&] {
    return "self: " + self.debug_text() + ", key: " + key.masked_text() + ", subkey: " + std::to_string(subkey) +
           ", force_refresh: " + (force_refresh ? "true" : "false");
  });
  auto getting = (*manager)->get_value(std::move(key), subkey, force_refresh);
  APIResult<std::optional<ValueData>> result = co_await std::move(getting);
  call.end(result, [](const std::optional<ValueData>& v) { return optional_value_call_text(v); });
  co_return result;
}

Awaitable<APIResult<std::optional<ValueData>>> RoutingContext::set_dht_value_impl(
    RoutingContext self, RecordKey key, uint32_t subkey, std::vector<uint8_t> data,
    std::optional<SetDHTValueOptions> options) {
  const std::string log_key(self.api_.log_key());
  APIResult<std::shared_ptr<StorageManager>> manager = storage_manager_for_key(self.api_, key);
  if (!manager) {
    log_api_error(log_key, manager.error());
    co_return err(std::move(manager.error()));
  }

  // The data is the user's own: the log gets its length, never its bytes.
  ApiCallLog call("RoutingContext::set_dht_value", log_key, [&] {
    return "self: " + self.debug_text() + ", key: " + key.masked_text() + ", subkey: " + std::to_string(subkey) +
           ", data: len=" + std::to_string(data.size()) + ", options: " + set_options_call_text(options);
  });
  auto setting = (*manager)->set_value(std::move(key), subkey, std::move(data), std::move(options));
  APIResult<std::optional<ValueData>> result = co_await std::move(setting);
  call.end(result, [](const std::optional<ValueData>& v) { return optional_value_call_text(v); });
  co_return result;
}

Awaitable<APIResult<bool>> RoutingContext::flush_dht_record_impl(RoutingContext self, RecordKey key,
                                                                 std::optional<std::chrono::nanoseconds> timeout) {
  const std::string log_key(self.api_.log_key());
  APIResult<std::shared_ptr<StorageManager>> manager = storage_manager_for_key(self.api_, key);
  if (!manager) {
    log_api_error(log_key, manager.error());
    co_return err(std::move(manager.error()));
  }

  ApiCallLog call("RoutingContext::flush_dht_record", log_key, [&] {
    return "self: " + self.debug_text() + ", key: " + key.masked_text() +
           ", timeout: " + optional_duration_call_text(timeout);
  });
  auto flushing = (*manager)->flush_record(std::move(key), timeout);
  APIResult<bool> result = co_await std::move(flushing);
  call.end(result, [](bool flushed) { return std::string(flushed ? "true" : "false"); });
  co_return result;
}

}  // namespace lumerk
