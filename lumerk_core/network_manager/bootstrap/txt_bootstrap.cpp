#include "lumerk_core/network_manager/bootstrap/txt_bootstrap.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "lumerk_core/network_manager/bootstrap/bootstrap_peers.h"
#include "lumerk_core/network_manager/bootstrap/bootstrap_record.h"
#include "lumerk_core/network_manager/bootstrap/txt_resolution.h"
#include "lumerk_core/network_manager/network_manager.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/task_group.h"

namespace lumerk {

namespace {

constexpr std::string_view kTxtBootstrapLog = "net";

// Runs on a strand of its own: the group's members and this loop take
// turns on it.
Awaitable<std::vector<std::string>> gather_on_strand(std::vector<std::string> hosts, V0NodeLookup lookup) {
  TaskGroup<std::vector<std::string>> group(co_await asio::this_coro::executor);
  std::set<std::string> texts;
  std::size_t next = 0;
  for (;;) {
    while (next < hosts.size() && group.size() < kMaxConcurrentV0NodeLookups)
      group.add(lookup(std::move(hosts[next++])));
    while (auto answer = group.try_next())
      for (auto& text : *answer) texts.insert(std::move(text));
    if (group.size() == 0 && next == hosts.size()) break;
    auto activity = group.wait_activity();
    co_await std::move(activity);
  }
  co_await group.shutdown();
  co_return std::vector<std::string>(texts.begin(), texts.end());
}

}  // namespace

std::vector<std::string> v0_node_host_names(const std::vector<std::string>& host_lists,
                                            const std::string& bootstrap_host) {
  std::vector<std::string> names;
  for (const auto& list : host_lists) {
    std::string_view rest = list;
    for (;;) {
      const auto comma = rest.find(',');
      const std::string_view entry = trim_bootstrap_text(rest.substr(0, comma));
      names.push_back(entry.ends_with('.') ? std::string(entry) : std::string(entry) + "." + bootstrap_host);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return names;
}

Awaitable<std::vector<std::string>> gather_v0_node_texts(std::vector<std::string> hosts, V0NodeLookup lookup) {
  auto gather = gather_on_strand(std::move(hosts), std::move(lookup));
  co_return co_await on_own_strand(std::move(gather));
}

Awaitable<Result<std::vector<BootstrapRecord>, ErrorReport>> NetworkManager::process_bootstrap_records(
    uint8_t version, std::vector<std::string> records) const {
  // The converter resolves host names, blocking: the batch runs on the
  // blocking pool.
  auto crypto = registry_->lookup<Crypto>();
  auto parse = [version, records = std::move(records), keys = bootstrap_keys_, crypto = std::move(crypto),
                resolver = resolver_] {
    const StandardDialInfoConverter converter(resolver);
    return parse_bootstrap_records(version, converter, records, keys, crypto.get());
  };
  auto job = run_blocking("bootstrap records", std::move(parse));
  co_return co_await std::move(job);
}

Awaitable<Result<std::vector<BootstrapRecord>, ErrorReport>> NetworkManager::process_bootstrap_records_v0(
    std::vector<std::string> records) const {
  auto parse = process_bootstrap_records(0, std::move(records));
  co_return co_await std::move(parse);
}

Awaitable<Result<std::vector<BootstrapRecord>, ErrorReport>> NetworkManager::process_bootstrap_records_v1(
    std::vector<std::string> records) const {
  auto parse = process_bootstrap_records(1, std::move(records));
  co_return co_await std::move(parse);
}

Awaitable<Result<std::vector<SharedPeerInfo>, ErrorReport>> NetworkManager::txt_bootstrap(std::string host) {
  const uint8_t min_version = bootstrap_keys_.empty() ? 0 : 1;
  auto resolve = resolve_bootstrap_txt(host);
  const std::vector<std::string> answer = co_await std::move(resolve);

  // Only the texts of the highest version found go on: a text of any other
  // kind on the same name (a mail policy, a site check) is no record.
  std::map<uint8_t, std::vector<std::string>> accepted;
  for (const auto& text : answer) {
    auto version = bootstrap_txt_version(text);
    if (!version) {
      log::debug(kTxtBootstrapLog, "malformed txt record in bootstrap response: " + text + "\n" + version.error());
    } else if (*version >= 2) {
      log::debug(kTxtBootstrapLog, "unsupported bootstrap record version: " + text);
    } else if (*version < min_version) {
      log::debug(kTxtBootstrapLog, "ignoring older bootstrap record version: " + text);
    } else {
      accepted[*version].push_back(text);
    }
  }
  if (accepted.empty()) {
    log::debug(kTxtBootstrapLog, "no suitable txt record in bootstrap response");
    co_return std::vector<SharedPeerInfo>{};
  }

  const uint8_t version = accepted.rbegin()->first;
  std::vector<std::string> batch = std::move(accepted.rbegin()->second);
  if (version == 0) {
    log::debug(kTxtBootstrapLog, "Resolving v0 bootstraps: " + txt_records_debug_text(batch));
    // The lookups hold the manager as the registry does, so one left
    // running by a cancelled call still finds it; a manager outside any
    // registry is held without owning (the call waits for every lookup).
    std::shared_ptr<NetworkManager> self = registry_->lookup<NetworkManager>();
    if (self.get() != this) self = std::shared_ptr<NetworkManager>(std::shared_ptr<void>(), this);
    V0NodeLookup lookup = [self](std::string node) { return txt_bootstrap_v0_node_lookup(self, std::move(node)); };
    auto gather = gather_v0_node_texts(v0_node_host_names(batch, host), std::move(lookup));
    batch = co_await std::move(gather);
  }
  auto parse = process_bootstrap_records(version, std::move(batch));
  auto parsed = co_await std::move(parse);
  if (!parsed) {
    log::debug(kTxtBootstrapLog, fmt::format("Bootstrap v{} parsing failure: {}", version, parsed.error().to_string()));
    co_return err(std::move(parsed.error()));
  }
  std::vector<BootstrapRecord> records = std::move(*parsed);
  log::debug(kTxtBootstrapLog,
             fmt::format("Bootstrap v{} resolution: {}", version, bootstrap_records_debug_text(records)));

  auto routing_table = registry_->lookup<PeerInfoRoutingTable>();
  if (!routing_table) co_return err(ErrorReport("no routing table to take the bootstrap peers"));
  co_return process_txt_bootstrap_records(std::move(records), *routing_table);
}

}  // namespace lumerk
