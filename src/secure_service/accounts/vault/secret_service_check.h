// Whether this session has a Secret Service the vault can use: found out by
// a short probe (credential_store's probe_secret_service) at start, kept,
// and probed again when asked. Without one, the vault's first real call
// would wait for a service that never answers; with the check the program
// says so at once, in the words of `missing_text`.
//
// Thread-safe. One mutex, a leaf: held only to read or replace the outcome,
// never across a probe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lumerk_tools/result.h"

namespace messenger {

// What stands before the probe's own text when there is no usable service.
inline constexpr std::string_view kNoSecretService = "No Secret Service is running or unlocked in this session: ";

// How long one probe may take: the program knows within 2 s of its start.
inline constexpr std::chrono::milliseconds kSecretServiceProbeLimit{1500};

class SecretServiceCheck {
 public:
  // The probe: success, or the service's text of what is wrong. Blocking.
  using Probe = std::function<lumerk::Result<void, std::string>()>;

  // The real probe of the session's Secret Service under `application`.
  explicit SecretServiceCheck(std::string application);
  explicit SecretServiceCheck(Probe probe) : probe_(std::move(probe)) {}

  // Probes now and keeps the outcome: none when the service is usable, else
  // kNoSecretService and the probe's text. Blocking.
  std::optional<std::string> check();
  // The outcome kept, waiting for the first probe when none has ended yet
  // (a probe is bounded). Blocking.
  std::optional<std::string> last();
  // What the vault's users ask before they need it: when the service was
  // last found missing it is probed again (it may have come since), so a
  // refusal is never stale by more than one probe. Blocking.
  std::optional<std::string> missing_text();

 private:
  Probe probe_;
  std::mutex mutex_;
  std::condition_variable checked_;
  bool known_ = false;
  std::optional<std::string> missing_;
};

}  // namespace messenger
