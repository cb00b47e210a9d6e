#include "src/secure_service/desktop_api/single_flight.h"

#include <vector>

namespace messenger {

// Every coroutine here has one co_return, at its end: GCC 12 may destroy
// twice the locals of a frame that returns early.
lumerk::Awaitable<ApiAnswer> SingleFlight::run(std::string key, Computation compute) {
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::lock_guard lock(mutex_);
    auto& slot = flights_[key];
    if (!slot) {
      slot = std::make_shared<Flight>();
      leader = true;
    } else {
      std::lock_guard flight_lock(slot->mutex);
      ++slot->sharers;
    }
    flight = slot;
  }
  // Not one conditional expression with two awaits: GCC 12 miscompiles it.
  std::optional<ApiAnswer> answer;
  if (leader) {
    answer.emplace(co_await lead(std::move(key), flight, std::move(compute)));
  } else {
    answer.emplace(co_await follow(flight));
  }
  co_return std::move(*answer);
}

lumerk::Awaitable<ApiAnswer> SingleFlight::follow(std::shared_ptr<Flight> flight) {
  co_await flight->waiters.wait([&] { return flight->finished; });
  if (flight->fault) std::rethrow_exception(flight->fault);
  co_return *flight->answer;
}

lumerk::Awaitable<ApiAnswer> SingleFlight::lead(std::string key, std::shared_ptr<Flight> flight, Computation compute) {
  std::optional<ApiAnswer> answer;
  std::exception_ptr fault;
  try {
    answer.emplace(co_await compute());
  } catch (...) {
    fault = std::current_exception();
  }
  {
    std::lock_guard lock(mutex_);
    flights_.erase(key);
  }
  {
    std::lock_guard lock(flight->mutex);
    flight->answer = answer;
    flight->fault = fault;
    flight->finished = true;
    flight->waiters.notify_all();
  }
  if (fault) std::rethrow_exception(fault);
  co_return std::move(*answer);
}

std::size_t SingleFlight::calls_in_flight() {
  std::vector<std::shared_ptr<Flight>> flights;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, flight] : flights_) flights.push_back(flight);
  }
  std::size_t calls = 0;
  for (const auto& flight : flights) {
    std::lock_guard lock(flight->mutex);
    calls += flight->sharers;
  }
  return calls;
}

}  // namespace messenger
