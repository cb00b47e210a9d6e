#include "lumerk_tools/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace lumerk::log {
namespace {

struct State {
  std::mutex mutex;
  std::shared_ptr<Sink> sink;
  std::atomic<uint8_t> max_level{0};
  // The watched target: published by its level, the text set before it.
  // Every text set stays here (a reader may still hold an earlier one).
  std::atomic<uint8_t> watched_level{0};
  std::atomic<const std::string*> watched_target{nullptr};
  std::vector<std::unique_ptr<const std::string>> watched_texts;

  State() {
    const char* env = std::getenv("LUMERK_LOG");
    if (env == nullptr || *env == '\0') return;
    Level level = Level::Info;
    for (Level l : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
      if (strcasecmp(env, std::string(level_name(l)).c_str()) == 0) level = l;
    }
    sink = std::make_shared<StderrSink>();
    max_level = static_cast<uint8_t>(level);
  }
};

State& state() {
  static State s;
  return s;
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
  if (wanted <= s.max_level.load(std::memory_order_relaxed)) return true;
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
