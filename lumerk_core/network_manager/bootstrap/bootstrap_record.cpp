#include "lumerk_core/network_manager/bootstrap/bootstrap_record.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "lumerk_core/core_types/typed_key_text.h"
#include "lumerk_core/network_manager/bootstrap/txt_resolution.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/text_checks.h"

namespace lumerk {

namespace {

constexpr std::string_view kBootstrapRecordLog = "net";
constexpr std::size_t kLmk0KeyLength = 32;

// The UTF-8 forms of the white space characters other than ASCII's.
constexpr std::array<std::string_view, 18> kWideSpaces = {
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
    "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
    "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
};
constexpr std::string_view kIdeographicSpace = "\xe3\x80\x80";

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The byte length of the white space character that `text` starts (or,
// with `at_end`, ends) with; 0 when there is none.
std::size_t space_length(std::string_view text, bool at_end) {
  if (text.empty()) return 0;
  if (ascii_space(at_end ? text.back() : text.front())) return 1;
  auto matches = [&](std::string_view space) { return at_end ? text.ends_with(space) : text.starts_with(space); };
  for (std::string_view space : kWideSpaces)
    if (matches(space)) return space.size();
  return matches(kIdeographicSpace) ? kIdeographicSpace.size() : 0;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(trim_bootstrap_text(text.substr(0, at)));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// A decimal unsigned number with an optional leading "+", or the number
// parser's message.
template <class T>
Result<T, std::string> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  T value = 0;
  if (text.empty()) return err(std::string(parse_int_error_text(ParseIntError::InvalidDigit)));
  for (char c : text) {
    if (c < '0' || c > '9') return err(std::string(parse_int_error_text(ParseIntError::InvalidDigit)));
    const T digit = static_cast<T>(c - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10)
      return err(std::string(parse_int_error_text(ParseIntError::PosOverflow)));
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

template <class T>
Result<T, std::string> parse_number(std::string_view text) {
  if (text.empty()) return err(std::string(parse_int_error_text(ParseIntError::Empty)));
  return parse_unsigned<T>(text);
}

std::string fields_text(const std::vector<std::string_view>& fields) {
  return txt_records_debug_text(std::vector<std::string>(fields.begin(), fields.end()));
}

// One text being read: its fields and the wrapping of its errors.
struct RecordText {
  uint8_t version;
  std::vector<std::string_view> fields;

  ErrorReport fail(std::string_view inner) const {
    return ErrorReport(
        fmt::format("couldn't process v{} bootstrap records from {}: {}", version, fields_text(fields), inner));
  }

  Result<std::vector<EnvelopeVersion>, ErrorReport> envelope_support() const {
    std::vector<EnvelopeVersion> out;
    for (std::string_view entry : split(fields[1], ',')) {
      if (entry.size() == 1) {
        out.push_back({'E', 'N', 'V', static_cast<uint8_t>(entry[0])});
      } else if (entry.size() == 4) {
        out.push_back({static_cast<uint8_t>(entry[0]), static_cast<uint8_t>(entry[1]), static_cast<uint8_t>(entry[2]),
                       static_cast<uint8_t>(entry[3])});
      } else {
        return err(fail(fmt::format("invalid envelope version length specified in bootstrap v{} node txt record: {}",
                                    version, entry)));
      }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  Result<PublicKeyGroup, ErrorReport> public_keys() const {
    PublicKeyGroup keys;
    for (std::string_view entry : split(fields[2], ',')) {
      auto key = typed_key_from_text<PublicKey>(entry);
      if (!key)
        return err(
            fail(fmt::format("Invalid public key in bootstrap node record {}: {}", entry, key.error().to_string())));
      // A key of our own kind names a node id directly; one of another
      // length would silently stand for a hashed id nobody has.
      if (key->kind() == kCryptoKindLMK0 && key->bytes().size() != kLmk0KeyLength)
        return err(
            fail(fmt::format("Invalid public key in bootstrap node record {}: a LMK0 key is {} bytes long, not {}",
                             entry, kLmk0KeyLength, key->bytes().size())));
      keys.typed_group_add(std::move(*key));
    }
    return keys;
  }

  // Fields 1 to 4: what both versions hold. Nothing when no dial info
  // resolves.
  Result<std::optional<BootstrapRecord>, ErrorReport> common_fields(const StandardDialInfoConverter& converter) const {
    auto envelopes = envelope_support();
    if (!envelopes) return err(std::move(envelopes.error()));
    auto keys = public_keys();
    if (!keys) return err(std::move(keys.error()));
    auto details = dial_info_details(converter);
    if (details.empty()) return std::optional<BootstrapRecord>();
    return std::optional<BootstrapRecord>(
        BootstrapRecord::create(std::move(*keys), std::move(*envelopes), std::move(details), std::nullopt, {}));
  }

  std::vector<DialInfoDetail> dial_info_details(const StandardDialInfoConverter& converter) const {
    std::vector<DialInfoDetail> out;
    const std::string_view host = fields[3];
    for (std::string_view entry : split(fields[4], ',')) {
      auto dial_infos = converter.dial_infos_from_short(entry, host);
      if (!dial_infos) {
        log::debug(kBootstrapRecordLog, fmt::format("Couldn't resolve bootstrap node dial info {}: {}", entry,
                                                    dial_infos.error().to_string()));
        continue;
      }
      for (auto& dial_info : *dial_infos) out.push_back(DialInfoDetail{DialInfoClass::Direct, std::move(dial_info)});
    }
    return out;
  }
};

// Trims and splits the text and reads its version; nothing for a text of
// another version.
Result<std::optional<RecordText>, ErrorReport> read_record_text(std::string_view text, uint8_t version) {
  RecordText record{version, split(trim_bootstrap_text(text), '|')};
  auto found = parse_number<uint8_t>(record.fields[0]);
  if (!found) return err(ErrorReport("invalid txt_version specified in bootstrap node txt record: " + found.error()));
  if (*found != version) return std::optional<RecordText>();
  return std::optional<RecordText>(std::move(record));
}

// Whether the signature field verifies over `signed_bytes` with one of the
// keys, tried in order.
Result<void, ErrorReport> check_signature(const RecordText& record, std::string_view text,
                                          std::span<const PublicKey> signing_keys, const Crypto* crypto) {
  const std::string_view signature_field = record.fields.back();
  auto signature = typed_key_from_text<Signature>(signature_field);
  if (!signature) return err(record.fail("invalid signature for bootstrap v1 record"));
  if (signing_keys.empty()) return {};
  if (crypto == nullptr) return err(record.fail("no crypto system to check bootstrap record signatures"));

  const std::string_view signed_text = text.substr(0, text.size() - signature_field.size());
  const std::span<const uint8_t> signed_bytes(reinterpret_cast<const uint8_t*>(signed_text.data()), signed_text.size());
  for (const PublicKey& key : signing_keys) {
    auto verified = crypto->verify_signatures(std::span(&key, 1), signed_bytes, std::span(&*signature, 1));
    if (!verified) return err(record.fail(verified.error().to_string()));
    if (*verified && (*verified)->typed_group_get(key.kind()) == key) return {};
  }
  return err(record.fail(fmt::format("bootstrap record did not have valid signature: {}", text)));
}

}  // namespace

std::string_view trim_bootstrap_text(std::string_view text) {
  while (std::size_t n = space_length(text, false)) text.remove_prefix(n);
  while (std::size_t n = space_length(text, true)) text.remove_suffix(n);
  return text;
}

BootstrapRecord BootstrapRecord::create(PublicKeyGroup public_keys, std::vector<EnvelopeVersion> envelope_support,
                                        std::vector<DialInfoDetail> dial_info_details,
                                        std::optional<uint64_t> timestamp_secs, std::vector<std::string> extra) {
  BootstrapRecord r;
  std::sort(envelope_support.begin(), envelope_support.end());
  std::stable_sort(dial_info_details.begin(), dial_info_details.end(), DialInfoDetailNaturalLess{});
  r.public_keys_ = std::move(public_keys);
  r.envelope_support_ = std::move(envelope_support);
  r.dial_info_details_ = std::move(dial_info_details);
  r.timestamp_secs_ = timestamp_secs;
  r.extra_ = std::move(extra);
  return r;
}

Result<std::optional<BootstrapRecord>, ErrorReport> BootstrapRecord::from_txt_v0(
    const StandardDialInfoConverter& converter, std::string_view text) {
  auto read = read_record_text(text, 0);
  if (!read) return err(std::move(read.error()));
  if (!*read) return std::optional<BootstrapRecord>();
  const RecordText& record = **read;
  if (record.fields.size() != 5) return err(record.fail("invalid number of fields in bootstrap v0 txt record"));
  return record.common_fields(converter);
}

Result<std::optional<BootstrapRecord>, ErrorReport> BootstrapRecord::from_txt_v1(
    const StandardDialInfoConverter& converter, std::string_view text, std::span<const PublicKey> signing_keys,
    const Crypto* crypto) {
  auto read = read_record_text(text, 1);
  if (!read) return err(std::move(read.error()));
  if (!*read) return std::optional<BootstrapRecord>();
  const RecordText& record = **read;
  if (record.fields.size() < 7) return err(record.fail("invalid number of fields in bootstrap v1 txt record"));
  if (auto checked = check_signature(record, text, signing_keys, crypto); !checked)
    return err(std::move(checked.error()));

  auto parsed = record.common_fields(converter);
  if (!parsed || !*parsed) return parsed;
  auto timestamp = parse_number<uint64_t>(record.fields[5]);
  if (!timestamp) return err(record.fail("invalid timestamp"));
  BootstrapRecord& r = **parsed;
  r.timestamp_secs_ = *timestamp;
  r.extra_.assign(record.fields.begin() + 6, record.fields.end() - 1);
  return parsed;
}

void BootstrapRecord::merge(const BootstrapRecord& other) {
  for (const auto& key : other.public_keys_) public_keys_.typed_group_add(key);
  for (const auto& version : other.envelope_support_)
    if (std::find(envelope_support_.begin(), envelope_support_.end(), version) == envelope_support_.end())
      envelope_support_.push_back(version);
  std::sort(envelope_support_.begin(), envelope_support_.end());
  for (const auto& detail : other.dial_info_details_)
    if (std::find(dial_info_details_.begin(), dial_info_details_.end(), detail) == dial_info_details_.end())
      dial_info_details_.push_back(detail);
  std::stable_sort(dial_info_details_.begin(), dial_info_details_.end(), DialInfoDetailNaturalLess{});
  if (!timestamp_secs_)
    timestamp_secs_ = other.timestamp_secs_;
  else if (other.timestamp_secs_)
    timestamp_secs_ = std::min(*timestamp_secs_, *other.timestamp_secs_);
  extra_.insert(extra_.end(), other.extra_.begin(), other.extra_.end());
}

bool BootstrapRecord::shares_key_with(const BootstrapRecord& other) const {
  return std::any_of(public_keys_.begin(), public_keys_.end(), [&](const PublicKey& key) {
    return std::find(other.public_keys_.begin(), other.public_keys_.end(), key) != other.public_keys_.end();
  });
}

std::string BootstrapRecord::debug_text() const {
  std::vector<std::string> keys;
  for (const auto& key : public_keys_) keys.push_back(key.to_string());
  std::vector<std::string> versions;
  for (const auto& v : envelope_support_) versions.emplace_back(v.begin(), v.end());
  std::vector<std::string> details;
  for (const auto& d : dial_info_details_) details.push_back(d.to_string());
  return fmt::format(
      "BootstrapRecord {{ public_keys: [{}], envelope_support: [{}], dial_info_details: [{}], timestamp_secs: {}, "
      "extra: {} }}",
      fmt::join(keys, ", "), fmt::join(versions, ", "), fmt::join(details, ", "),
      timestamp_secs_ ? fmt::format("Some({})", *timestamp_secs_) : std::string("None"),
      txt_records_debug_text(extra_));
}

std::vector<BootstrapRecord> merge_bootstrap_records(std::vector<BootstrapRecord> records) {
  std::vector<BootstrapRecord> out;
  for (auto& record : records) {
    for (std::size_t i = 0; i < out.size();) {
      if (!record.shares_key_with(out[i])) {
        ++i;
        continue;
      }
      record.merge(out[i]);
      out.erase(out.begin() + static_cast<std::ptrdiff_t>(i));
    }
    out.push_back(std::move(record));
  }
  return out;
}

Result<std::vector<BootstrapRecord>, ErrorReport> parse_bootstrap_records(uint8_t version,
                                                                          const StandardDialInfoConverter& converter,
                                                                          const std::vector<std::string>& texts,
                                                                          std::span<const PublicKey> signing_keys,
                                                                          const Crypto* crypto) {
  log::debug(kBootstrapRecordLog, fmt::format("Parsing v{} bootstraps: {}", version, txt_records_debug_text(texts)));
  if (version == 1 && signing_keys.empty())
    log::warn(kBootstrapRecordLog, "No signing keys in config. Proceeding with UNVERIFIED bootstrap.");

  std::vector<BootstrapRecord> records;
  std::optional<ErrorReport> last_error;
  std::size_t skipped = 0;
  for (const auto& text : texts) {
    auto parsed = version == 0 ? BootstrapRecord::from_txt_v0(converter, text)
                               : BootstrapRecord::from_txt_v1(converter, text, signing_keys, crypto);
    if (!parsed) {
      // One text that is no record of ours (another service's line on the
      // same name, a record signed by a key we do not hold) leaves the
      // others usable.
      log::debug(kBootstrapRecordLog, "Skipping bootstrap record: " + parsed.error().to_string());
      last_error = std::move(parsed.error());
      ++skipped;
      continue;
    }
    if (*parsed) records.push_back(std::move(**parsed));
  }
  if (!texts.empty() && skipped == texts.size()) return err(std::move(*last_error));
  return merge_bootstrap_records(std::move(records));
}

Result<uint8_t, std::string> bootstrap_txt_version(std::string_view text) {
  const auto bar = text.find('|');
  if (bar == std::string_view::npos) return uint8_t{0};
  return parse_number<uint8_t>(text.substr(0, bar));
}

std::string bootstrap_records_debug_text(const std::vector<BootstrapRecord>& records) {
  std::vector<std::string> texts;
  for (const auto& r : records) texts.push_back(r.debug_text());
  return fmt::format("[{}]", fmt::join(texts, ", "));
}

}  // namespace lumerk
