// Groups of typed values with at most one entry per crypto kind, kept in
// the order of typed values (the supported kind first).
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/core_types/typed_key_text.h"

namespace lumerk {

template <class T>
class TypedGroup {
 public:
  using value_type = T;

  TypedGroup() = default;

  // A later value of a kind replaces an earlier one.
  static TypedGroup typed_group_from_value(T value) {
    TypedGroup g;
    g.items.push_back(std::move(value));
    return g;
  }
  static TypedGroup typed_group_from_list(std::vector<T> values) {
    TypedGroup g;
    for (auto& v : values) g.typed_group_add(std::move(v));
    return g;
  }

  void typed_group_add(T value) {
    for (auto& item : items) {
      if (item.kind() == value.kind()) {
        item = std::move(value);
        return;
      }
    }
    // Into its place after the values it does not sort before, as a stable
    // sort of the group with the value appended would put it, without the
    // sort's scratch buffer; a group whose items were put in out of order
    // is sorted whole.
    const auto less = [](const T& a, const T& b) { return a < b; };
    if (std::is_sorted(items.begin(), items.end(), less)) {
      items.insert(std::upper_bound(items.begin(), items.end(), value, less), std::move(value));
      return;
    }
    items.push_back(std::move(value));
    std::stable_sort(items.begin(), items.end(), less);
  }

  std::optional<T> typed_group_get(CryptoKind kind) const {
    for (const auto& item : items)
      if (item.kind() == kind) return item;
    return std::nullopt;
  }
  bool typed_group_contains_kind(CryptoKind kind) const {
    return std::any_of(items.begin(), items.end(), [&](const T& v) { return v.kind() == kind; });
  }

  std::size_t size() const { return items.size(); }
  bool empty() const { return items.empty(); }
  auto begin() const { return items.begin(); }
  auto end() const { return items.end(); }

  // "[LMK0:...,AAAA:...]"; "[]" when empty.
  std::string typed_group_fmt() const requires(!T::kSecret) {
    return fmt_with([](const T& v) { return v.to_string(); });
  }
  std::string typed_group_fmt_secret() const requires T::kSecret {
    return fmt_with([](const T& v) { return v.secret_text(); });
  }

  std::string debug_text() const {
    std::string out = std::string(group_name()) + " { items: [";
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i != 0) out += ", ";
      out += items[i].debug_text();
    }
    return out + "] }";
  }

  friend bool operator==(const TypedGroup&, const TypedGroup&) = default;

  std::vector<T> items;

 private:
  static constexpr std::string_view group_name() {
    constexpr std::string_view n = T::bare_type::kTypedName;
    if constexpr (n == "NodeId")
      return "NodeIdGroup";
    else if constexpr (n == "PublicKey")
      return "PublicKeyGroup";
    else if constexpr (n == "SecretKey")
      return "SecretKeyGroup";
    else if constexpr (n == "Signature")
      return "SignatureGroup";
    else
      return "KeyPairGroup";
  }
  template <class F>
  std::string fmt_with(F f) const {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i != 0) out += ",";
      out += f(items[i]);
    }
    return out + "]";
  }
};

using NodeIdGroup = TypedGroup<NodeId>;
using PublicKeyGroup = TypedGroup<PublicKey>;
using SecretKeyGroup = TypedGroup<SecretKey>;
using SignatureGroup = TypedGroup<Signature>;
// Key pairs have neither a text nor a JSON form as a group.
using KeyPairGroup = TypedGroup<KeyPair>;

}  // namespace lumerk

namespace nlohmann {
template <class T>
requires(!std::is_same_v<T, lumerk::KeyPair>) struct adl_serializer<lumerk::TypedGroup<T>> {
  static void to_json(json& j, const lumerk::TypedGroup<T>& g) {
    j = json::array();
    for (const auto& v : g.items) j.push_back(lumerk::detail::full_text(v));
  }
  static lumerk::TypedGroup<T> from_json(const json& j) {
    if (!j.is_array()) lumerk::detail::throw_json_read_error("expected an array of typed keys");
    std::vector<T> values;
    values.reserve(j.size());
    for (const auto& e : j) values.push_back(e.get<T>());
    return lumerk::TypedGroup<T>::typed_group_from_list(std::move(values));
  }
};
}  // namespace nlohmann
