#include "credential_store/secrets_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "credential_store/keyring_error.h"

namespace lumerk {

namespace {

constexpr uint8_t kMajorText = 3;
constexpr uint8_t kMajorArray = 4;
constexpr uint8_t kMajorMap = 5;
constexpr uint8_t kBreak = 0xFF;

void put_head(std::vector<uint8_t>& out, uint8_t major, uint64_t n) {
  const auto m = static_cast<uint8_t>(major << 5);
  if (n < 24) {
    out.push_back(static_cast<uint8_t>(m | n));
    return;
  }
  int width;
  if (n <= 0xFF) {
    out.push_back(m | 24), width = 1;
  } else if (n <= 0xFFFF) {
    out.push_back(m | 25), width = 2;
  } else if (n <= 0xFFFFFFFF) {
    out.push_back(m | 26), width = 4;
  } else {
    out.push_back(m | 27), width = 8;
  }
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
}

void put_text(std::vector<uint8_t>& out, const std::string& s) {
  put_head(out, kMajorText, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// A bounded reader over the file's bytes. Every length is checked against
// what is left before anything is allocated, and the shape is fixed (a map
// of arrays of texts), so nesting needs no depth limit.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  std::size_t offset() const { return pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }

  // A head of `major`: its length, or none for an indefinite length when
  // `indefinite_ok`.
  Result<std::optional<uint64_t>, std::string> head(uint8_t major, const char* what, bool indefinite_ok) {
    const std::size_t at = pos_;
    if (at_end()) return err(fmt::format("unexpected end of data at offset {}, expected {}", at, what));
    const uint8_t b = bytes_[pos_++];
    if ((b >> 5) != major) return err(fmt::format("expected {} at offset {}", what, at));
    const uint8_t info = b & 0x1F;
    if (info < 24) return std::optional<uint64_t>(info);
    if (info == 31) {
      if (!indefinite_ok) return err(fmt::format("unexpected indefinite length at offset {}", at));
      return std::optional<uint64_t>();
    }
    if (info > 27) return err(fmt::format("malformed head at offset {}", at));
    const std::size_t width = std::size_t{1} << (info - 24);
    if (bytes_.size() - pos_ < width) return err(fmt::format("unexpected end of data at offset {}", pos_));
    uint64_t n = 0;
    for (std::size_t i = 0; i < width; ++i) n = (n << 8) | bytes_[pos_++];
    return std::optional<uint64_t>(n);
  }

  bool take_break() {
    if (!at_end() && bytes_[pos_] == kBreak) {
      ++pos_;
      return true;
    }
    return false;
  }

  Result<std::string, std::string> text() {
    const std::size_t at = pos_;
    auto h = head(kMajorText, "a text string", true);
    if (!h) return err(h.error());
    std::string out;
    if (*h) {
      if (auto r = chunk(**h, out); !r) return err(r.error());
    } else {
      // Indefinite length: definite-length text chunks up to a break.
      while (!take_break()) {
        auto c = head(kMajorText, "a text chunk or break", false);
        if (!c) return err(c.error());
        if (auto r = chunk(**c, out); !r) return err(r.error());
      }
    }
    if (auto bad = check_utf8(out))
      return err(fmt::format("text string at offset {} is not UTF-8: {}", at, bad->to_string()));
    return out;
  }

 private:
  Result<void, std::string> chunk(uint64_t n, std::string& out) {
    if (n > bytes_.size() - pos_) return err(fmt::format("text of {} bytes at offset {} runs past the end", n, pos_));
    out.append(reinterpret_cast<const char*>(bytes_.data() + pos_), static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return {};
  }

  std::span<const uint8_t> bytes_;
  std::size_t pos_ = 0;
};

Result<EntryIdentity, std::string> read_identity(Reader& r) {
  const std::size_t at = r.offset();
  auto h = r.head(kMajorArray, "an entry identity array", true);
  if (!h) return err(h.error());
  if (*h && **h != 3) return err(fmt::format("entry identity at offset {} has {} items, expected 3", at, **h));
  std::string parts[3];
  for (auto& p : parts) {
    if (!*h && r.take_break()) return err(fmt::format("entry identity at offset {} has fewer than 3 items", at));
    auto t = r.text();
    if (!t) return err(t.error());
    p = std::move(*t);
  }
  if (!*h && !r.take_break()) return err(fmt::format("entry identity at offset {} has more than 3 items", at));
  return EntryIdentity{std::move(parts[0]), std::move(parts[1]), std::move(parts[2])};
}

}  // namespace

std::size_t EntryIdentityHash::operator()(const EntryIdentity& id) const {
  std::hash<std::string> h;
  std::size_t v = h(id.application);
  v = v * 1000003u ^ h(id.service);
  v = v * 1000003u ^ h(id.key);
  return v;
}

std::vector<uint8_t> encode_secrets_file(const SecretMap& map) {
  std::vector<const SecretMap::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& e : map) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });

  std::vector<uint8_t> out;
  put_head(out, kMajorMap, map.size());
  for (const auto* e : entries) {
    put_head(out, kMajorArray, 3);
    put_text(out, e->first.application);
    put_text(out, e->first.service);
    put_text(out, e->first.key);
    put_text(out, e->second);
  }
  return out;
}

Result<SecretMap, std::string> decode_secrets_file(std::span<const uint8_t> bytes) {
  SecretMap map;
  if (bytes.empty()) return map;
  Reader r(bytes);
  auto h = r.head(kMajorMap, "a map", true);
  if (!h) return err(h.error());
  for (uint64_t i = 0; *h ? i < **h : !r.take_break(); ++i) {
    const std::size_t at = r.offset();
    auto id = read_identity(r);
    if (!id) return err(id.error());
    auto value = r.text();
    if (!value) return err(value.error());
    if (!map.emplace(std::move(*id), std::move(*value)).second)
      return err(fmt::format("duplicate entry at offset {}", at));
  }
  if (!r.at_end()) return err(fmt::format("trailing data at offset {}", r.offset()));
  return map;
}

}  // namespace lumerk
