// Queries over the crypto-typed groups (NodeIdGroup, PublicKeyGroup,
// SecretKeyGroup, SignatureGroup, KeyPairGroup) beside the group's own
// typed_group_add, typed_group_get and typed_group_contains_kind; the halves
// of a key pair are key_pair_public and key_pair_secret.
#pragma once

#include <algorithm>
#include <vector>

#include "lumerk_core/core_types/typed_group.h"

namespace lumerk {

// Whether the group holds an item equal to `value` (same kind, same bytes).
template <class T>
bool typed_group_contains(const TypedGroup<T>& group, const T& value) {
  return std::find(group.items.begin(), group.items.end(), value) != group.items.end();
}

// The kinds of all items in the order of crypto kinds (LMK0 first).
template <class T>
std::vector<CryptoKind> typed_group_kinds(const TypedGroup<T>& group) {
  std::vector<CryptoKind> kinds;
  kinds.reserve(group.items.size());
  for (const auto& item : group.items) kinds.push_back(item.kind());
  std::sort(kinds.begin(), kinds.end(), [](CryptoKind a, CryptoKind b) { return compare_crypto_kinds(a, b) < 0; });
  return kinds;
}

}  // namespace lumerk
