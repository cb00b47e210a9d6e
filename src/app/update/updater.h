// The signed updater: its set-up from the update settings, the HTTPS client
// of its requests, the update check, and the answer of
// `desktop_check_update`. An updater is built for one call and dropped after
// it; nothing is kept between calls, so nothing here takes a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"
#include "src/app/update/manifest.h"

namespace tarnwick_app::update {

// What the update check is configured with. The program's own values come
// from the build settings (`build_update_settings`); tests make their own.
struct UpdateSettings {
  // The manifest's URL, requested as given.
  std::string endpoint;
  // The Base64 text of the release's minisign public-key file; white space
  // around it is ignored, and a blank one means no in-app updates.
  std::string public_key;
  // A PEM file of the certificate authorities to trust in place of the
  // system's (tests only: the program leaves it empty).
  std::string ca_file;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
  std::chrono::milliseconds request_timeout = std::chrono::minutes(10);
  // A body longer than this fails before it is read as anything.
  uint64_t max_body_bytes = uint64_t{256} << 20;
};

// The build settings TARNWICK_UPDATE_ENDPOINT and TARNWICK_UPDATE_PUBKEY.
UpdateSettings build_update_settings();

// "tarnwick-updater/1.0.9"
std::string user_agent();

// A release newer than the program.
struct AvailableUpdate {
  SemanticVersion version;
  std::optional<std::string> notes;
  std::optional<ReleaseDate> date;
  PlatformEntry package;
};

class SignedUpdater {
 public:
  // One manifest request with a new HTTP client, the package chosen for
  // this target (whether or not the release is newer), then the comparison
  // with the program's version: the newer release, or none. Blocking.
  UpdateResult<std::optional<AvailableUpdate>> check() const;

  const std::string& endpoint() const { return settings_.endpoint; }
  const std::string& public_key() const { return public_key_; }

 private:
  friend lumerk::Result<SignedUpdater, std::string> build_signed_updater(const UpdateSettings& settings);
  SignedUpdater(UpdateSettings settings, std::string public_key)
      : settings_(std::move(settings)), public_key_(std::move(public_key)) {}

  UpdateSettings settings_;
  std::string public_key_;  // trimmed
};

// Builds an updater for one use, or fails with one of the set-up's texts, in
// this order: the endpoint is no URL ("Invalid update endpoint: ..."), the
// key is blank ("This build was not release-signed for in-app updates."),
// the endpoint is not https ("Could not configure update endpoint: ...").
// Reads no file and sends nothing.
lumerk::Result<SignedUpdater, std::string> build_signed_updater(const UpdateSettings& settings);
// The same over the build settings.
lumerk::Result<SignedUpdater, std::string> configured_updater();

// The outcome of one HTTP GET.
struct HttpResponse {
  long status = 0;
  std::string body;
};

// One GET over HTTPS with certificate and host-name checks, the Accept
// header and the User-Agent, the settings' time-outs and body limit, and at
// most five redirects, each to https. Blocking.
UpdateResult<HttpResponse> https_get(const UpdateSettings& settings, const std::string& url, std::string_view accept);

// The JSON text of `desktop_check_update`'s answer, or its failure text.
// The check runs on the runtime's blocking pool.
lumerk::Awaitable<lumerk::Result<std::string, std::string>> check_update_answer(UpdateSettings settings);

}  // namespace tarnwick_app::update
