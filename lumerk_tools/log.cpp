#include "lumerk_tools/log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

#include "lumerk_tools/log_spec.h"

namespace lumerk::log {
namespace {

constexpr Level kLevels[] = {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace};

// The facilities' own levels and the level of the others, published whole
// and never changed once published.
struct FacilityLevels {
  std::vector<std::pair<std::string, uint8_t>> facilities;
  uint8_t others = static_cast<uint8_t>(Level::Info);
};

struct State {
  std::mutex mutex;
  std::shared_ptr<Sink> sink;
  std::atomic<uint8_t> max_level{0};
  // The watched target: published by its level, the text set before it.
  // Every text set stays here (a reader may still hold an earlier one).
  std::atomic<uint8_t> watched_level{0};
  std::atomic<const std::string*> watched_target{nullptr};
  std::vector<std::unique_ptr<const std::string>> watched_texts;
  // None while no facility has a level of its own. Every table set stays
  // here (a reader may still hold an earlier one).
  std::atomic<const FacilityLevels*> facility_levels{nullptr};
  std::vector<std::unique_ptr<const FacilityLevels>> facility_tables;

  // Reads LUMERK_LOG: its levels, and the sink to standard error.
  State();
};

State& state() {
  static State s;
  return s;
}

void apply(State& s, const LogSpec& spec) {
  std::unique_ptr<const FacilityLevels> table;
  uint8_t max = static_cast<uint8_t>(spec.all.value_or(Level::Info));
  if (!spec.facilities.empty()) {
    auto levels = std::make_unique<FacilityLevels>();
    levels->others = max;
    for (const auto& [facility, level] : spec.facilities) {
      levels->facilities.emplace_back(facility, static_cast<uint8_t>(level));
      max = std::max(max, static_cast<uint8_t>(level));
    }
    table = std::move(levels);
  }
  const FacilityLevels* published = table.get();
  std::lock_guard lock(s.mutex);
  if (table) s.facility_tables.push_back(std::move(table));
  s.facility_levels.store(published, std::memory_order_release);
  if (spec.all || !spec.facilities.empty()) s.max_level = max;
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

std::optional<Level> level_named(std::string_view name) {
  for (Level l : kLevels) {
    const std::string_view known = level_name(l);
    if (name.size() == known.size() && strncasecmp(name.data(), known.data(), name.size()) == 0) return l;
  }
  return std::nullopt;
}

}  // namespace

LogSpec parse_log_spec(std::string_view text) {
  LogSpec spec;
  const std::string not_a_level = "is not a level (error, warn, info, debug, trace)";
  while (true) {
    const auto comma = text.find(',');
    const std::string_view entry = trimmed(text.substr(0, comma));
    if (!entry.empty()) {
      const auto equals = entry.find('=');
      if (equals == std::string_view::npos) {
        if (const auto level = level_named(entry))
          spec.all = *level;
        else
          spec.bad.push_back({std::string(entry), "\"" + std::string(entry) + "\" " + not_a_level});
      } else {
        const std::string_view facility = trimmed(entry.substr(0, equals));
        const std::string_view name = trimmed(entry.substr(equals + 1));
        const auto level = level_named(name);
        if (facility.empty()) {
          spec.bad.push_back({std::string(entry), "no facility before \"=\""});
        } else if (!level) {
          spec.bad.push_back({std::string(entry), "\"" + std::string(name) + "\" " + not_a_level});
        } else {
          auto& list = spec.facilities;
          std::erase_if(list, [&](const auto& f) { return f.first == facility; });
          list.emplace_back(std::string(facility), *level);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return spec;
}

std::string bad_entry_line(const LogSpec::Bad& bad) {
  return "LUMERK_LOG: left out \"" + bad.entry + "\": " + bad.reason;
}

void apply_log_spec(const LogSpec& spec) { apply(state(), spec); }

namespace {

State::State() {
  const char* env = std::getenv("LUMERK_LOG");
  if (env == nullptr || *env == '\0') return;
  LogSpec spec = parse_log_spec(env);
  for (const LogSpec::Bad& bad : spec.bad) std::fprintf(stderr, "%s\n", bad_entry_line(bad).c_str());
  sink = std::make_shared<StderrSink>();
  if (!spec.all) spec.all = Level::Info;
  apply(*this, spec);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "error";
    case Level::Warn: return "warn";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "?";
}

const std::string* Record::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (sink && s.max_level == 0) s.max_level = static_cast<uint8_t>(Level::Trace);
  if (!sink) s.max_level = 0;
  std::swap(s.sink, sink);
  return sink;
}

void set_max_level(Level level) { state().max_level = static_cast<uint8_t>(level); }

Level max_level() { return static_cast<Level>(state().max_level.load()); }

bool enabled(Level level) { return static_cast<uint8_t>(level) <= state().max_level.load(std::memory_order_relaxed); }

void watch_target(std::string_view target, Level level) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.watched_texts.push_back(std::make_unique<const std::string>(target));
  s.watched_target.store(s.watched_texts.back().get(), std::memory_order_release);
  s.watched_level.store(static_cast<uint8_t>(level), std::memory_order_release);
}

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  const auto wanted = static_cast<uint8_t>(level);
  if (wanted <= s.max_level.load(std::memory_order_relaxed)) {
    const FacilityLevels* levels = s.facility_levels.load(std::memory_order_acquire);
    if (levels == nullptr) return true;
    uint8_t own = levels->others;
    for (const auto& [facility, facility_level] : levels->facilities)
      if (facility == target) own = facility_level;
    if (wanted <= own) return true;
  }
  if (wanted > s.watched_level.load(std::memory_order_acquire)) return false;
  const std::string* watched = s.watched_target.load(std::memory_order_acquire);
  return watched != nullptr && *watched == target;
}

void emit(Record record) {
  auto& s = state();
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(s.mutex);
    sink = s.sink;
  }
  if (sink && enabled(record.level, record.target)) sink->write(record);
}

void StderrSink::write(const Record& record) {
  std::string line;
  line.reserve(record.message.size() + 64);
  line.append(level_name(record.level));
  line.append(" ");
  line.append(record.target);
  line.append(": ");
  line.append(record.message);
  for (const auto& f : record.fields) {
    line.append(" ");
    line.append(f.name);
    line.append("=");
    line.append(f.value);
  }
  line.push_back('\n');
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void CaptureSink::write(const Record& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<Record> CaptureSink::matching(Level level, std::string_view target) const {
  std::lock_guard lock(mutex_);
  std::vector<Record> out;
  for (const auto& r : records_) {
    if (r.level == level && (target.empty() || r.target == target)) out.push_back(r);
  }
  return out;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

ScopedCapture::ScopedCapture() : sink_(std::make_shared<CaptureSink>()), previous_level_(max_level()) {
  previous_ = set_sink(sink_);
  set_max_level(Level::Trace);
}

ScopedCapture::~ScopedCapture() {
  set_sink(previous_);
  set_max_level(previous_level_);
}

}  // namespace lumerk::log
