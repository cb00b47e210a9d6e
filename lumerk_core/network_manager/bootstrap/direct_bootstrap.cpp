#include "lumerk_core/network_manager/bootstrap/direct_bootstrap.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/network_manager/bootstrap/bootstrap_peers.h"
#include "lumerk_core/network_manager/bootstrap/bootstrap_record.h"
#include "lumerk_core/network_manager/bootstrap/dial_info_converter.h"
#include "lumerk_core/network_manager/network_manager.h"
#include "lumerk_core/net_base/peers/peer_info_json.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/rpc_coders/peer_info_coder.h"
#include "lumerk_tools/cpu_pool.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/log_lazy.h"
#include "lumerk_tools/text_checks.h"

namespace lumerk {

namespace {

constexpr std::string_view kDirectBootLog = "net";
const std::vector<Capability>& bootstrap_peer_capabilities() {
  static const std::vector<Capability> codes = {Capability::from_chars("RLAY"), Capability::from_chars("SGNL"),
                                                Capability::from_chars("ROUT"), Capability::from_chars("DIAL")};
  return codes;
}

std::string_view reply_text(std::span<const uint8_t> reply) {
  return {reinterpret_cast<const char*>(reply.data()), reply.size()};
}

std::size_t address_slot(AddressType a) { return a == AddressType::IPV4 ? 0 : 1; }

// What the check of a reply's peer infos needs, found in the directory.
struct DirectBootReplyCheck {
  std::shared_ptr<PeerInfoRoutingTable> routing_table;
  std::shared_ptr<Crypto> crypto;

  static Result<DirectBootReplyCheck, ErrorReport> of(const ComponentDirectoryHandle& registry) {
    DirectBootReplyCheck check{registry->lookup<PeerInfoRoutingTable>(), registry->lookup<Crypto>()};
    if (!check.routing_table || !check.crypto) return err(ErrorReport("no routing table to take the bootstrap peers"));
    return check;
  }
  // The verification, on the CPU pool.
  Awaitable<std::vector<SharedPeerInfo>> verify(std::vector<SharedPeerInfo> peers) const {
    return cpu_pool_run([routing_table = routing_table, crypto = crypto, peers = std::move(peers)] {
      return verify_boot_peer_infos(*routing_table, *crypto, peers);
    });
  }
};

}  // namespace

// --- the answer's peers ---

bool BootstrapNodeFilter::keep(const BucketEntrySnapshot& entry) {
  if (get_nodes::snapshot_peer_info(entry, RoutingDomain::LocalNetwork)) return false;
  if (!entry.node_ids.typed_group_contains_kind(kCryptoKindLMK0)) return false;
  const SharedPeerInfo public_internet = get_nodes::snapshot_peer_info(entry, RoutingDomain::PublicInternet);
  if (!public_internet) return false;
  const NodeInfo& info = public_internet->node_info();
  const auto& details = info.dial_info_detail_list();
  for (const DialInfoDetail& d : details)
    if (!is_directly_reachable(d.class_)) return false;
  if (!info.has_all_capabilities(bootstrap_peer_capabilities())) return false;
  if (details.empty()) return false;

  constexpr std::array<ProtocolType, 3> kSlots = {ProtocolType::UDP, ProtocolType::TCP, ProtocolType::WS};
  bool kept = false;
  for (const DialInfoDetail& d : details) {
    auto& counts = counts_[address_slot(d.dial_info.address_type())];
    for (std::size_t slot = 0; slot < kSlots.size(); ++slot) {
      if (counts[slot] < max_per_type_ && d.dial_info.protocol_type() == kSlots[slot]) {
        ++counts[slot];
        kept = true;
      }
    }
  }
  return kept;
}

get_nodes::EntryFilter bootstrap_node_filter(std::size_t max_per_type) {
  auto filter = std::make_shared<BootstrapNodeFilter>(max_per_type);
  return [filter](const get_nodes::Snapshot& entry, Timestamp) { return entry && filter->keep(*entry); };
}

// --- the replies ---

Result<std::vector<SharedPeerInfo>, ErrorReport> read_boot_v0_reply(std::span<const uint8_t> reply) {
  if (utf8_check(reply)) return err(ErrorReport("bad utf8 in boot peerinfo"));
  auto list = peer_info_list_from_json(reply_text(reply));
  if (!list) {
    log::error(kDirectBootLog, [&] { return list.error().to_string(); });
    return err(ErrorReport::wrap("failed to deserialize peerinfo", list.error()));
  }
  std::vector<SharedPeerInfo> out;
  out.reserve(list->size());
  for (PeerInfo& p : *list) out.push_back(std::make_shared<const PeerInfo>(std::move(p)));
  return out;
}

Result<BootV1Response, ErrorReport> read_boot_v1_reply(std::span<const uint8_t> reply) {
  if (utf8_check(reply)) return err(ErrorReport("bad utf8 in bootstrap v1 records"));
  log::debug(kDirectBootLog, [&] { return fmt::format("Direct bootstrap v1 response: {}", reply_text(reply)); });
  auto answer = boot_v1_response_from_json(reply_text(reply));
  if (!answer) {
    log::error(kDirectBootLog, [&] { return answer.error().to_string(); });
    return err(ErrorReport::wrap("failed to deserialize bootstrap v1 response", answer.error()));
  }
  return std::move(*answer);
}

std::vector<SharedPeerInfo> verify_boot_peer_infos(const PeerInfoRoutingTable& routing_table, const Crypto& crypto,
                                                   const std::vector<SharedPeerInfo>& peers) {
  std::vector<SharedPeerInfo> out;
  for (const SharedPeerInfo& peer : peers) {
    if (!peer) continue;
    auto verified = verify_peer_info(routing_table, crypto, peer->routing_domain(), peer->node_info_message(),
                                     SignatureGroup::typed_group_from_list(peer->signatures()));
    std::string refusal;
    if (!verified)
      refusal = verified.error().to_string();
    else if (!*verified)
      refusal = "no signature verified";
    else if ((*verified)->node_ids() != peer->node_ids() || (*verified)->node_info() != peer->node_info() ||
             (*verified)->routing_domain() != peer->routing_domain())
      refusal = "node ids or node info differ from the signed message";
    if (!refusal.empty()) {
      log::debug(kDirectBootLog, [&] {
        return "dropping unverified bootstrap peer " + peer->node_ids().typed_group_fmt() + ": " + refusal;
      });
      continue;
    }
    out.push_back(std::make_shared<const PeerInfo>(std::move(**verified)));
  }
  return out;
}

// --- the asking side ---

Awaitable<Result<NetworkResult<std::vector<uint8_t>>, ErrorReport>> NetworkManager::direct_bootstrap_exchange(
    const DialInfo& dial_info, std::span<const uint8_t> request, std::string_view operation) {
  std::shared_ptr<PlatformNetwork> net;
  {
    std::shared_lock lock(components_mutex_);
    if (components_) net = components_->net;
  }
  if (!net || !net->is_started()) co_return err(ErrorReport("network is not started"));
  const uint32_t set_ms = direct_bootstrap_timeout_ms_.load();
  const uint32_t timeout_ms = set_ms != 0 ? set_ms : internal_config().network.rpc.timeout_ms;
  std::string extra;
  if (log::enabled(log::Level::Debug))
    extra = ": dial_info=" + dial_info.to_string() + ", data.len=" + std::to_string(request.size());
  auto exchange = net->send_recv_data_unbound_to_dial_info(
      dial_info, make_shared_bytes(std::vector<uint8_t>(request.begin(), request.end())), timeout_ms);
  auto reply = co_await std::move(exchange);
  if (!reply) co_return err(std::move(reply.error()));
  log_network_result(*reply, operation, extra);
  co_return std::move(*reply);
}

Awaitable<Result<std::vector<SharedPeerInfo>, ErrorReport>> NetworkManager::direct_bootstrap(DialInfo dial_info) {
  if (bootstrap_keys_.empty()) {
    auto v0 = direct_bootstrap_v0(std::move(dial_info));
    co_return co_await std::move(v0);
  }
  auto v1 = direct_bootstrap_v1(std::move(dial_info));
  co_return co_await std::move(v1);
}

Awaitable<Result<std::vector<SharedPeerInfo>, ErrorReport>> NetworkManager::direct_bootstrap_v0(DialInfo dial_info) {
  using Peers = std::vector<SharedPeerInfo>;
  auto exchange = direct_bootstrap_exchange(dial_info, kBootV0Request, "NetworkManager::direct_bootstrap_v0");
  auto reply = co_await std::move(exchange);
  if (!reply) co_return err(std::move(reply.error()));
  if (!reply->is_value()) co_return Peers{};
  auto peers = read_boot_v0_reply(reply->value());
  if (!peers) co_return err(std::move(peers.error()));

  auto checker = DirectBootReplyCheck::of(registry_);
  if (!checker) co_return err(std::move(checker.error()));
  auto verify = checker->verify(std::move(*peers));
  co_return co_await std::move(verify);
}

Awaitable<Result<std::vector<SharedPeerInfo>, ErrorReport>> NetworkManager::direct_bootstrap_v1(DialInfo dial_info) {
  using Peers = std::vector<SharedPeerInfo>;
  auto exchange = direct_bootstrap_exchange(dial_info, kBootV1Request, "NetworkManager::direct_bootstrap_v1");
  auto reply = co_await std::move(exchange);
  if (!reply) co_return err(std::move(reply.error()));
  if (!reply->is_value()) co_return Peers{};
  auto answer = read_boot_v1_reply(reply->value());
  if (!answer) co_return err(std::move(answer.error()));

  auto process = process_bootstrap_records_v1(std::move(answer->records));
  auto records = co_await std::move(process);
  if (!records) {
    log::debug(kDirectBootLog,
               [&] { return fmt::format("Direct bootstrap v1 parsing failure: {}", records.error().to_string()); });
    co_return err(std::move(records.error()));
  }
  log::debug(kDirectBootLog,
             [&] { return fmt::format("Direct bootstrap v1 resolution: {}", bootstrap_records_debug_text(*records)); });

  auto checker = DirectBootReplyCheck::of(registry_);
  if (!checker) co_return err(std::move(checker.error()));
  auto verify = checker->verify(std::move(answer->peers));
  const Peers verified = co_await std::move(verify);
  co_return process_direct_bootstrap_peers(std::move(*records), *checker->routing_table, verified);
}

// --- the real source of the answers ---

RoutingTableBootstrapSource::RoutingTableBootstrapSource(std::weak_ptr<const RoutingTable> routing_table,
                                                         std::weak_ptr<ComponentDirectory> directory,
                                                         std::shared_ptr<Crypto> crypto,
                                                         std::vector<std::string> bootstrap,
                                                         std::vector<PublicKey> bootstrap_keys, ResolverConfig resolver)
    : routing_table_(std::move(routing_table)),
      directory_(std::move(directory)),
      crypto_(std::move(crypto)),
      bootstrap_(std::move(bootstrap)),
      bootstrap_keys_(std::move(bootstrap_keys)),
      resolver_(std::move(resolver)) {}

std::vector<SharedPeerInfo> RoutingTableBootstrapSource::select_boot_answer_peer_infos(std::size_t max_per_slot) {
  const std::shared_ptr<const RoutingTable> table = routing_table_.lock();
  if (!table) return {};
  get_nodes::EntryFilters filters;
  filters.push_back(bootstrap_node_filter(max_per_slot));
  return table->find_fastest_nodes(6 * max_per_slot, std::move(filters), [](const get_nodes::Snapshot& s) {
    return s ? get_nodes::snapshot_peer_info(*s, RoutingDomain::PublicInternet) : nullptr;
  });
}

Awaitable<Result<std::vector<std::string>, std::string>> RoutingTableBootstrapSource::txt_bootstrap(std::string host) {
  const std::shared_ptr<ComponentDirectory> directory = directory_.lock();
  std::shared_ptr<NetworkManager> nm = directory ? directory->lookup<NetworkManager>() : nullptr;
  if (!nm) co_return err(std::string("network is stopping"));
  auto resolve = nm->resolve_bootstrap_txt(std::move(host));
  co_return co_await std::move(resolve);
}

Result<std::vector<std::vector<PublicKey>>, std::string> RoutingTableBootstrapSource::process_bootstrap_records_v1(
    const std::vector<std::string>& records) {
  const StandardDialInfoConverter converter(resolver_);
  const std::shared_ptr<Crypto> crypto = crypto_.lock();
  auto parsed = parse_bootstrap_records(1, converter, records, bootstrap_keys_, crypto.get());
  if (!parsed) return err(parsed.error().to_string());
  std::vector<std::vector<PublicKey>> keys;
  keys.reserve(parsed->size());
  for (const BootstrapRecord& r : *parsed) keys.emplace_back(r.public_keys().begin(), r.public_keys().end());
  return keys;
}

bool RoutingTableBootstrapSource::matches_own_public_key(const std::vector<PublicKey>& keys) const {
  const std::shared_ptr<const RoutingTable> table = routing_table_.lock();
  return table && table->matches_own_public_key(keys);
}

SharedPeerInfo RoutingTableBootstrapSource::own_public_internet_peer_info() const {
  const std::shared_ptr<const RoutingTable> table = routing_table_.lock();
  return table ? table->own_peer_info(RoutingDomain::PublicInternet) : nullptr;
}

SharedPeerInfo RoutingTableBootstrapSource::public_internet_peer_info_of(const PublicKey& key) const {
  const std::shared_ptr<const RoutingTable> table = routing_table_.lock();
  if (!table) return nullptr;
  auto id = table->generate_node_id_hash(key);
  if (!id) return nullptr;
  auto found = table->lookup_node_ref(*id);
  if (!found || !*found) return nullptr;
  return (*found)->peer_info(RoutingDomain::PublicInternet);
}

}  // namespace lumerk
