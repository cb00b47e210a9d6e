// The node's identity key pair per crypto kind, kept in the table
// "__lumerk_config" under "public_key_" and "secret_key_" + kind; nodes of
// the older layout kept it under "node_id_" and "node_id_secret_" + kind,
// which are read when the current names are absent and never written.
#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/core_types/values/json_helpers.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/table_store/table_store.h"
#include "lumerk_tools/sleep.h"

namespace lumerk {

namespace {

constexpr std::string_view kConfigTable = "__lumerk_config";

void key_log(std::string_view log_key, std::string message) {
  core_log(log::Level::Debug, "rtab", log_key, std::move(message));
}

std::span<const uint8_t> key_bytes(const std::string& name) {
  return {reinterpret_cast<const uint8_t*>(name.data()), name.size()};
}

// The key stored under `name`: none when the name is absent. A read
// failure, or a value that is not a key of `kind` and `length`, is an error
// that names the key but never shows the stored value.
template <class Key>
Awaitable<Result<std::optional<Key>, ErrorReport>> read_key(TableDB db, std::string name, CryptoKind kind,
                                                            std::size_t length) {
  auto loading = db.load(0, key_bytes(name));
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return err(ErrorReport::wrap("failed to read " + name, loaded.error()));
  if (!*loaded) co_return std::optional<Key>();
  auto key = read_json_bytes<Key>(**loaded);
  if (!key || key->kind() != kind || key->value().size() != length)
    co_return err(ErrorReport("stored " + name + " is not a " + kind.to_string() + " key"));
  co_return std::optional<Key>(std::move(*key));
}

// Steps through the current name, then the deprecated one, logging each.
template <class Key>
Awaitable<Result<std::optional<Key>, ErrorReport>> find_key(TableDB db, std::string current, std::string deprecated,
                                                            CryptoKind kind, std::size_t length,
                                                            std::string_view log_key) {
  key_log(log_key, "pulling " + current + " from storage");
  auto reading = read_key<Key>(db, current, kind, length);
  auto found = co_await std::move(reading);
  if (!found) co_return found;
  if (*found) {
    key_log(log_key, current + " found in storage");
    co_return found;
  }
  key_log(log_key, current + " not found in storage");
  key_log(log_key, "pulling " + deprecated + " from deprecated storage");
  auto reading_deprecated = read_key<Key>(db, deprecated, kind, length);
  found = co_await std::move(reading_deprecated);
  if (!found) co_return found;
  key_log(log_key, deprecated + (*found ? " found in deprecated storage" : " not found in deprecated storage"));
  co_return found;
}

}  // namespace

Awaitable<Result<std::pair<PublicKey, SecretKey>, ErrorReport>> RoutingTable::setup_node_keys(
    CryptoSystemGuard crypto) {
  using KeyPairResult = Result<std::pair<PublicKey, SecretKey>, ErrorReport>;
  const CryptoKind kind = crypto->kind();
  const LumerkComponentRegistry reg = registry();
  const LumerkConfigRoutingTable& configured = reg.config()->network.routing_table;
  std::optional<PublicKey> public_key = configured.public_keys.typed_group_get(kind);
  std::optional<SecretKey> secret_key = configured.secret_keys.typed_group_get(kind);

  std::shared_ptr<TableStore> table_store = registry_component<TableStore>(reg);
  auto opening = table_store->open(std::string(kConfigTable), 1);
  auto opened = co_await std::move(opening);
  if (!opened) co_return err(ErrorReport::from_api_error(std::move(opened.error())));
  const TableDB db = std::move(*opened);

  const std::string k = kind.to_string();
  const std::string deprecated_public = "node_id_" + k;
  const std::string deprecated_secret = "node_id_secret_" + k;
  const std::string current_public = "public_key_" + k;
  const std::string current_secret = "secret_key_" + k;

  if (!public_key) {
    auto finding =
        find_key<PublicKey>(db, current_public, deprecated_public, kind, crypto->public_key_length(), log_key());
    auto found = co_await std::move(finding);
    if (!found) co_return err(std::move(found.error()));
    public_key = std::move(*found);
  }
  if (!secret_key) {
    auto finding =
        find_key<SecretKey>(db, current_secret, deprecated_secret, kind, crypto->secret_key_length(), log_key());
    auto found = co_await std::move(finding);
    if (!found) co_return err(std::move(found.error()));
    secret_key = std::move(*found);
  }

  if (public_key && secret_key) {
    // Awaitables are named before they are awaited: a temporary in the
    // awaited expression would be destroyed twice by GCC 12.
    auto check = [pk = *public_key, sk = *secret_key](const CryptoSystem& cs) { return cs.validate_keypair(pk, sk); };
    auto checking = crypto.async_op(std::move(check));
    auto valid = co_await std::move(checking);
    co_await yield_now();
    if (!valid) co_return err(ErrorReport::from_api_error(std::move(valid.error())));
    if (!*valid)
      co_return err(ErrorReport("secret_key and public_key don't match:\npublic_key: " + public_key->to_string()));
  } else {
    key_log(log_key(), "generating new node " + k + " keypair");
    auto generating = crypto.async_op([](const CryptoSystem& cs) { return cs.generate_keypair(); });
    KeyPair pair = co_await std::move(generating);
    co_await yield_now();
    public_key = key_pair_public(pair);
    secret_key = key_pair_secret(pair);
  }

  auto storing_public = db.store_json(0, key_bytes(current_public), *public_key);
  auto stored = co_await std::move(storing_public);
  if (!stored) co_return err(ErrorReport::from_api_error(std::move(stored.error())));
  auto storing_secret = db.store_json(0, key_bytes(current_secret), *secret_key);
  stored = co_await std::move(storing_secret);
  if (!stored) co_return err(ErrorReport::from_api_error(std::move(stored.error())));
  co_return KeyPairResult(std::pair(std::move(*public_key), std::move(*secret_key)));
}

}  // namespace lumerk
