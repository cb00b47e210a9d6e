// The messenger service state: built by the start-up step, kept by the
// program for its whole life and handed to every messenger operation. It
// holds the history database's path; the in-memory cells of the services are
// added beside it, each behind its own lock or atomic.
#pragma once

#include <string>

namespace messenger {

struct MessengerServiceState {
  explicit MessengerServiceState(std::string path) : database_path(std::move(path)) {}
  MessengerServiceState(const MessengerServiceState&) = delete;
  MessengerServiceState& operator=(const MessengerServiceState&) = delete;

  // Every connection is opened from this path.
  const std::string database_path;
};

}  // namespace messenger
