#include "lumerk_core/logging/api_tracing_layer.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace lumerk {

namespace {

struct CallbackTable {
  std::mutex mutex;
  std::optional<std::map<std::string, UpdateCallback, std::less<>>> callbacks;
  std::atomic<bool> present{false};
};

CallbackTable& table() {
  static CallbackTable t;
  return t;
}

}  // namespace

APIResult<void> ApiTracingLayer::add_callback(std::string_view log_key, UpdateCallback callback) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  if (!t.callbacks) t.callbacks.emplace();
  if (t.callbacks->contains(log_key)) return err(LumerkAPIError::already_initialized());
  t.callbacks->emplace(std::string(log_key), std::move(callback));
  t.present = true;
  return {};
}

APIResult<void> ApiTracingLayer::remove_callback(std::string_view log_key) {
  auto& t = table();
  UpdateCallback removed;  // released after the lock
  std::lock_guard lock(t.mutex);
  if (!t.callbacks) return err(LumerkAPIError::not_initialized());
  auto it = t.callbacks->find(log_key);
  if (it == t.callbacks->end()) return err(LumerkAPIError::not_initialized());
  removed = std::move(it->second);
  t.callbacks->erase(it);
  if (t.callbacks->empty()) {
    t.callbacks.reset();
    t.present = false;
  }
  return {};
}

bool ApiTracingLayer::has_callback(std::string_view log_key) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  return t.callbacks && t.callbacks->contains(log_key);
}

bool ApiTracingLayer::callbacks_present() { return table().present.load(); }

}  // namespace lumerk
