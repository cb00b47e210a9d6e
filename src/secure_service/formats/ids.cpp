#include "src/secure_service/formats/ids.h"

#include <sodium.h>

namespace messenger {

UuidBytes random_uuid_v4() {
  UuidBytes b;
  randombytes_buf(b.data(), b.size());
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}

std::string uuid_text(const UuidBytes& uuid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[uuid[i] >> 4];
    out += kHex[uuid[i] & 15];
  }
  return out;
}

std::string new_uuid_v4_text() { return uuid_text(random_uuid_v4()); }

int64_t id53_from_uuid(const UuidBytes& uuid) {
  uint64_t v = 0;
  for (std::size_t i = 8; i < 16; ++i) v = (v << 8) | uuid[i];
  v &= 0x001F'FFFF'FFFF'FFFFull;
  return v == 0 ? 1 : static_cast<int64_t>(v);
}

int64_t new_id53() { return id53_from_uuid(random_uuid_v4()); }

}  // namespace messenger
