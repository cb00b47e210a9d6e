#include "lumerk_core/network_manager/envelopes/receipt_manager.h"

#include <utility>

#include "lumerk_tools/log.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {
constexpr std::string_view kReceiptManagerLog = "receipt";

std::string nonce_text(const Nonce& n) { return n.to_string(); }

// Resolves without holding anything else: the waiter may run at once.
void resolve_record_callback(std::optional<ReceiptResolver>& callback, ReceiptEvent event) {
  if (!callback) return;
  ReceiptResolver r = std::move(*callback);
  callback.reset();
  r.resolve(std::move(event));
}
}  // namespace

std::string to_string(const ReceiptReturned& r) {
  struct Visit {
    std::string operator()(const ReceiptReturnedOutOfBand&) const { return "OutOfBand"; }
    std::string operator()(const ReceiptReturnedInBand& b) const {
      return "InBand(" + (b.node.node ? b.node.node->to_string() : std::string("none")) + ")";
    }
    std::string operator()(const ReceiptReturnedSafety&) const { return "Safety"; }
    std::string operator()(const ReceiptReturnedPrivate& p) const {
      return "Private(" + p.private_route.to_string() + ")";
    }
  };
  return std::visit(Visit{}, r);
}

ReceiptEvent ReceiptEvent::returned(const ReceiptReturned& how) {
  struct Visit {
    ReceiptEvent operator()(const ReceiptReturnedOutOfBand& o) const {
      return ReceiptEvent{Kind::ReturnedOutOfBand, {}, std::nullopt, o.from};
    }
    ReceiptEvent operator()(const ReceiptReturnedInBand& b) const {
      return ReceiptEvent{Kind::ReturnedInBand, b.node, std::nullopt, std::nullopt};
    }
    ReceiptEvent operator()(const ReceiptReturnedSafety&) const { return of(Kind::ReturnedSafety); }
    ReceiptEvent operator()(const ReceiptReturnedPrivate& p) const {
      return ReceiptEvent{Kind::ReturnedPrivate, {}, p.private_route, std::nullopt};
    }
  };
  return std::visit(Visit{}, how);
}

// --- eventual -------------------------------------------------------------

Awaitable<ReceiptEvent> ReceiptWaiter::wait() const {
  auto s = state_;
  {
    std::unique_lock lock(s->mutex);
    if (!s->value) {
      lock.unlock();
      auto ready = [&s] { return s->value.has_value(); };
      co_await s->waiters.wait(ready);
    }
  }
  std::lock_guard lock(s->mutex);
  co_return *s->value;
}

std::optional<ReceiptEvent> ReceiptWaiter::try_get() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

void ReceiptResolver::resolve(ReceiptEvent event) {
  if (!state_) return;
  auto s = std::move(state_);
  std::lock_guard lock(s->mutex);
  if (s->value) return;
  s->value = std::move(event);
  s->waiters.notify_all();
}

ReceiptResolver& ReceiptResolver::operator=(ReceiptResolver&& o) noexcept {
  if (this != &o) {
    resolve(ReceiptEvent::of(ReceiptEvent::Kind::Cancelled));
    state_ = std::move(o.state_);
  }
  return *this;
}

ReceiptResolver::~ReceiptResolver() { resolve(ReceiptEvent::of(ReceiptEvent::Kind::Cancelled)); }

// --- manager --------------------------------------------------------------

ReceiptManager::ReceiptManager() : shared_(std::make_shared<Shared>()) {}

void ReceiptManager::update_next_oldest(Inner& inner) {
  std::optional<Timestamp> oldest;
  for (const auto& [nonce, record] : inner.records_by_nonce) {
    std::lock_guard lock(record->mutex);
    if (!oldest || record->expiration_ts < *oldest) oldest = record->expiration_ts;
  }
  inner.next_oldest_ts = oldest;
}

Result<void, ErrorReport> ReceiptManager::startup() const {
  auto guard = shared_->startup_lock.startup();
  if (!guard) return err(ErrorReport(guard.error().to_string()));
  log::debug(kReceiptManagerLog, "startup receipt manager");
  std::optional<StopSource> previous;
  {
    std::lock_guard lock(shared_->mutex);
    previous = std::exchange(shared_->inner.stop_source, StopSource());
  }
  std::move(*guard).success();
  return {};
}

void ReceiptManager::record_single_shot_receipt(ReceiptRCP0 receipt, Timestamp expiration_ts,
                                                ReceiptResolver resolver) const {
  auto entered = shared_->startup_lock.enter();
  if (!entered) {
    log::debug(kReceiptManagerLog, "ignoring 'record_single_shot_receipt' due to not started up");
    return;  // the resolver goes unresolved: Cancelled
  }
  log::debug(kReceiptManagerLog, "== New SingleShot Receipt " + nonce_text(receipt.nonce()));
  const Nonce nonce = receipt.nonce();
  auto record = std::make_shared<Record>(std::move(receipt), expiration_ts, std::move(resolver));
  std::shared_ptr<Record> replaced;
  {
    std::lock_guard lock(shared_->mutex);
    auto& slot = shared_->inner.records_by_nonce[nonce];
    replaced = std::exchange(slot, std::move(record));
    update_next_oldest(shared_->inner);
  }
}

Awaitable<NetworkResult<void>> ReceiptManager::handle_receipt(ReceiptRCP0 receipt, ReceiptReturned how) const {
  auto entered = shared_->startup_lock.enter();
  if (!entered) co_return NetworkResult<void>::service_unavailable("receipt manager not started");

  std::string extra;
  if (!receipt.extra_data().empty()) extra = "[" + std::to_string(receipt.extra_data().size()) + " extra]";
  log::debug(kReceiptManagerLog, "<<== RECEIPT " + nonce_text(receipt.nonce()) + " <- " + to_string(how) + extra);

  std::lock_guard lock(shared_->mutex);
  auto it = shared_->inner.records_by_nonce.find(receipt.nonce());
  if (it == shared_->inner.records_by_nonce.end())
    co_return NetworkResult<void>::invalid_message("receipt not recorded");
  const std::shared_ptr<Record> record = it->second;
  bool done = false;
  {
    std::lock_guard record_lock(record->mutex);
    if (record->receipt.sender_id() != receipt.sender_id())
      co_return NetworkResult<void>::invalid_message("receipt not issued by this node");
    record->returns_so_far += 1;
    resolve_record_callback(record->callback, ReceiptEvent::returned(how));
    done = record->returns_so_far == record->expected_returns;
  }
  if (done) {
    shared_->inner.records_by_nonce.erase(it);
    update_next_oldest(shared_->inner);
  }
  co_return NetworkResult<void>::ok();
}

void ReceiptManager::tick() const {
  auto entered = shared_->startup_lock.enter();
  if (!entered) return;
  StopToken token;
  std::optional<Timestamp> next;
  MustJoinSingleFuture<bool> task;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->inner.stop_source) return;
    token = shared_->inner.stop_source->token();
    next = shared_->inner.next_oldest_ts;
    task = shared_->inner.timeout_task;
  }
  const Timestamp now = monotonic_timestamp();
  if (!next || now < *next) return;
  auto shared = shared_;
  (void)task.single_spawn("receipt timeout", [&] { return timeout_routine(shared, now, token); });
}

Awaitable<bool> ReceiptManager::timeout_routine(std::shared_ptr<Shared> shared, Timestamp now, StopToken stop) {
  std::vector<std::shared_ptr<Record>> expired;
  {
    std::lock_guard lock(shared->mutex);
    auto& records = shared->inner.records_by_nonce;
    std::vector<Nonce> nonces;
    std::optional<Timestamp> oldest;
    for (const auto& [nonce, record] : records) {
      std::lock_guard record_lock(record->mutex);
      if (record->expiration_ts <= now)
        nonces.push_back(nonce);
      else if (!oldest || record->expiration_ts < *oldest)
        oldest = record->expiration_ts;
    }
    for (const auto& nonce : nonces) {
      auto it = records.find(nonce);
      if (it == records.end()) raise_fatal("key should exist");
      expired.push_back(std::move(it->second));
      records.erase(it);
    }
    shared->inner.next_oldest_ts = oldest;
  }
  for (auto& record : expired) {
    if (stop.is_stopped()) break;  // the rest are dropped: Cancelled
    std::lock_guard record_lock(record->mutex);
    resolve_record_callback(record->callback, ReceiptEvent::of(ReceiptEvent::Kind::Expired));
  }
  co_return true;
}

Awaitable<void> ReceiptManager::cancel_tasks() const {
  std::optional<StopSource> stop;
  MustJoinSingleFuture<bool> task;
  {
    std::lock_guard lock(shared_->mutex);
    stop = std::exchange(shared_->inner.stop_source, std::nullopt);
    task = shared_->inner.timeout_task;
  }
  stop.reset();  // fires every token
  log::debug(kReceiptManagerLog, "waiting for timeout task to stop");
  auto join = task.join();
  auto joined = co_await std::move(join);
  if (!joined) log::error(kReceiptManagerLog, "joining timeout task failed");
}

Awaitable<void> ReceiptManager::shutdown() const {
  log::debug(kReceiptManagerLog, "starting receipt manager shutdown");
  auto lock_task = shared_->startup_lock.shutdown();
  auto guard = co_await std::move(lock_task);
  if (!guard) {
    log::error(kReceiptManagerLog, "receipt manager is already shut down");
    co_return;
  }
  Inner old;
  {
    std::lock_guard lock(shared_->mutex);
    std::swap(old, shared_->inner);
  }
  old.records_by_nonce.clear();  // every waiter still waiting gets Cancelled
  old.stop_source.reset();
  std::move(*guard).success();
  log::debug(kReceiptManagerLog, "finished receipt manager shutdown");
}

std::optional<Timestamp> ReceiptManager::next_oldest_ts() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->inner.next_oldest_ts;
}

std::size_t ReceiptManager::record_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->inner.records_by_nonce.size();
}

}  // namespace lumerk
