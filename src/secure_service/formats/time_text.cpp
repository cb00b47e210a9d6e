#include "src/secure_service/formats/time_text.h"

#include <chrono>
#include <cstdio>

#include "lumerk_tools/raw_timestamp.h"

namespace messenger {

using lumerk::err;

std::string now_rfc3339() { return format_rfc3339_utc(static_cast<int64_t>(lumerk::raw_timestamp() / 1'000'000)); }

UtcInstant utc_now() {
  const auto micros = static_cast<int64_t>(lumerk::raw_timestamp());
  return UtcInstant{micros / 1'000'000, static_cast<uint32_t>(micros % 1'000'000)};
}

int64_t whole_seconds_between(const UtcInstant& from, const UtcInstant& to) {
  const int64_t micros = (to.seconds - from.seconds) * 1'000'000 + (static_cast<int64_t>(to.micros) - from.micros);
  return micros / 1'000'000;
}

std::string now_rfc3339_millis() { return format_rfc3339_utc_millis(static_cast<int64_t>(lumerk::raw_timestamp())); }

std::string format_rfc3339_utc_millis(int64_t unix_micros) {
  // Whole seconds towards minus infinity, so that the fraction is never
  // negative.
  int64_t seconds = unix_micros / 1'000'000;
  int64_t micros = unix_micros % 1'000'000;
  if (micros < 0) {
    micros += 1'000'000;
    --seconds;
  }
  std::string text = format_rfc3339_utc(seconds);
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(micros / 1000));
  text.pop_back();
  return text + fraction;
}

std::string format_rfc3339_utc(int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds t{seconds(unix_seconds)};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

namespace {
// `n` digits at `pos`, or -1.
int digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (s.size() < pos + n) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}
}  // namespace

lumerk::Result<UtcInstant, std::string> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  const int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  const int h = digits(s, 11, 2), mi = digits(s, 14, 2), sec = digits(s, 17, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || sec < 0 || s[4] != '-' || s[7] != '-' || s[13] != ':' ||
      s[16] != ':' || (s[10] != 'T' && s[10] != 't' && s[10] != ' '))
    return err(std::string("not an RFC 3339 date-time"));
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return err(std::string("date or time out of range"));
  std::size_t pos = 19;
  uint32_t micros = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t from = pos;
    uint32_t scale = 100'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      micros += static_cast<uint32_t>(s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == from) return err(std::string("empty fraction"));
  }
  int64_t offset_seconds = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    if (oh < 0 || om < 0 || s[pos + 3] != ':' || oh > 23 || om > 59) return err(std::string("invalid offset"));
    offset_seconds = (s[pos] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return err(std::string("missing offset"));
  }
  if (pos != s.size()) return err(std::string("trailing characters"));
  const int64_t local = sys_days(ymd).time_since_epoch().count() * 86400 + h * 3600 + mi * 60 + (sec == 60 ? 59 : sec);
  return UtcInstant{local - offset_seconds, micros};
}

}  // namespace messenger
