#include "src/desktop_shell/main_thread.h"

#include <glib.h>

#include <atomic>
#include <string>
#include <thread>

#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/wait_forbidden.h"

namespace desktop_shell {
namespace {

std::atomic<std::thread::id> main_thread_id{};

}  // namespace

void mark_main_thread() { main_thread_id.store(std::this_thread::get_id()); }

bool is_main_thread() { return main_thread_id.load() == std::this_thread::get_id(); }

void require_main_thread(const char* what) {
  if (!is_main_thread()) lumerk::raise_fatal(std::string(what) + " called off the main thread");
}

void require_may_wait_for_main(const char* what) {
#ifndef NDEBUG
  if (lumerk::foreign_waits_forbidden())
    lumerk::raise_fatal(std::string(what) + " would wait for the main loop on a thread that keeps the node answering");
#else
  (void)what;
#endif
}

bool MainQueue::post(std::function<void()> task) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    tasks_.push_back(std::move(task));
    wake = !wake_pending_;
    wake_pending_ = true;
  }
  if (wake) {
    auto* self = new std::shared_ptr<MainQueue>(shared_from_this());
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::shared_ptr<MainQueue>*>(data))->drain();
          return G_SOURCE_REMOVE;
        },
        self, [](gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); });
  }
  return true;
}

void MainQueue::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(tasks_);
    wake_pending_ = false;
  }
  for (auto& task : batch) {
    if (closed()) break;
    task();
  }
}

void MainQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(tasks_);
  }
}

bool MainQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace desktop_shell
