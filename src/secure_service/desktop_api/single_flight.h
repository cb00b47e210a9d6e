// Single flight: calls of one key that arrive while a computation of that
// key is running share it and get its answer; the entry ends with the
// computation, so a later call computes again (nothing is cached).
//
// Lock order: the table's mutex and a flight's mutex are each taken alone,
// for a few statements, never across an await.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"
#include "lumerk_tools/wait_queue.h"

namespace messenger {

// A call's JSON text, or its error text.
using ApiAnswer = lumerk::Result<std::string, std::string>;

class SingleFlight {
 public:
  using Computation = std::function<lumerk::Awaitable<ApiAnswer>()>;

  // Runs `compute` unless a computation of `key` is in flight, then waits
  // for that one's answer instead.
  lumerk::Awaitable<ApiAnswer> run(std::string key, Computation compute);

  // How many calls wait for or run a computation now, over every key.
  std::size_t calls_in_flight();

 private:
  struct Flight {
    std::mutex mutex;
    lumerk::WaitQueue<> waiters{mutex};
    std::size_t sharers = 1;
    bool finished = false;
    std::optional<ApiAnswer> answer;
    std::exception_ptr fault;
  };

  lumerk::Awaitable<ApiAnswer> lead(std::string key, std::shared_ptr<Flight> flight, Computation compute);
  lumerk::Awaitable<ApiAnswer> follow(std::shared_ptr<Flight> flight);

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace messenger
