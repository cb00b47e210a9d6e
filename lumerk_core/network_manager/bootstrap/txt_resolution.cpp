#include "lumerk_core/network_manager/bootstrap/txt_resolution.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

#include "lumerk_core/network_manager/network_manager.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/stop_race.h"

namespace lumerk {

namespace {
constexpr std::string_view kTxtResolutionLog = "net";

void log_records(std::string_view label, const std::string& host, const std::vector<std::string>& records) {
  if (!log::enabled(log::Level::Debug)) return;
  log::debug(kTxtResolutionLog, fmt::format("{}{} => {}", label, host, txt_records_debug_text(records)));
}
}  // namespace

std::string txt_records_debug_text(const std::vector<std::string>& records) { return fmt::format("{}", records); }

Awaitable<std::vector<std::string>> NetworkManager::resolve_bootstrap_txt(std::string host) {
  const Timestamp now = monotonic_timestamp();
  std::optional<std::vector<std::string>> cached;
  {
    std::lock_guard lock(inner_mutex_);
    cached = inner_.txt_lookup_cache.lookup(host, now);
  }
  if (cached) {
    log_records(" Cached TXT: ", host, *cached);
    co_return std::move(*cached);
  }

  // The answer to a "B01T" request waits for this inside the manager's
  // start-up lock, and a name server that does not answer holds the query
  // for its whole time-out: the lock's stop ends the wait (the query itself
  // runs out on the blocking pool). The token is taken before the lookup is
  // announced, so that a stop begun after the announcement always ends it.
  std::optional<StopToken> stop = startup_context_->startup_lock->stop_token();
  log::debug(kTxtResolutionLog, "Resolving bootstrap TXT: " + host);
  auto lookup = lookup_txt_records(host, resolver_);
  std::optional<Result<std::vector<std::string>, NameResolverError>> found;
  if (stop) {
    auto racing = race_stop(std::move(lookup), *std::move(stop));
    found = co_await std::move(racing);
    if (!found) {
      log::debug(kTxtResolutionLog, "Bootstrap TXT lookup of " + host + " given up: the network is stopping");
      co_return std::vector<std::string>{};
    }
  } else {
    found.emplace(co_await std::move(lookup));
  }
  if (!*found) {
    log::warn(kTxtResolutionLog,
              fmt::format("Network may be down. No bootstrap resolution for '{}': {}", host, found->error().message));
    co_return std::vector<std::string>{};
  }
  std::vector<std::string> texts = *std::move(*found);
  log_records(" TXT: ", host, texts);
  {
    std::lock_guard lock(inner_mutex_);
    inner_.txt_lookup_cache.store(host, texts, now);  // not when empty
  }
  co_return texts;
}

std::optional<TxtLookupEntry> NetworkManager::txt_lookup_cache_entry(const std::string& host) const {
  std::lock_guard lock(inner_mutex_);
  const TxtLookupEntry* entry = inner_.txt_lookup_cache.peek(host);
  return entry ? std::optional<TxtLookupEntry>(*entry) : std::nullopt;
}

Awaitable<std::vector<std::string>> txt_bootstrap_v0_node_lookup(std::shared_ptr<NetworkManager> network_manager,
                                                                 std::string host) {
  auto resolve = network_manager->resolve_bootstrap_txt(host);
  std::vector<std::string> records = co_await std::move(resolve);
  log_records(" TXT: ", host, records);
  co_return records;
}

Awaitable<std::vector<std::string>> resolve_bootstrap_txt_task(std::shared_ptr<NetworkManager> network_manager,
                                                               std::string host) {
  auto resolve = network_manager->resolve_bootstrap_txt(std::move(host));
  co_return co_await std::move(resolve);
}

}  // namespace lumerk
