// Small network values the configuration names: address families and the
// four-character capability codes a node may decline to offer.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumerk {

// The value is the bit number in address-type sets; IPV6 orders first.
enum class AddressType : uint8_t { IPV6 = 0, IPV4 = 1 };

inline std::string_view address_type_name(AddressType t) { return t == AddressType::IPV4 ? "IPV4" : "IPV6"; }

// A capability code: four bytes, shown as its characters ("ROUT").
struct Capability {
  std::array<char, 4> code{};

  static constexpr Capability from_chars(const char (&text)[5]) {
    return Capability{{text[0], text[1], text[2], text[3]}};
  }
  std::string to_string() const { return std::string(code.data(), code.size()); }

  friend constexpr bool operator==(const Capability&, const Capability&) = default;
  friend constexpr auto operator<=>(const Capability&, const Capability&) = default;
};

}  // namespace lumerk
