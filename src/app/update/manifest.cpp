#include "src/app/update/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "lumerk_tools/text_checks.h"
#include "src/app/app_config.h"
#include "src/secure_service/formats/codec/json_cursor.h"

namespace tarnwick_app::update {
namespace {

using lumerk::err;
using messenger::codec::JsonCursor;
using messenger::codec::ReadError;
using messenger::codec::ReadResult;

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> split_identifiers(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    out.emplace_back(text.substr(start, dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

int sign(int v) { return (v > 0) - (v < 0); }

// Numeric identifiers by value (leading zeros aside, by length, then digit
// by digit), then by their text; numeric ones below alphanumeric ones;
// alphanumeric ones by their bytes.
int compare_identifier(std::string_view a, std::string_view b) {
  const bool an = all_digits(a), bn = all_digits(b);
  if (an != bn) return an ? -1 : 1;
  if (an) {
    std::string_view av = a.substr(std::min(a.find_first_not_of('0'), a.size()));
    std::string_view bv = b.substr(std::min(b.find_first_not_of('0'), b.size()));
    if (av.size() != bv.size()) return av.size() < bv.size() ? -1 : 1;
    if (int c = sign(av.compare(bv))) return c;
  }
  return sign(a.compare(b));
}

int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (int c = compare_identifier(a[i], b[i])) return c;
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '.';
    out += part;
  }
  return out;
}

// ---- RFC 3339 ---------------------------------------------------------

class DateReader {
 public:
  explicit DateReader(std::string_view text) : text_(text) {}

  lumerk::Result<int, std::string> digits(size_t count, std::string_view what) {
    if (text_.size() - pos_ < count || !all_digits(text_.substr(pos_, count)))
      return err(fmt::format("expected {} digits for the {} at byte {}", count, what, pos_));
    int value = 0;
    for (size_t i = 0; i < count; ++i) value = value * 10 + (text_[pos_ + i] - '0');
    pos_ += count;
    return value;
  }
  // `count` digits of a field that must lie in [low, high].
  lumerk::Result<int, std::string> field(size_t count, std::string_view what, int low, int high) {
    auto value = digits(count, what);
    if (value && (*value < low || *value > high)) return err(fmt::format("the {} is out of range", what));
    return value;
  }
  lumerk::Result<void, std::string> literal(std::string_view choices, std::string_view what) {
    if (pos_ >= text_.size() || choices.find(text_[pos_]) == std::string_view::npos)
      return err(fmt::format("expected {} at byte {}", what, pos_));
    ++pos_;
    return {};
  }
  bool next_is(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  char take() { return text_[pos_++]; }
  bool at_end() const { return pos_ == text_.size(); }
  size_t pos() const { return pos_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

bool leap_year(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap_year(year) ? 29 : kDays[month - 1];
}

// ---- the manifest reader -------------------------------------------------

ReadError at(size_t offset, std::string text) { return ReadError{offset, std::move(text)}; }

// A string member, or none for null.
ReadResult<std::optional<std::string>> optional_string(JsonCursor& in, std::string_view key) {
  const size_t start = in.offset();
  if (in.consume_null()) return std::optional<std::string>();
  if (in.peek() != '"') return err(at(start, fmt::format("expected a string or null for \"{}\"", key)));
  auto text = in.string();
  if (!text) return err(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

// Reads one object, handing each key and its offset to `member`, which
// reads the value; a known key's second appearance is refused.
template <class F>
ReadResult<void> read_object(JsonCursor& in, std::string_view what, F member) {
  if (in.peek() != '{') return err(at(in.offset(), fmt::format("expected an object for {}", what)));
  in.consume('{');
  if (in.consume('}')) return {};
  do {
    const size_t key_at = in.offset();
    auto key = in.string();
    if (!key) return err(std::move(key.error()));
    if (auto r = in.expect(':'); !r) return r;
    if (auto r = member(*key, key_at); !r) return r;
  } while (in.consume(','));
  return in.expect('}');
}

ReadError repeated(size_t offset, std::string_view key) { return at(offset, fmt::format("repeated key \"{}\"", key)); }

// An absolute URL: a scheme ("letter *( letter / digit / + - . )") and ":",
// then something.
bool absolute_url(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos || colon + 1 == text.size()) return false;
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(text[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

ReadResult<PlatformEntry> read_platform_entry(JsonCursor& in, std::string_view target) {
  std::optional<std::string> url, signature;
  std::optional<size_t> url_at;
  const size_t start = in.offset();
  auto read = read_object(in, fmt::format("platform \"{}\"", target), [&](const std::string& key, size_t key_at) {
    std::optional<std::string>* slot = key == "url" ? &url : key == "signature" ? &signature : nullptr;
    if (!slot) return in.skip_value();
    if (*slot) return ReadResult<void>(err(repeated(key_at, key)));
    const size_t value_at = in.offset();
    if (in.peek() != '"') return ReadResult<void>(err(at(value_at, fmt::format("expected a string for \"{}\"", key))));
    auto text = in.string();
    if (!text) return ReadResult<void>(err(std::move(text.error())));
    *slot = std::move(*text);
    if (slot == &url) url_at = value_at;
    return ReadResult<void>();
  });
  if (!read) return err(std::move(read.error()));
  if (!url) return err(at(start, fmt::format("missing member \"url\" of platform \"{}\"", target)));
  if (!signature) return err(at(start, fmt::format("missing member \"signature\" of platform \"{}\"", target)));
  if (!absolute_url(*url)) return err(at(*url_at, fmt::format("invalid value for `url`: not an absolute URL")));
  return PlatformEntry{std::move(*url), std::move(*signature)};
}

// The reader's message alone: its offset tells where.
UpdateError reader_error(const ReadError& e) { return UpdateError(e.to_string()); }

}  // namespace

std::string size_limit_text(uint64_t bytes) {
  constexpr uint64_t kKiB = 1024;
  constexpr uint64_t kMiB = kKiB * kKiB;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::string error_chain_text(const UpdateError& error) {
  std::string out = error.message;
  const std::string* last = &error.message;
  for (const UpdateError* cause = error.cause.get(); cause; cause = cause->cause.get()) {
    if (cause->message.empty() || cause->message == *last) continue;
    out += " -> ";
    out += cause->message;
    last = &cause->message;
  }
  return out;
}

std::string SemanticVersion::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre_release.empty()) out += "-" + join(pre_release);
  if (!build.empty()) out += "+" + join(build);
  return out;
}

lumerk::Result<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  if (!app_config::is_semantic_version(text)) return err(fmt::format("\"{}\" is not a semantic version", text));
  SemanticVersion v;
  const size_t plus = text.find('+');
  const size_t dash = text.substr(0, plus).find('-');
  std::string_view core = text.substr(0, std::min(dash, plus));
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = i < 2 ? core.find('.', start) : core.size();
    auto digits = core.substr(start, end - start);
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *parts[i]);
    if (ec != std::errc() || ptr != digits.data() + digits.size())
      return err(fmt::format("a number of \"{}\" does not fit 64 bits", text));
    start = end + 1;
  }
  if (dash != std::string_view::npos) v.pre_release = split_identifiers(text.substr(dash + 1, plus - dash - 1));
  if (plus != std::string_view::npos) v.build = split_identifiers(text.substr(plus + 1));
  return v;
}

int compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  if (int c = compare_identifiers(a.pre_release, b.pre_release)) return c;
  return compare_identifiers(a.build, b.build);
}

lumerk::Result<ReleaseDate, std::string> parse_rfc3339(std::string_view text) {
  DateReader in(text);
  ReleaseDate d;
  auto fail = [](std::string text_) { return lumerk::Result<ReleaseDate, std::string>(err(std::move(text_))); };
  auto year = in.digits(4, "year");
  if (!year) return fail(year.error());
  d.year = *year;
  if (auto r = in.literal("-", "'-'"); !r) return fail(r.error());
  auto month = in.field(2, "month", 1, 12);
  if (!month) return fail(month.error());
  d.month = *month;
  if (auto r = in.literal("-", "'-'"); !r) return fail(r.error());
  auto day = in.digits(2, "day");
  if (!day) return fail(day.error());
  if (*day < 1 || *day > days_in_month(d.year, d.month)) return fail("the day is out of range for the month");
  d.day = *day;
  if (auto r = in.literal("Tt", "'T'"); !r) return fail(r.error());
  int* clock[] = {&d.hour, &d.minute, &d.second};
  const std::pair<std::string_view, int> clock_fields[] = {{"hour", 23}, {"minute", 59}, {"second", 59}};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (auto r = in.literal(":", "':'"); !r) return fail(r.error());
    }
    auto value = in.field(2, clock_fields[i].first, 0, clock_fields[i].second);
    if (!value) return fail(value.error());
    *clock[i] = *value;
  }
  if (in.next_is('.')) {
    in.take();
    size_t count = 0;
    while (!in.at_end() && all_digits(std::string_view(&text[in.pos()], 1))) {
      char c = in.take();
      if (count < 9) d.nanosecond = d.nanosecond * 10 + static_cast<uint32_t>(c - '0');
      ++count;
    }
    if (count == 0) return fail(fmt::format("expected a digit of the fraction at byte {}", in.pos()));
    for (; count < 9; ++count) d.nanosecond *= 10;
  }
  if (in.next_is('Z') || in.next_is('z')) {
    in.take();
  } else {
    if (in.at_end() || (!in.next_is('+') && !in.next_is('-')))
      return fail(fmt::format("expected 'Z' or an offset at byte {}", in.pos()));
    const int sign_ = in.take() == '-' ? -1 : 1;
    auto oh = in.field(2, "offset hour", 0, 23);
    if (!oh) return fail(oh.error());
    if (auto r = in.literal(":", "':'"); !r) return fail(r.error());
    auto om = in.field(2, "offset minute", 0, 59);
    if (!om) return fail(om.error());
    d.offset_seconds = sign_ * (*oh * 3600 + *om * 60);
  }
  if (!in.at_end()) return fail(fmt::format("unexpected text after the date at byte {}", in.pos()));
  return d;
}

std::string release_date_text(const ReleaseDate& d) {
  std::string year;
  if (d.year > 9999)
    year = fmt::format("+{}", d.year);
  else if (d.year < 0)
    year = fmt::format("-{:04}", -d.year);
  else
    year = fmt::format("{:04}", d.year);
  std::string fraction = fmt::format("{:09}", d.nanosecond);
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  const int64_t offset = d.offset_seconds < 0 ? -int64_t(d.offset_seconds) : d.offset_seconds;
  return fmt::format("{}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:{:02}", year, d.month, d.day, d.hour, d.minute,
                     d.second, fraction, d.offset_seconds < 0 ? '-' : '+', offset / 3600, offset / 60 % 60,
                     offset % 60);
}

UpdateResult<ReleaseManifest> read_release_manifest(std::string_view body) {
  // First the body as JSON at all, then as a manifest.
  {
    std::optional<ReadError> bad;
    if (auto invalid = lumerk::utf8_check(body)) {
      bad = at(invalid->valid_up_to, "invalid UTF-8");
    } else {
      JsonCursor syntax(body);
      if (auto r = syntax.skip_value(); !r)
        bad = std::move(r.error());
      else if (auto end = syntax.expect_end(); !end)
        bad = std::move(end.error());
    }
    if (bad) return err(UpdateError("error decoding response body", UpdateError(bad->to_string())));
  }

  JsonCursor in(body);
  ReleaseManifest m;
  std::optional<size_t> version_at;  // where `version` or `name` was first
  std::string version_text;
  bool seen_notes = false, seen_date = false, seen_platforms = false, seen_url = false, seen_signature = false;
  std::optional<std::string> url, signature;

  auto read = read_object(in, "the release manifest", [&](const std::string& key, size_t key_at) -> ReadResult<void> {
    if (key == "version" || key == "name") {
      if (version_at) return err(repeated(key_at, "version"));
      version_at = in.offset();
      if (in.peek() != '"') return err(at(in.offset(), fmt::format("expected a string for \"{}\"", key)));
      auto text = in.string();
      if (!text) return err(std::move(text.error()));
      version_text = std::move(*text);
      return {};
    }
    auto once = [&](bool& seen) {
      if (seen) return false;
      seen = true;
      return true;
    };
    if (key == "notes") {
      if (!once(seen_notes)) return err(repeated(key_at, key));
      auto text = optional_string(in, key);
      if (!text) return err(std::move(text.error()));
      m.notes = std::move(*text);
      return {};
    }
    if (key == "pub_date") {
      if (!once(seen_date)) return err(repeated(key_at, key));
      const size_t value_at = in.offset();
      auto text = optional_string(in, key);
      if (!text) return err(std::move(text.error()));
      if (!*text) return {};
      auto date = parse_rfc3339(**text);
      if (!date) return err(at(value_at, "invalid value for `pub_date`: " + date.error()));
      m.pub_date = *date;
      return {};
    }
    if (key == "url" || key == "signature") {
      if (!once(key == "url" ? seen_url : seen_signature)) return err(repeated(key_at, key));
      const size_t value_at = in.offset();
      auto text = optional_string(in, key);
      if (!text) return err(std::move(text.error()));
      if (key == "url" && *text && !absolute_url(**text))
        return err(at(value_at, "invalid value for `url`: not an absolute URL"));
      (key == "url" ? url : signature) = std::move(*text);
      return {};
    }
    if (key == "platforms") {
      if (!once(seen_platforms)) return err(repeated(key_at, key));
      if (in.consume_null()) return {};
      std::map<std::string, PlatformEntry> platforms;
      auto entries = read_object(in, "\"platforms\"", [&](const std::string& target, size_t target_at) {
        if (platforms.count(target)) return ReadResult<void>(err(repeated(target_at, target)));
        auto entry = read_platform_entry(in, target);
        if (!entry) return ReadResult<void>(err(std::move(entry.error())));
        platforms.emplace(target, std::move(*entry));
        return ReadResult<void>();
      });
      if (!entries) return entries;
      m.platforms = std::move(platforms);
      return {};
    }
    return in.skip_value();
  });
  if (!read) return err(reader_error(read.error()));

  if (!version_at) return err(reader_error(at(0, "missing member \"version\"")));
  std::string_view version = version_text;
  while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  auto parsed = parse_semantic_version(version);
  if (!parsed) return err(reader_error(at(*version_at, "invalid value for `version`: " + parsed.error())));
  m.version = std::move(*parsed);

  if (!m.platforms) {
    if (!url) return err(UpdateError("the `url` field was not set on the updater response"));
    if (!signature) return err(UpdateError("the `signature` field was not set on the updater response"));
    m.package = PlatformEntry{std::move(*url), std::move(*signature)};
  }
  return m;
}

std::vector<std::string> target_keys() { return {"linux-x86_64"}; }

std::vector<std::string> windows_target_keys(std::optional<std::string_view> package_kind) {
  std::vector<std::string> keys;
  if (package_kind) keys.push_back(fmt::format("windows-x86_64-{}", *package_kind));
  keys.push_back("windows-x86_64");
  return keys;
}

UpdateResult<PlatformEntry> select_package(const ReleaseManifest& manifest, std::span<const std::string> keys) {
  if (!manifest.platforms) return *manifest.package;
  for (const auto& key : keys) {
    auto found = manifest.platforms->find(key);
    if (found != manifest.platforms->end()) return found->second;
  }
  std::string list;
  for (const auto& key : keys) list += (list.empty() ? "\"" : ", \"") + key + "\"";
  return err(UpdateError(
      fmt::format("None of the fallback platforms `[{}]` were found in the response `platforms` object", list)));
}

}  // namespace tarnwick_app::update
