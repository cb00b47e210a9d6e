#include "lumerk_core/routing_table/persistence/saved_routing_table.h"

#include <array>
#include <unordered_set>

#include "lumerk_core/core_types/values/json_helpers.h"
#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/routing_table/buckets/bucket_entry_json.h"
#include "lumerk_core/routing_table/network_estimator/network_estimator_json.h"

namespace lumerk {

namespace {

// The decimal texts of the byte values, for writing byte lists.
const std::array<std::string, 256>& byte_texts() {
  static const std::array<std::string, 256> texts = [] {
    std::array<std::string, 256> t;
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = std::to_string(i);
    return t;
  }();
  return texts;
}

void append_byte_list(std::string& out, std::span<const uint8_t> bytes) {
  const auto& texts = byte_texts();
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ',';
    out += texts[bytes[i]];
  }
  out += ']';
}

void append_byte_lists(std::string& out, const std::vector<ByteBuffer>& lists) {
  out += '[';
  for (std::size_t i = 0; i < lists.size(); ++i) {
    if (i != 0) out += ',';
    append_byte_list(out, lists[i]);
  }
  out += ']';
}

std::size_t byte_lists_size(const std::vector<ByteBuffer>& lists) {
  std::size_t n = 2;
  for (const auto& l : lists) n += 3 + 4 * l.size();
  return n;
}

ByteBuffer bytes_of(const std::string& text) { return ByteBuffer(text.begin(), text.end()); }

// The outer documents hold little but byte numbers, so they are read here
// without building the general reader's tree. This path takes only plain
// input (no escapes or non-ASCII text in member names, numbers without
// sign, fraction or exponent); on anything else it gives up and the
// general reader reads the document, so both accept the same documents,
// with the same values and the same failures.
class ByteListScanner {
 public:
  explicit ByteListScanner(std::span<const uint8_t> bytes)
      : s_(reinterpret_cast<const char*>(bytes.data()), bytes.size()) {}

  bool eat(char c) {
    blanks();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool at_end() {
    blanks();
    return pos_ == s_.size();
  }

  bool byte_list(ByteBuffer& out) {
    if (!eat('[')) return false;
    if (eat(']')) return true;
    for (;;) {
      blanks();
      if (pos_ >= s_.size() || !digit(s_[pos_])) return false;
      unsigned value = 0;
      if (s_[pos_] == '0') {
        ++pos_;
      } else {
        for (int n = 0; n < 3 && pos_ < s_.size() && digit(s_[pos_]); ++n, ++pos_)
          value = value * 10 + static_cast<unsigned>(s_[pos_] - '0');
      }
      if (pos_ < s_.size() && (digit(s_[pos_]) || s_[pos_] == '.' || s_[pos_] == 'e' || s_[pos_] == 'E')) return false;
      if (value > 255) return false;
      out.push_back(static_cast<uint8_t>(value));
      if (eat(',')) continue;
      return eat(']');
    }
  }

  bool byte_lists(std::vector<ByteBuffer>& out) {
    if (!eat('[')) return false;
    if (eat(']')) return true;
    for (;;) {
      if (!byte_list(out.emplace_back())) return false;
      if (eat(',')) continue;
      return eat(']');
    }
  }

  // A member name of exactly four plain characters.
  bool kind_name(CryptoKind& out) {
    if (!eat('"')) return false;
    std::array<uint8_t, 4> b{};
    std::size_t n = 0;
    for (; pos_ < s_.size() && s_[pos_] != '"'; ++pos_, ++n) {
      const auto c = static_cast<uint8_t>(s_[pos_]);
      if (c == '\\' || c < 0x20 || c >= 0x80 || n >= 4) return false;
      b[n] = c;
    }
    if (pos_ >= s_.size() || n != 4) return false;
    ++pos_;
    out = CryptoKind(b);
    return true;
  }

 private:
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  void blanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

bool scan_entries(std::span<const uint8_t> bytes, std::vector<ByteBuffer>& out) {
  ByteListScanner s(bytes);
  return s.byte_lists(out) && s.at_end();
}

bool scan_buckets(std::span<const uint8_t> bytes, std::map<CryptoKind, std::vector<ByteBuffer>>& out) {
  ByteListScanner s(bytes);
  if (!s.eat('{')) return false;
  if (!s.eat('}')) {
    for (;;) {
      CryptoKind kind;
      std::vector<ByteBuffer> lists;
      if (!s.kind_name(kind) || !s.eat(':') || !s.byte_lists(lists)) return false;
      out.insert_or_assign(kind, std::move(lists));
      if (s.eat(',')) continue;
      if (!s.eat('}')) return false;
      break;
    }
  }
  return s.at_end();
}

}  // namespace

ByteBuffer routing_table_buckets_to_json(const std::map<CryptoKind, std::vector<ByteBuffer>>& buckets) {
  std::size_t size = 2;
  for (const auto& [kind, lists] : buckets) size += 12 + byte_lists_size(lists);
  std::string out;
  out.reserve(size);
  out += '{';
  bool first = true;
  for (const auto& [kind, lists] : buckets) {
    if (!first) out += ',';
    first = false;
    JsonWriter name;
    name.string_value(kind.to_string());
    out += name.text();
    out += ':';
    append_byte_lists(out, lists);
  }
  out += '}';
  return bytes_of(out);
}

ByteBuffer routing_table_entries_to_json(const std::vector<ByteBuffer>& entries) {
  std::string out;
  out.reserve(byte_lists_size(entries));
  append_byte_lists(out, entries);
  return bytes_of(out);
}

Result<std::map<CryptoKind, std::vector<ByteBuffer>>, std::string> routing_table_buckets_from_json(
    std::span<const uint8_t> bytes) {
  std::map<CryptoKind, std::vector<ByteBuffer>> out;
  if (scan_buckets(bytes, out)) return out;
  return read_json_bytes<std::map<CryptoKind, std::vector<ByteBuffer>>>(bytes);
}

Result<std::vector<ByteBuffer>, std::string> routing_table_entries_from_json(std::span<const uint8_t> bytes) {
  std::vector<ByteBuffer> out;
  if (scan_entries(bytes, out)) return out;
  return read_json_bytes<std::vector<ByteBuffer>>(bytes);
}

RoutingTableSnapshot snapshot_buckets(const std::map<CryptoKind, std::vector<Bucket>>& buckets) {
  RoutingTableSnapshot snapshot;
  for (const auto& [kind, list] : buckets) {
    auto& saved = snapshot.buckets[kind];
    saved.reserve(list.size());
    for (const auto& bucket : list) saved.push_back(bucket.save_entries(snapshot.entries));
  }
  return snapshot;
}

SavedRoutingTable write_saved_routing_table(const RoutingTableSnapshot& snapshot, const NetworkEstimator& estimator) {
  std::map<CryptoKind, std::vector<ByteBuffer>> bucket_texts;
  for (const auto& [kind, list] : snapshot.buckets) {
    auto& texts = bucket_texts[kind];
    texts.reserve(list.size());
    for (const auto& data : list) texts.push_back(serialized_bucket_data_to_json(data));
  }
  std::vector<ByteBuffer> entry_texts;
  entry_texts.reserve(snapshot.entries.entries.size());
  for (const auto& entry : snapshot.entries.entries) entry_texts.push_back(bucket_entry_to_json(*entry));
  return SavedRoutingTable{routing_table_buckets_to_json(bucket_texts), routing_table_entries_to_json(entry_texts),
                           network_estimator_to_json(estimator)};
}

APIResult<RestoredRoutingTable> restore_routing_table(const SavedRoutingTable& saved,
                                                      const SharedBucketEntryContext& context) {
  const auto log_line = [&](log::Level level, std::string message) {
    core_log(level, "rtab", context->log_key, std::move(message));
  };
  RestoredRoutingTable out;
  if (!saved.serialized_bucket_map) {
    log_line(log::Level::Debug, "no bucket map in saved routing table");
    return out;
  }
  auto bucket_map = routing_table_buckets_from_json(*saved.serialized_bucket_map);
  if (!bucket_map) return err(LumerkAPIError::internal(bucket_map.error()));
  if (!saved.all_entry_bytes) {
    log_line(log::Level::Debug, "no all_entry_bytes in saved routing table");
    return out;
  }
  auto entry_texts = routing_table_entries_from_json(*saved.all_entry_bytes);
  if (!entry_texts) return err(LumerkAPIError::internal(entry_texts.error()));
  if (saved.network_estimator_history) {
    // An estimator that does not read leaves the table's own in place.
    auto estimator = network_estimator_from_json(*saved.network_estimator_history);
    if (estimator) out.estimator = std::move(*estimator);
  }

  std::vector<SharedBucketEntry> loaded(entry_texts->size());
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    auto entry = bucket_entry_from_json((*entry_texts)[i], context);
    if (entry)
      loaded[i] = std::move(*entry);
    else
      log_line(log::Level::Debug, "skipping bucket entry on load: " + entry.error());
  }

  for (const auto& [kind, texts] : *bucket_map) {
    if (!is_valid_crypto_kind(kind)) {
      log_line(log::Level::Warn, "crypto kind is not valid, not loading routing table");
      return out;
    }
    if (texts.size() != kBucketCount) {
      log_line(log::Level::Warn, "bucket count is different, not loading routing table");
      return out;
    }
  }

  std::map<CryptoKind, std::vector<Bucket>> buckets;
  std::unordered_set<const BucketEntry*> held;
  for (const auto& [kind, texts] : *bucket_map) {
    auto& list = buckets[kind];
    list.reserve(texts.size());
    for (const auto& text : texts) {
      auto data = serialized_bucket_data_from_json(text);
      if (!data) return err(std::move(data.error()));
      Bucket& bucket = list.emplace_back(context, kind);
      bucket.load_entries(*data, loaded);
      for (const auto& [id, entry] : bucket.entries()) held.insert(entry.get());
    }
  }
  for (auto& entry : loaded)
    if (entry && held.contains(entry.get())) out.entries.push_back(std::move(entry));
  out.buckets = std::move(buckets);
  return out;
}

}  // namespace lumerk
