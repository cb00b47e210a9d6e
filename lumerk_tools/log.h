// Minimal structured logging facade: a record has a level, a target (the
// facility tag or module path), a message and named fields. Records go to one
// process-wide sink; by default they are dropped. Setting LUMERK_LOG to a level
// name ("error", "warn", "info", "debug", "trace") sends records up to that
// level to standard error.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumerk::log {

enum class Level : uint8_t { Error = 1, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);

struct Field {
  std::string name;
  std::string value;
};

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  // The value of a named field, or nullptr.
  const std::string* field(std::string_view name) const;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

// Installs the process-wide sink (nullptr drops every record) and returns the
// previous one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);

// Records above this level are not built at all. Default: Trace when a sink
// is installed by code, the LUMERK_LOG level otherwise.
void set_max_level(Level level);
bool enabled(Level level);

// One target may be watched beyond the max level: its records are built
// and written up to a level of its own (for a sink that reads that
// target's records alone), while the other targets' records above the max
// level are not built at all. A later call replaces the target; Level{0}
// watches none.
void watch_target(std::string_view target, Level level);
// Whether a record of `level` under `target` is built: up to the max
// level, and the watched target's up to its own level.
bool enabled(Level level, std::string_view target);

void emit(Record record);

inline void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields = {}) {
  if (!enabled(level, target)) return;
  emit(Record{level, std::string(target), std::move(message), std::move(fields)});
}

inline void error(std::string_view target, std::string message, std::vector<Field> fields = {}) {
  emit(Level::Error, target, std::move(message), std::move(fields));
}
inline void warn(std::string_view target, std::string message, std::vector<Field> fields = {}) {
  emit(Level::Warn, target, std::move(message), std::move(fields));
}
inline void info(std::string_view target, std::string message, std::vector<Field> fields = {}) {
  emit(Level::Info, target, std::move(message), std::move(fields));
}
inline void debug(std::string_view target, std::string message, std::vector<Field> fields = {}) {
  emit(Level::Debug, target, std::move(message), std::move(fields));
}
inline void trace(std::string_view target, std::string message, std::vector<Field> fields = {}) {
  emit(Level::Trace, target, std::move(message), std::move(fields));
}

// Writes one line per record to standard error.
class StderrSink final : public Sink {
 public:
  void write(const Record& record) override;

 private:
  std::mutex mutex_;
};

// Keeps every record, for tests.
class CaptureSink final : public Sink {
 public:
  void write(const Record& record) override;
  std::vector<Record> records() const;
  // Records whose target equals `target` (all when empty) at `level`.
  std::vector<Record> matching(Level level, std::string_view target = {}) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

// Installs a CaptureSink for the life of the object, restoring the previous
// sink and level afterwards.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureSink& sink() { return *sink_; }
  CaptureSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<Sink> previous_;
  Level previous_level_;
};

Level max_level();

}  // namespace lumerk::log
