#include "lumerk_tools/startup_lock.h"

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lumerk_tools/clock_source.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/race.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/timer.h"

namespace lumerk {
namespace {

// The tree's root as this file was compiled, so that callers' files are
// named from it.
constexpr std::string_view kThisFile = __FILE__;
constexpr std::string_view kThisFileFromRoot = "lumerk_tools/startup_lock.cpp";

std::string_view from_root(std::string_view file) {
  if (kThisFile.ends_with(kThisFileFromRoot)) {
    const std::string_view root = kThisFile.substr(0, kThisFile.size() - kThisFileFromRoot.size());
    if (file.starts_with(root)) file.remove_prefix(root.size());
  }
  return file;
}

// A function's qualified name without its return type and parameters
// ("NetworkManager::send_out_of_band_receipt").
std::string bare_function(std::string_view signature) {
  std::string name;
  for (std::size_t at = 0; at < signature.size(); ++at) {
    if (signature.substr(at).starts_with("(anonymous namespace)")) {
      name += "(anonymous namespace)";
      at += std::string_view("(anonymous namespace)").size() - 1;
      continue;
    }
    if (signature[at] == '(') break;
    name += signature[at];
  }
  // The return type ends at the last space outside angle brackets.
  int depth = 0;
  std::size_t begin = 0;
  for (std::size_t at = 0; at < name.size(); ++at) {
    if (name[at] == '<') ++depth;
    if (name[at] == '>') --depth;
    if (name[at] == ' ' && depth == 0) begin = at + 1;
  }
  name.erase(0, begin);
  if (name.starts_with("lumerk::")) name.erase(0, std::string_view("lumerk::").size());
  return name;
}

std::string place_of(const SourceLocation& where) {
  std::string place = fmt::format("{}:{}", from_root(where.file_name()), where.line());
  if (const std::string function = bare_function(where.function_name()); !function.empty())
    place += " (" + function + ")";
  return place;
}

std::string duration_text(int64_t ns) {
  return format_duration_us(static_cast<uint64_t>(std::max<int64_t>(ns, 0) / 1000));
}

std::string owner_prefix(const detail::StartupLockState& state) {
  return state.owner.empty() ? std::string() : state.owner + " ";
}

std::string lock_name(const detail::StartupLockState& state) {
  return state.owner.empty() ? std::string("the start-up lock") : "the " + state.owner + "'s start-up lock";
}

// One warning for each operation still in the lock, while its shut-down
// waits.
void log_live_enters(detail::StartupLockState& state) {
  struct Live {
    SourceLocation where;
    int64_t entered_ns;
  };
  std::vector<Live> live;
  int64_t fired_ns = 0;
  {
    std::lock_guard lock(state.enters_mutex);
    fired_ns = state.stop_fired_ns;
    for (const detail::StartupLockEnterLink* l = state.enters.next; l != &state.enters; l = l->next)
      live.push_back({l->where, l->entered_ns});
  }
  const int64_t now = clock_source().steady_ns();
  for (const Live& l : live) {
    const std::string place = place_of(l.where);
    log::warn(state.target,
              owner_prefix(state) + "shutdown still waiting " + duration_text(now - fired_ns) +
                  " after its stop for the operation entered " + duration_text(now - l.entered_ns) + " ago at " + place,
              {{"entered_at", place}});
  }
}

}  // namespace

void StartupLockGuard::abandon() noexcept {
  if (!state_ || !hold_) return;
  if (!success_value_) {
    // A shut-down given up on holding the lock: the component goes on.
    std::lock_guard lock(state_->enters_mutex);
    state_->stopping = false;
  }
  hold_.reset();
}

StartupLockEnterGuard::StartupLockEnterGuard(StartupLockEnterGuard&& o) noexcept
    : state_(std::move(o.state_)), hold_(std::exchange(o.hold_, std::nullopt)) {
  link_.where = o.link_.where;
  link_.entered_ns = o.link_.entered_ns;
  if (!state_) return;
  std::lock_guard lock(state_->enters_mutex);
  take_place_of(o.link_);
}

StartupLockEnterGuard& StartupLockEnterGuard::operator=(StartupLockEnterGuard&& o) noexcept {
  if (this == &o) return *this;
  leave();
  state_ = std::move(o.state_);
  hold_ = std::exchange(o.hold_, std::nullopt);
  link_.where = o.link_.where;
  link_.entered_ns = o.link_.entered_ns;
  if (state_) {
    std::lock_guard lock(state_->enters_mutex);
    take_place_of(o.link_);
  }
  return *this;
}

void StartupLockEnterGuard::link_after(detail::StartupLockEnterLink* at) noexcept {
  link_.prev = at;
  link_.next = at->next;
  at->next->prev = &link_;
  at->next = &link_;
}

void StartupLockEnterGuard::take_place_of(detail::StartupLockEnterLink& other) noexcept {
  if (!other.prev) return;
  link_.prev = other.prev;
  link_.next = other.next;
  link_.prev->next = &link_;
  link_.next->prev = &link_;
  other.prev = other.next = nullptr;
}

void StartupLockEnterGuard::leave() noexcept {
  if (!state_) return;
  bool linked = false;
  bool stopping = false;
  int64_t fired_ns = 0;
  {
    std::lock_guard lock(state_->enters_mutex);
    if (link_.prev) {
      linked = true;
      link_.prev->next = link_.next;
      link_.next->prev = link_.prev;
      link_.prev = link_.next = nullptr;
    }
    stopping = state_->stopping;
    fired_ns = state_->stop_fired_ns;
  }
  hold_.reset();
  std::shared_ptr<detail::StartupLockState> state = std::move(state_);
  if (!linked || !stopping) return;
  const int64_t outlived = clock_source().steady_ns() - fired_ns;
  if (outlived <= StartupLock::kOutlivedStopNs) return;
  try {
    const std::string place = place_of(link_.where);
    log::warn(state->target,
              "operation entered at " + place + " left " + lock_name(*state) + " " + duration_text(outlived) +
                  " after the shutdown's stop",
              {{"entered_at", place}});
  } catch (...) {
    // A line that cannot be built is left out.
  }
}

Result<StartupLockGuard, StartupLockAlreadyStartedError> StartupLock::startup() const {
  for (;;) {
    auto hold = state_->startup_state.try_write_owned();
    if (hold) {
      if (state_->started.load()) return err(StartupLockAlreadyStartedError{});
      StopSource fresh;
      {
        std::lock_guard lock(state_->stop_mutex);
        // Assigning fires the old source.
        state_->stop_source = std::move(fresh);
      }
      {
        std::lock_guard lock(state_->enters_mutex);
        state_->stopping = false;
      }
      return StartupLockGuard(state_, std::move(*hold), true);
    }
    if (state_->started.load()) return err(StartupLockAlreadyStartedError{});
    // Stopped, and the exclusive hold was not free. Either a start-up or
    // shut-down holds or awaits it (then a shared hold cannot be taken
    // either), or a probe or a refused enter holds a shared hold for a few
    // instructions; those never suspend while holding, so try again rather
    // than report a start-up that is not there.
    if (!state_->startup_state.try_read_owned()) return err(StartupLockAlreadyStartedError{});
    std::this_thread::yield();
  }
}

Awaitable<Result<StartupLockGuard, StartupLockAlreadyShutDownError>> StartupLock::shutdown() const {
  auto state = state_;
  {
    // Before the stop fires, so that nothing it wakes gets in.
    std::lock_guard lock(state->enters_mutex);
    if (!state->stopping) state->stop_fired_ns = clock_source().steady_ns();
    state->stopping = true;
  }
  {
    std::optional<StopSource> old;
    {
      std::lock_guard lock(state->stop_mutex);
      old.swap(state->stop_source);
    }
  }  // fired here, before any wait
  std::optional<AsyncRwLockOwnedWriteGuard<std::monostate>> hold = state->startup_state.try_write_owned();
  if (!hold) {
    Timer moment(co_await asio::this_coro::executor);
    moment.expires_after(std::chrono::nanoseconds(kOutlivedStopNs));
    auto waited = co_await race_first(state->startup_state.write_owned(), moment.async_wait(asio::deferred));
    if (waited) {
      hold.emplace(std::move(*waited));
    } else {
      log_live_enters(*state);
      hold.emplace(co_await state->startup_state.write_owned());
    }
  }
  if (!state->started.load()) co_return err(StartupLockAlreadyShutDownError{});
  co_return StartupLockGuard(state, std::move(*hold), false);
}

Result<StartupLockEnterGuard, StartupLockNotStartedError> StartupLock::enter(SourceLocation where) const {
  // A stopped component is refused without touching the lock, so refusals do
  // not get in the way of a start-up.
  if (!state_->started.load()) return err(StartupLockNotStartedError{});
  auto hold = state_->startup_state.try_read();
  if (!hold || !state_->started.load()) return err(StartupLockNotStartedError{});
  Result<StartupLockEnterGuard, StartupLockNotStartedError> entered(
      tl::in_place, StartupLockEnterGuard::Key{}, state_, std::move(*hold), where, clock_source().steady_ns());
  bool refused = false;
  {
    std::lock_guard lock(state_->enters_mutex);
    refused = state_->stopping;
    if (!refused) entered->link_after(&state_->enters);
  }
  if (refused) entered = err(StartupLockNotStartedError{});
  return entered;
}

bool StartupLock::is_started() const {
  auto hold = state_->startup_state.try_read_owned();
  return hold && state_->started.load();
}

bool StartupLock::is_shut_down() const {
  auto hold = state_->startup_state.try_read_owned();
  return hold && !state_->started.load();
}

std::optional<StopToken> StartupLock::stop_token() const {
  std::lock_guard lock(state_->stop_mutex);
  if (!state_->stop_source) return std::nullopt;
  return state_->stop_source->token();
}

}  // namespace lumerk
