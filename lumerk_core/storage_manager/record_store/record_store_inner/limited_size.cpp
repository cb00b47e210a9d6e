#include "lumerk_core/storage_manager/record_store/record_store_inner/limited_size.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

constexpr std::string_view kTarget = "stor";
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string optional_text(const std::optional<uint64_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

}  // namespace

std::string LimitError::to_string() const {
  if (const auto* o = std::get_if<OverLimit>(&kind)) return fmt::format("OverLimit({}>{})", o->value, o->limit);
  return fmt::format("BelowZero(-{})", std::get<BelowZero>(kind).value);
}

std::string LimitError::debug_text() const {
  if (const auto* o = std::get_if<OverLimit>(&kind))
    return fmt::format("OverLimit {{ value: {}, limit: {} }}", o->value, o->limit);
  return fmt::format("BelowZero {{ value: {} }}", std::get<BelowZero>(kind).value);
}

std::string StagingError::to_string() const {
  if (const auto* o = std::get_if<Overflow>(&kind))
    return fmt::format("Overflow(current={},added={})", o->current, o->added);
  const auto& u = std::get<Underflow>(kind);
  return fmt::format("Underflow(current={},removed={})", u.current, u.removed);
}

std::string StagingError::debug_text() const {
  if (const auto* o = std::get_if<Overflow>(&kind))
    return fmt::format("Overflow {{ current: {}, added: {} }}", o->current, o->added);
  const auto& u = std::get<Underflow>(kind);
  return fmt::format("Underflow {{ current: {}, removed: {} }}", u.current, u.removed);
}

std::string LimitedSizeAccessError::to_string() const { return "ConcurrentAccess(" + kind.description + ")"; }

std::string LimitedSizeAccessError::debug_text() const {
  return "ConcurrentAccess { description: " + debug_quoted(kind.description) + " }";
}

Result<LimitedSize, LimitError> LimitedSize::create(std::string log_key, std::string description,
                                                    std::optional<uint64_t> opt_limit, uint64_t initial_value) {
  if (opt_limit && initial_value > *opt_limit) return err(LimitError::over_limit(initial_value, *opt_limit));
  auto unlocked = std::make_shared<const LimitedSizeUnlockedInner>(
      LimitedSizeUnlockedInner{std::move(description), opt_limit, std::move(log_key)});
  auto inner = std::make_shared<LimitedSizeInner>();
  inner->value = initial_value;
  return LimitedSize(std::move(unlocked), std::move(inner));
}

Result<uint64_t, LimitedSizeAccessError> LimitedSize::get() const {
  if (!inner_->try_lock())
    return err(LimitedSizeAccessError{{"Concurrent attempt to access LimitedSize(" + description() + ")"}});
  const uint64_t value = inner_->value;
  inner_->unlock();
  return value;
}

Result<LimitedSizeGuard, LimitedSizeAccessError> LimitedSize::modify() const {
  if (!inner_->try_lock())
    return err(LimitedSizeAccessError{{"Concurrent attempt to modify LimitedSize(" + description() + ")"}});
  return LimitedSizeGuard(unlocked_inner_, inner_);
}

LimitedSizeGuard::LimitedSizeGuard(std::shared_ptr<const LimitedSizeUnlockedInner> u,
                                   std::shared_ptr<LimitedSizeInner> i)
    : unlocked_inner_(std::move(u)), inner_(std::move(i)), uncommitted_value_(inner_->value), positive_(true) {}

LimitedSizeGuard::LimitedSizeGuard(LimitedSizeGuard&& other) noexcept
    : unlocked_inner_(std::move(other.unlocked_inner_)),
      inner_(std::move(other.inner_)),
      uncommitted_value_(std::exchange(other.uncommitted_value_, std::nullopt)),
      positive_(other.positive_) {}

LimitedSizeGuard& LimitedSizeGuard::operator=(LimitedSizeGuard&& other) noexcept {
  if (this != &other) {
    release();
    unlocked_inner_ = std::move(other.unlocked_inner_);
    inner_ = std::move(other.inner_);
    uncommitted_value_ = std::exchange(other.uncommitted_value_, std::nullopt);
    positive_ = other.positive_;
  }
  return *this;
}

LimitedSizeGuard::~LimitedSizeGuard() { release(); }

void LimitedSizeGuard::release() {
  if (!inner_) return;
  if (uncommitted_value_) {
    const uint64_t dropped = *std::exchange(uncommitted_value_, std::nullopt);
    core_log(log::Level::Trace, kTarget, unlocked_inner_->log_key, [&] {
      return fmt::format("Drop of uncommitted LimitedSize({}): {} (drop {})", unlocked_inner_->description,
                         inner_->value, dropped);
    });
  }
  inner_->unlock();
  inner_.reset();
}

uint64_t LimitedSizeGuard::staged(SourceLocation location) const {
  return unwrap_or_log(std::optional<uint64_t>(uncommitted_value_), location);
}

Result<uint64_t, StagingError> LimitedSizeGuard::add(uint64_t amount, SourceLocation location) {
  const uint64_t m = staged(location);
  if (positive_) {
    if (amount > kMax - m) return err(StagingError::overflow(m, amount));
    uncommitted_value_ = m + amount;
  } else if (amount >= m) {
    positive_ = true;
    uncommitted_value_ = amount - m;
  } else {
    uncommitted_value_ = m - amount;
  }
  return *uncommitted_value_;
}

Result<uint64_t, StagingError> LimitedSizeGuard::sub(uint64_t amount, SourceLocation location) {
  const uint64_t m = staged(location);
  if (positive_) {
    if (amount > m) {
      positive_ = false;
      uncommitted_value_ = amount - m;
    } else {
      uncommitted_value_ = m - amount;
    }
  } else {
    if (amount > kMax - m) return err(StagingError::underflow(m, amount));
    uncommitted_value_ = m + amount;
  }
  return *uncommitted_value_;
}

void LimitedSizeGuard::set(uint64_t value, SourceLocation location) {
  // A finished guard holds the counter no more.
  if (!inner_) unwrap_or_log(std::optional<uint64_t>(), location);
  uncommitted_value_ = value;
  positive_ = true;
}

bool LimitedSizeGuard::is_within_limit(SourceLocation location) const {
  const uint64_t m = staged(location);
  const auto& limit = unlocked_inner_->opt_limit;
  return positive_ && (!limit || m <= *limit);
}

Result<void, LimitError> LimitedSizeGuard::check_limit(SourceLocation location) const {
  const uint64_t m = staged(location);
  if (!positive_) return err(LimitError::below_zero(m));
  const auto& limit = unlocked_inner_->opt_limit;
  if (limit && m > *limit) return err(LimitError::over_limit(m, *limit));
  return {};
}

Result<uint64_t, LimitError> LimitedSizeGuard::commit(SourceLocation location) && {
  const uint64_t m = staged(location);
  uncommitted_value_.reset();
  const auto& u = *unlocked_inner_;
  Result<uint64_t, LimitError> result = m;
  if (!positive_) {
    core_log(log::Level::Debug, kTarget, u.log_key, [&] {
      return fmt::format("Commit under zero failed, rolled back LimitedSize({}): -{} < 0", u.description, m);
    });
    result = err(LimitError::below_zero(m));
  } else if (u.opt_limit && m > *u.opt_limit) {
    core_log(log::Level::Debug, kTarget, u.log_key, [&] {
      return fmt::format("Commit over limit failed, rolled back LimitedSize({}): {} > {}", u.description, m,
                         *u.opt_limit);
    });
    result = err(LimitError::over_limit(m, *u.opt_limit));
  } else {
    core_log(log::Level::Trace, kTarget, u.log_key,
             [&] { return fmt::format("Commit LimitedSize({}): {} => {}", u.description, inner_->value, m); });
    inner_->value = m;
  }
  release();
  return result;
}

void LimitedSizeGuard::rollback() && {
  if (uncommitted_value_ && inner_) {
    const uint64_t m = *std::exchange(uncommitted_value_, std::nullopt);
    core_log(log::Level::Trace, kTarget, unlocked_inner_->log_key, [&] {
      return fmt::format("Rollback LimitedSize({}): {} (drop {}{})", unlocked_inner_->description, inner_->value,
                         positive_ ? "" : "-", m);
    });
  }
  release();
}

std::string LimitedSizeGuard::debug_text() const {
  std::string out = "LimitedSizeGuard { unlocked_inner: LimitedSizeUnlockedInner { description: ";
  out += unlocked_inner_ ? debug_quoted(unlocked_inner_->description) : std::string("\"\"");
  out += ", opt_limit: " + optional_text(unlocked_inner_ ? unlocked_inner_->opt_limit : std::nullopt);
  out += " }, inner: ";
  out += inner_ ? "LimitedSizeInner { value: " + std::to_string(inner_->value) + " }" : std::string("None");
  out += ", uncommitted_value: " + optional_text(uncommitted_value_);
  out += std::string(", positive: ") + (positive_ ? "true" : "false") + " }";
  return out;
}

}  // namespace lumerk
