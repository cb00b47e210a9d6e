#include "lumerk_core/storage_manager/outbound_transaction_manager/transaction_cleanup.h"

#include "lumerk_tools/spawn.h"

namespace lumerk {

namespace {

// `finished` goes with the frame, run to its end or dropped unrun.
Awaitable<void> signalling_work(Awaitable<void> work, StopToken cancel, StopSource finished) {
  (void)finished;
  (void)co_await until_stopped(std::move(work), std::move(cancel));
}

}  // namespace

OutboundTransactionBackgroundWork outbound_transaction_background_work(Awaitable<void> work) {
  StopSource stop;
  StopSource finished;
  StopToken cancel = stop.token();
  StopToken done = finished.token();
  Awaitable<void> wrapped = signalling_work(std::move(work), std::move(cancel), std::move(finished));
  return OutboundTransactionBackgroundWork{
      OutboundTransactionBackgroundToken{OutboundTransactionBackgroundToken::Future{std::move(stop), std::move(done)}},
      std::move(wrapped)};
}

Awaitable<void> transaction_cleanup(OutboundTransactionCleanupList tokens) {
  // The tokens only signal: waiting for each in turn ends when the last
  // one has ended, however they finish.
  for (const OutboundTransactionBackgroundToken& token : tokens) {
    const auto* future = std::get_if<OutboundTransactionBackgroundToken::Future>(&token.value);
    if (future == nullptr || !future->done) continue;
    co_await future->done->wait();
  }
}

Awaitable<void> expired_transaction_cleanup_job(OutboundTransactionCleanupList tokens,
                                                std::vector<StorageManagerRecordLockTable::RecordGuard> records_lock) {
  auto cleaning = transaction_cleanup(std::move(tokens));
  co_await std::move(cleaning);
  records_lock.clear();
}

}  // namespace lumerk
