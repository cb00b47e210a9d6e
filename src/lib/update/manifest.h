// What the update check reads and compares: the error with its chain of
// causes, semantic versions and their precedence, RFC 3339 release dates and
// their text, the release manifest that the update endpoint serves, and the
// choice of the manifest's package for this target. Everything here is pure:
// no network, no files, no locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_tools/result.h"

namespace tarnwick_app::update {

// An update failure: its own message and, optionally, the failure under it.
struct UpdateError {
  std::string message;
  std::shared_ptr<const UpdateError> cause;

  explicit UpdateError(std::string message_text) : message(std::move(message_text)) {}
  UpdateError(std::string message_text, UpdateError inner)
      : message(std::move(message_text)), cause(std::make_shared<const UpdateError>(std::move(inner))) {}
};

template <class T>
using UpdateResult = lumerk::Result<T, UpdateError>;

// The error's message, then each cause's message from the outside in, joined
// by " -> "; a cause whose message is empty or equal to the one kept just
// before it is left out.
std::string error_chain_text(const UpdateError& error);

// A size limit as a person reads it: "256 MiB", "4 KiB", else "100 bytes".
std::string size_limit_text(uint64_t bytes);

// A semantic version: MAJOR.MINOR.PATCH, an optional "-" pre-release part
// and an optional "+" build part, the two parts kept as their dot-separated
// identifiers.
struct SemanticVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  // The canonical form: "1.2.3", "1.2.3-rc.1", "1.2.3-rc.1+b.7".
  std::string to_string() const;
};

// Reads a semantic version (no leading "v", no white space); the error names
// what is wrong.
lumerk::Result<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

// Precedence: major, minor and patch numerically; a version with a
// pre-release part below the same version without one, pre-release
// identifiers compared in turn (numeric ones numerically and below
// alphanumeric ones, alphanumeric ones by their ASCII bytes, a shorter list
// that is a prefix of a longer one below it); then the build part, which
// decides between otherwise equal versions: none below some, identifiers
// compared as pre-release ones are. Two versions compare equal only when
// they are the same text.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b);

// A release date and time as the manifest wrote it, with its UTC offset.
struct ReleaseDate {
  int64_t year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  uint32_t nanosecond = 0;
  int32_t offset_seconds = 0;  // east of UTC
};

// Reads an RFC 3339 date-time ("2026-03-01T18:05:00.250+02:00"); the error
// is the parser's description. Digits of a fraction beyond the ninth are
// dropped.
lumerk::Result<ReleaseDate, std::string> parse_rfc3339(std::string_view text);

// "2026-03-01 18:05:00.25 +02:00:00": the year with at least four digits
// (a leading "+" above 9999, "-" below zero), the hour without a leading
// zero, the nanoseconds without their trailing zeros (at least one digit),
// the offset's hours, minutes and seconds.
std::string release_date_text(const ReleaseDate& date);

// One downloadable package of a release.
struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct ReleaseManifest {
  SemanticVersion version;
  std::optional<std::string> notes;
  std::optional<ReleaseDate> pub_date;
  // Per target key, when the manifest gives `platforms`.
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  // The one package for every target when it does not (both always set
  // then).
  std::optional<PlatformEntry> package;
};

// Reads the body of a manifest answer. A body that is not JSON fails with
// "error decoding response body" over the decoder's description; a JSON
// value that is no valid manifest with the reader's message: a repeated key
// (`name` counts as `version`), a missing `version`, a value of the wrong
// type, an unreadable `version` or `pub_date`, a missing `url` or
// `signature`. Unknown keys are skipped with their values; null reads as
// absent for the optional members.
UpdateResult<ReleaseManifest> read_release_manifest(std::string_view body);

// The target keys this build tries, in order: "linux-x86_64". The Windows
// builds' keys are kept as data: windows_target_keys("nsis") gives
// "windows-x86_64-nsis", then "windows-x86_64"; no package kind gives only
// "windows-x86_64".
std::vector<std::string> target_keys();
std::vector<std::string> windows_target_keys(std::optional<std::string_view> package_kind);

// The package of the manifest for the first of `keys` that its `platforms`
// holds, or its one top-level package; without `platforms` entry for any of
// the keys, the fallback-platforms error naming them.
UpdateResult<PlatformEntry> select_package(const ReleaseManifest& manifest, std::span<const std::string> keys);

}  // namespace tarnwick_app::update
