#include "kv_database/worker.h"

#include <pthread.h>

namespace lumerk {

Result<std::unique_ptr<Worker>, DatabaseError> Worker::start(const std::string& path, int open_flags) {
  std::unique_ptr<Worker> w(new Worker());
  auto [tx, rx] = make_worker_reply<Result<void, DatabaseError>>();
  w->thread_ = std::thread(
      [self = w.get(), path, open_flags, tx = std::move(tx)]() mutable { self->run(path, open_flags, std::move(tx)); });
  auto opened = rx.receive_blocking();
  if (!opened) return err(DatabaseError::of(DatabaseError::Code::ConnectionClosed));
  if (!*opened) return err(std::move(opened->error()));  // the thread has ended; ~Worker joins it
  return w;
}

Worker::~Worker() {
  close();
  if (thread_.joinable()) thread_.join();
}

bool Worker::post(Command command) {
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();
    command = Command();  // dropped here, outside the lock
    return false;
  }
  queue_.push_back(std::move(command));
  queued_.store(queue_.size(), std::memory_order_release);
  bool wake = idle_;
  lock.unlock();
  if (wake) cv_.notify_one();
  return true;
}

void Worker::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_one();
}

void Worker::run(const std::string& path, int open_flags, WorkerReplySender<Result<void, DatabaseError>> opened) {
  pthread_setname_np(pthread_self(), "kv-database");
  auto connection = Connection::open(path, open_flags);
  if (!connection) {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    opened.send(err(std::move(connection.error())));
    return;
  }
  opened.send({});
  Connection& c = **connection;
  for (;;) {
    Command command;
    detail::spin_until([this] { return queued_.load(std::memory_order_acquire) != 0; }, kIdleSpin);
    {
      std::unique_lock lock(mutex_);
      if (queue_.empty() && !closed_) {
        idle_ = true;
        cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
        idle_ = false;
      }
      if (queue_.empty()) break;
      command = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_relaxed);
    }
    command(c);
    // A command never leaves a transaction open behind it, also when it
    // ended by a fault.
    if (c.in_transaction()) (void)c.execute("ROLLBACK");
  }
}

}  // namespace lumerk
