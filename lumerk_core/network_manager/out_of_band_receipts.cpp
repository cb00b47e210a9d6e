// The receipts of the RPC operations: a single-shot receipt issued and
// recorded for a dial-info validation, and a peer's receipt sent back by
// itself to the dial info it names.
#include <string>
#include <utility>

#include "lumerk_core/envelope_format/receipt/receipt.h"
#include "lumerk_core/network_manager/network_manager.h"
#include "lumerk_tools/log_lazy.h"
#include "lumerk_tools/stop_race.h"

namespace lumerk {

Awaitable<Result<SignedReceipt, ErrorReport>> NetworkManager::generate_single_shot_receipt(
    uint64_t lifetime_us, std::vector<uint8_t> extra_data) const {
  if (extra_data.size() > kMaxExtraDataSize) co_return err(ErrorReport("receipt too large"));
  auto generating = generate_signed_receipt(lifetime_us, std::move(extra_data));
  co_return co_await std::move(generating);
}

Awaitable<Result<void, ErrorReport>> NetworkManager::send_out_of_band_receipt(DialInfo dial_info,
                                                                              std::vector<uint8_t> receipt) const {
  // Held through the send: the parts cannot be taken away under it. The
  // send (a stream dial among it) is raced against the lock's stop, so a
  // shut-down that begins meanwhile does not wait for it.
  auto entered = startup_context_->startup_lock->enter();
  std::optional<StopToken> stop = startup_context_->startup_lock->stop_token();
  std::shared_ptr<PlatformNetwork> platform;
  if (entered && stop) {
    std::shared_lock lock(components_mutex_);
    if (components_) platform = components_->net;
  }
  if (!platform) {
    log::debug("net", [&] {
      return "not sending out-of-band receipt to " + dial_info.to_string() + " because network is stopped";
    });
    co_return Result<void, ErrorReport>{};
  }
  const std::string context = log::enabled(log::Level::Debug) ? ": dial_info=" + dial_info.to_string() +
                                                                    ", rcpt_data.len=" + std::to_string(receipt.size())
                                                              : std::string();
  auto bytes = std::make_shared<const std::vector<uint8_t>>(std::move(receipt));
  auto sending = platform->send_data_unbound_to_dial_info(dial_info, std::move(bytes));
  auto racing = race_stop(std::move(sending), *std::move(stop));
  std::optional<Result<NetworkResult<void>, ErrorReport>> done = co_await std::move(racing);
  if (!done) {
    log::debug("net", [&] {
      return "out-of-band receipt to " + dial_info.to_string() + " not sent: the network is stopping";
    });
    co_return Result<void, ErrorReport>{};
  }
  Result<NetworkResult<void>, ErrorReport> sent = *std::move(done);
  if (!sent) co_return err(std::move(sent.error()));
  log_network_result(*sent, "NetworkManager::send_out_of_band_receipt", context);
  co_return Result<void, ErrorReport>{};
}

}  // namespace lumerk
