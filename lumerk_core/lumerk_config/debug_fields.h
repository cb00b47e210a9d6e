// Builder of the debug forms of configuration sections:
// `Name { field: value, other: value }`, texts quoted and escaped, optional
// values as Some(..) or None, lists in brackets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lumerk_core/lumerk_config/network_types.h"

namespace lumerk::config_debug {

std::string quote_text(std::string_view text);
// A password: "" when empty, a fixed run of "*" otherwise (the length of
// the secret is not shown either).
std::string masked(std::string_view secret);

inline std::string value(AddressType t) { return std::string(address_type_name(t)); }
inline std::string value(const Capability& c) { return quote_text(c.to_string()); }

template <class T>
std::string value(const T& v);

template <class T>
std::string value(const std::optional<T>& v) {
  return v ? "Some(" + value(*v) + ")" : std::string("None");
}

template <class T>
std::string value(const std::vector<T>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out += ", ";
    out += value(list[i]);
  }
  return out + "]";
}

template <class T>
std::string value(const T& v) {
  if constexpr (std::is_same_v<T, bool>)
    return v ? "true" : "false";
  else if constexpr (std::is_integral_v<T>)
    return std::to_string(static_cast<uint64_t>(v));
  else if constexpr (std::is_convertible_v<const T&, std::string_view>)
    return quote_text(v);
  else
    return v.debug_text();
}

class Fields {
 public:
  explicit Fields(std::string_view type_name) : out_(type_name) { out_ += " { "; }
  template <class T>
  Fields& field(std::string_view name, const T& v) {
    return raw(name, value(v));
  }
  Fields& raw(std::string_view name, const std::string& text) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += text;
    return *this;
  }
  std::string finish() { return std::move(out_) + " }"; }

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace lumerk::config_debug
