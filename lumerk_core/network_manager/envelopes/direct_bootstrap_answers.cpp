#include "lumerk_core/network_manager/envelopes/direct_bootstrap_answers.h"

#include <algorithm>
#include <set>
#include <utility>

#include "lumerk_core/core_types/values/json_helpers.h"
#include "lumerk_core/network_manager/envelopes/boot_v1_response.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/spawn.h"

namespace lumerk {

namespace {
constexpr std::string_view kDirectBootstrapLog = "net";
constexpr TimestampDuration kSecond = 1'000'000;
constexpr TimestampDuration kMinute = 60 * kSecond;

// The error of an answer the transport reports as not sent.
class ReplyCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "direct bootstrap"; }
  std::string message(int) const override { return "bootstrap reply could not be sent"; }
};

error_code reply_not_sent() {
  static const ReplyCategory category;
  return error_code(1, category);
}
}  // namespace

bool BootAnswerBudget::admit(const Address& address, Timestamp now) {
  const Address key = address.to_canonical();
  auto it = windows_.find(key);
  if (it != windows_.end()) {
    seen_.splice(seen_.end(), seen_, it->second.seen);
    if (now - std::min(now, it->second.start) >= kMinute) {
      it->second.start = now;
      it->second.count = 0;
    }
  } else {
    if (windows_.size() >= capacity_ && !seen_.empty()) {
      windows_.erase(seen_.front());
      seen_.pop_front();
    }
    it = windows_.emplace(key, Window{now, 0, seen_.insert(seen_.end(), key)}).first;
  }
  if (it->second.count >= per_minute_) return false;
  while (!recent_.empty() && now - std::min(now, recent_.front()) >= kSecond) recent_.pop_front();
  if (recent_.size() >= per_second_) return false;
  recent_.push_back(now);
  ++it->second.count;
  return true;
}

std::string DirectBootstrapAnswers::boot_v0_text() const {
  std::vector<SharedPeerInfo> peers = source_->select_boot_answer_peer_infos(kBootAnswerMaxPerSlot);
  std::erase(peers, nullptr);
  return serialize_json(peers);
}

Awaitable<Result<NetworkResult<void>, ErrorReport>> DirectBootstrapAnswers::send_reply(Flow flow,
                                                                                       std::string text) const {
  auto bytes = std::make_shared<const std::vector<uint8_t>>(text.begin(), text.end());
  auto send = transport_->send_on_flow(std::move(flow), std::move(bytes));
  auto sent = co_await std::move(send);
  if (!sent) co_return err(std::move(sent).error());
  if (!*sent) co_return NetworkResult<void>::no_connection(reply_not_sent());
  co_return NetworkResult<void>::ok();
}

Awaitable<Result<NetworkResult<void>, ErrorReport>> DirectBootstrapAnswers::answer_boot_v0(Flow flow) const {
  std::string text = boot_v0_text();
  log::trace(kDirectBootstrapLog, "BOOT reponse: " + text);
  auto send = send_reply(std::move(flow), std::move(text));
  co_return co_await std::move(send);
}

std::vector<SharedPeerInfo> DirectBootstrapAnswers::collect_boot_v1_peers(
    const std::vector<std::vector<PublicKey>>& records) const {
  std::vector<SharedPeerInfo> peers;
  for (const auto& keys : records) {
    SharedPeerInfo pi;
    if (source_->matches_own_public_key(keys))
      pi = source_->own_public_internet_peer_info();
    else if (!keys.empty())
      pi = source_->public_internet_peer_info_of(keys.front());
    if (pi) peers.push_back(std::move(pi));
  }
  return peers;
}

Awaitable<Result<NetworkResult<void>, ErrorReport>> DirectBootstrapAnswers::answer_boot_v1(Flow flow) const {
  const std::vector<std::string> list = source_->bootstrap_list();
  if (list.empty()) co_return NetworkResult<void>::service_unavailable("no bootstraps configured");

  // Dial-info URLs name no TXT records; everything else is a host name.
  std::vector<MustJoinHandle<Result<std::vector<std::string>, std::string>>> lookups;
  std::vector<std::string> hosts;
  for (const auto& entry : list) {
    if (entry.find("://") != std::string::npos) continue;
    hosts.push_back(entry);
    lookups.push_back(spawn("direct bootstrap txt", source_->txt_bootstrap(entry)));
  }
  std::set<std::string> strings;
  for (auto& lookup : lookups) {
    auto result = co_await lookup.join();
    if (!result) {
      log::debug(kDirectBootstrapLog, "Direct bootstrap resolution error: " + result.error());
      continue;
    }
    strings.insert(result->begin(), result->end());
  }
  BootV1Response answer;
  answer.records.assign(strings.begin(), strings.end());  // byte-wise ascending, a prefix first

  auto records = source_->process_bootstrap_records_v1(answer.records);
  if (!records) co_return err(ErrorReport(records.error()));

  answer.peers = collect_boot_v1_peers(*records);
  std::string text = serialize_json(answer);
  log::trace(kDirectBootstrapLog, "B01T reponse: " + text);
  auto send = send_reply(std::move(flow), std::move(text));
  co_return co_await std::move(send);
}

}  // namespace lumerk
