#include "lumerk_core/routing_table/routing_table.h"

#include <algorithm>
#include <array>
#include <bit>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

constexpr std::size_t kNodeIdLength = 32;

template <class Group>
auto own_value(const Group& group, CryptoKind kind) {
  return unwrap_or_log_with_message(group.typed_group_get(kind), "no own value of the crypto kind");
}

// The own node id of `kind`, not copied; a missing one is a broken invariant.
const NodeId& own_id_ref(const NodeIdGroup& group, CryptoKind kind) {
  auto it = std::find_if(group.begin(), group.end(), [&](const NodeId& id) { return id.kind() == kind; });
  return *unwrap_or_log_with_message(it == group.end() ? std::nullopt : std::optional(&*it),
                                     "no own value of the crypto kind");
}

// The own value of the same kind in `group` has the same bytes.
template <class Group, class T>
bool matches_own(const Group& group, const T& value) {
  for (const auto& own : group)
    if (own.kind() == value.kind()) return own.value() == value.value();
  return false;
}

// The number of leading zero bits of the distance of `id` from `own`; none
// for the own id.
std::optional<std::size_t> leading_zero_bits(std::span<const uint8_t> id, std::span<const uint8_t> own) {
  for (std::size_t i = 0; i < id.size() && i < own.size(); ++i) {
    const uint8_t d = id[i] ^ own[i];
    if (d != 0) return i * 8 + static_cast<std::size_t>(std::countl_zero(d));
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<RoutingTable> RoutingTable::create(RoutingTableDeps deps) {
  if (!deps.entry_context) deps.entry_context = std::make_shared<const BucketEntryContext>();
  if (!deps.startup_lock) deps.startup_lock = std::make_shared<StartupLock>();
  std::shared_ptr<RoutingTable> table(new RoutingTable(std::move(deps), unbounded_queue<PingValidationBatch>()));
  table->inner_.init_buckets();
  table->set_task_routines();
  return table;
}

RoutingTable::RoutingTable(RoutingTableDeps deps, PingQueue ping_queue)
    : deps_(std::move(deps)),
      startup_lock_(deps_.startup_lock),
      inner_(deps_.entry_context),
      health_(std::make_shared<const RoutingTableHealth>()),
      ping_validation_sender_(std::move(ping_queue.first)),
      ping_validation_receiver_(std::move(ping_queue.second)),
      flush_task_(Task::new_tick_task("flush_task", 30)),
      rolling_transfers_task_(Task::new_tick_task("rolling_transfers_task", 1)),
      update_state_stats_task_(Task::new_tick_task("update_state_stats_task", 1)),
      rolling_answers_task_(Task::new_tick_task("rolling_answers_task", 60)),
      kick_buckets_task_(Task::new_tick_task("kick_buckets_task", 1)) {}

void RoutingTable::set_own_identity(NodeIdGroup node_ids, PublicKeyGroup public_keys, SecretKeyGroup secret_keys) {
  {
    std::unique_lock lock(node_ids_mutex_);
    node_ids_ = std::move(node_ids);
  }
  {
    std::unique_lock lock(public_keys_mutex_);
    public_keys_ = std::move(public_keys);
  }
  std::unique_lock lock(secret_keys_mutex_);
  secret_keys_ = std::move(secret_keys);
}

void RoutingTable::clear_own_node_ids() {
  std::unique_lock lock(node_ids_mutex_);
  node_ids_ = {};
}

NodeIdGroup RoutingTable::node_ids() const {
  std::shared_lock lock(node_ids_mutex_);
  return node_ids_;
}

NodeId RoutingTable::node_id(CryptoKind kind) const {
  std::shared_lock lock(node_ids_mutex_);
  return own_value(node_ids_, kind);
}
PublicKey RoutingTable::public_key(CryptoKind kind) const {
  std::shared_lock lock(public_keys_mutex_);
  return own_value(public_keys_, kind);
}
SecretKey RoutingTable::secret_key(CryptoKind kind) const {
  std::shared_lock lock(secret_keys_mutex_);
  return own_value(secret_keys_, kind);
}
std::optional<NodeId> RoutingTable::find_node_id(CryptoKind kind) const {
  std::shared_lock lock(node_ids_mutex_);
  return node_ids_.typed_group_get(kind);
}
std::optional<SecretKey> RoutingTable::find_secret_key(CryptoKind kind) const {
  std::shared_lock lock(secret_keys_mutex_);
  return secret_keys_.typed_group_get(kind);
}
PublicKeyGroup RoutingTable::public_keys() const {
  std::shared_lock lock(public_keys_mutex_);
  return public_keys_;
}

KeyPairGroup RoutingTable::node_key_pairs() const {
  KeyPairGroup pairs;
  for (CryptoKind kind : kValidCryptoKinds) {
    const PublicKey pk = public_key(kind);
    const SecretKey sk = secret_key(kind);
    pairs.typed_group_add(make_key_pair(kind, pk.value(), sk.value()));
  }
  return pairs;
}

const CryptoSystem& RoutingTable::crypto_system(CryptoKind kind, std::optional<CryptoSystemGuard>& guard) const {
  // A table of the core finds its sibling in the registry, so that it holds
  // no handle on it.
  std::shared_ptr<Crypto> crypto = deps_.crypto;
  if (!crypto)
    if (auto reg = deps_.entry_context->registry.upgrade()) crypto = reg->lookup<Crypto>();
  guard =
      unwrap_or_log_with_message(crypto ? std::optional(crypto.get()) : std::nullopt, "no crypto component")->get(kind);
  return **guard;
}

APIResult<NodeId> RoutingTable::generate_node_id_hash(const PublicKey& key) const {
  if (key.value().size() == kNodeIdLength) return NodeId(key.kind(), BareNodeId(key.value().bytes()));
  if (!is_valid_crypto_kind(key.kind()))
    return err(LumerkAPIError::invalid_argument("unsupported cryptosystem", "public_key", key.to_string()));
  std::optional<CryptoSystemGuard> guard;
  const HashDigest digest = crypto_system(key.kind(), guard).generate_hash(key.value().bytes());
  if (digest.bytes().size() < kNodeIdLength)
    return err(LumerkAPIError::internal("generate_hash needs to produce at least " + std::to_string(kNodeIdLength) +
                                        " bytes"));
  return NodeId(key.kind(), BareNodeId(digest.bytes().first(kNodeIdLength)));
}

APIResult<void> RoutingTable::validate_node_id(const NodeId& id) const {
  if (!is_valid_crypto_kind(id.kind()))
    return err(LumerkAPIError::invalid_argument("unsupported crypto kind", "node_id", id.to_string()));
  if (id.value().size() != kNodeIdLength)
    return err(LumerkAPIError::invalid_argument("invalid node id length", "node_id", id.to_string()));
  return {};
}

APIResult<void> RoutingTable::validate_route_id(const RouteId& id) const {
  if (!is_valid_crypto_kind(id.kind()))
    return err(LumerkAPIError::invalid_argument("unsupported crypto kind", "route_id", id.to_string()));
  std::optional<CryptoSystemGuard> guard;
  // A route id is as long as a public key of its kind.
  if (id.value().size() != crypto_system(id.kind(), guard).public_key_length())
    return err(LumerkAPIError::invalid_argument("invalid route id length", "route_id", id.to_string()));
  return {};
}

bool RoutingTable::matches_own_node_id(std::span<const NodeId> ids) const {
  std::shared_lock lock(node_ids_mutex_);
  return std::any_of(ids.begin(), ids.end(), [&](const NodeId& id) { return matches_own(node_ids_, id); });
}

bool RoutingTable::matches_own_public_key(std::span<const PublicKey> keys) const {
  std::shared_lock lock(public_keys_mutex_);
  return std::any_of(keys.begin(), keys.end(), [&](const PublicKey& k) { return matches_own(public_keys_, k); });
}

SharedPeerInfo RoutingTable::own_peer_info(RoutingDomain domain) const {
  return deps_.own_peer_info ? deps_.own_peer_info->own_peer_info(domain) : nullptr;
}

SharedPeerInfo RoutingTable::get_current_peer_info(RoutingDomain domain) const {
  return deps_.parts.domains ? deps_.parts.domains->current_peer_info(domain) : nullptr;
}

std::vector<ContactMethod> RoutingTable::get_contact_method(RoutingDomain domain,
                                                            const ContactMethodRequest& request) const {
  return deps_.parts.domains ? deps_.parts.domains->get_contact_method(domain, request) : std::vector<ContactMethod>{};
}

std::optional<RoutingDomain> RoutingTable::routing_domain_for_flow(const Flow& flow) const {
  if (!deps_.parts.routing_domain_for_flow) return std::nullopt;
  return deps_.parts.routing_domain_for_flow(flow);
}

bool RoutingTable::has_connection(const Flow& flow) const {
  return deps_.parts.has_connection && deps_.parts.has_connection(flow);
}

std::vector<RelayDialInfos> RoutingTable::relay_dial_infos(RoutingDomain domain) const {
  return deps_.parts.domains ? deps_.parts.domains->relay_dial_infos(domain) : std::vector<RelayDialInfos>{};
}

void RoutingTable::add_self_transfer(ByteCount up, ByteCount down) const {
  with_self_transfer_stats([&](TransferStatsAccounting& accounting, TransferStatsDownUp&) {
    accounting.current_transfer.up += up;
    accounting.current_transfer.down += down;
  });
}

std::vector<NodeRef> RoutingTable::bootstrap_reply_node_refs(const std::vector<SharedBucketEntry>& selected,
                                                             std::size_t limit) const {
  std::vector<NodeRef> out;
  for (std::size_t i = 0; i < selected.size() && out.size() < limit; ++i) {
    SharedBucketEntry entry = unwrap_or_log_with_message(selected[i] ? std::optional(selected[i]) : std::nullopt,
                                                         "a selected bootstrap entry is missing");
    out.emplace_back(weak(), std::move(entry));
  }
  return out;
}

bool RoutingTable::matches_own_socket_address(const SocketAddress& address) const {
  if (!deps_.own_peer_info) return false;
  for (RoutingDomain domain : {RoutingDomain::LocalNetwork, RoutingDomain::PublicInternet}) {
    SharedPeerInfo own = deps_.own_peer_info->own_peer_info(domain);
    if (!own) continue;
    std::set<SocketAddress> addresses;
    for (const auto& detail : own->node_info().dial_info_detail_list())
      addresses.insert(detail.dial_info.socket_address());
    if (addresses.contains(address)) return true;
  }
  return false;
}

Result<BucketIndex, ErrorReport> RoutingTable::calculate_bucket_index(const NodeId& id) const {
  if (id.value().size() * 8 != kBucketCount)
    return err(ErrorReport("NodeId should be hashed down to BUCKET_COUNT bits"));
  std::shared_lock lock(node_ids_mutex_);
  auto bits = leading_zero_bits(id.bytes(), own_id_ref(node_ids_, id.kind()).bytes());
  return BucketIndex{id.kind(), unwrap_or_log_with_message(bits, "the own node id has no bucket")};
}

void RoutingTable::queue_bucket_kicks(const NodeIdGroup& ids) const {
  for (const NodeId& id : ids) {
    if (!is_valid_crypto_kind(id.kind())) continue;
    BucketIndex index =
        unwrap_or_log_with_message(calculate_bucket_index(id), "node ids should already be the right length");
    std::lock_guard lock(kick_queue_mutex_);
    kick_queue_.insert(index);
  }
}

void RoutingTable::queue_bucket_kicks_of(const BucketEntry& entry) const {
  // The indices are found under the entry's lock, queued after it. Once
  // terminate has cleared the own ids the buckets are gone: a reference
  // held past it (a controller's bootstrap peers) queues nothing.
  std::array<std::optional<BucketIndex>, kValidCryptoKinds.size()> indices;
  entry.with([&](const BucketEntryInner& e) {
    std::size_t n = 0;
    for (const NodeId& id : e.node_ids()) {
      if (!is_valid_crypto_kind(id.kind()) || n >= indices.size()) continue;
      std::shared_lock lock(node_ids_mutex_);
      const std::optional<NodeId> own = node_ids_.typed_group_get(id.kind());
      if (!own) continue;
      unwrap_or_log_with_message(id.value().size() * 8 == kBucketCount ? std::optional(true) : std::nullopt,
                                 "node ids should already be the right length");
      indices[n++] = BucketIndex{id.kind(), unwrap_or_log_with_message(leading_zero_bits(id.bytes(), own->bytes()),
                                                                       "the own node id has no bucket")};
    }
  });
  std::lock_guard lock(kick_queue_mutex_);
  for (const auto& index : indices)
    if (index) kick_queue_.insert(*index);
}

std::set<BucketIndex> RoutingTable::take_kick_queue() const {
  std::lock_guard lock(kick_queue_mutex_);
  return std::exchange(kick_queue_, {});
}

void RoutingTable::kick_queued_buckets(const std::set<BareNodeId>& exempt) const {
  const std::set<BucketIndex> queued = take_kick_queue();
  if (queued.empty()) return;
  std::unique_lock lock(inner_mutex_);
  for (const BucketIndex& index : queued) inner_.kick_bucket(index, exempt);
}

Result<std::optional<NodeRef>, ErrorReport> RoutingTable::lookup_node_ref(NodeId id) const {
  BucketIndex index;
  {
    // One pass under the own-id lock: the own-id check, the kind, the
    // length and the distance, in this order.
    std::shared_lock lock(node_ids_mutex_);
    if (matches_own(node_ids_, id)) return err(ErrorReport("can't look up own node id in routing table"));
    if (!is_valid_crypto_kind(id.kind())) return err(ErrorReport("can't look up node id with invalid crypto kind"));
    if (id.value().size() * 8 != kBucketCount)
      return err(ErrorReport("NodeId should be hashed down to BUCKET_COUNT bits"));
    auto bits = leading_zero_bits(id.bytes(), own_id_ref(node_ids_, id.kind()).bytes());
    index = {id.kind(), unwrap_or_log_with_message(bits, "the own node id has no bucket")};
  }
  std::shared_lock lock(inner_mutex_);
  const auto& entries = inner_.bucket(index).entries();
  auto it = entries.find(id.value());
  if (it == entries.end()) return std::optional<NodeRef>();
  return std::optional<NodeRef>(NodeRef(weak_from_this(), it->second));
}

std::shared_ptr<const EntriesWithMinState> RoutingTable::get_entries_with_min_state(Timestamp cur_ts,
                                                                                    BucketEntryState min_state) const {
  std::shared_lock lock(inner_mutex_);
  return inner_.get_entries_with_min_state(weak_from_this(), cur_ts, min_state);
}

void RoutingTable::reset_entries_for_network_change() const {
  std::unique_lock lock(inner_mutex_);
  inner_.reset_entries_for_network_change(raw_timestamp());
}

uint64_t RoutingTable::estimated_network_size(CryptoKind kind) const {
  std::lock_guard lock(estimator_mutex_);
  return estimator_.estimate(kind);
}

}  // namespace lumerk
