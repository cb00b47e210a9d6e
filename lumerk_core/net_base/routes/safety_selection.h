// Whether an operation travels bare or inside a safety route of this node:
// Unsafe keeps only the ordering preference of the direct send, Safe carries
// the whole route choice.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include "lumerk_core/net_base/types/sequencing.h"
#include "lumerk_core/net_base/routes/safety_spec.h"

namespace lumerk {

class SafetySelection {
 public:
  static SafetySelection unsafe(Sequencing sequencing = Sequencing::PreferUnordered) {
    return SafetySelection(sequencing);
  }
  static SafetySelection safe(SafetySpec spec) { return SafetySelection(std::move(spec)); }

  bool is_safe() const { return value_.index() == 1; }
  // The Safe spec; null for Unsafe.
  const SafetySpec* safety_spec() const { return std::get_if<SafetySpec>(&value_); }
  // The sequencing of either kind.
  Sequencing sequencing() const;

  // Feeds whether it is Safe, then the safety requirements (preferred route, hop count,
  // stability, sequencing) or the Unsafe sequencing.
  void hash_into(std::size_t& seed) const;

  // "Unsafe(PreferOrdered)" or "Safe(SafetySpec { ... })".
  std::string debug_text() const;
  // "Unsafe(" and the sequencing, or "Safe(" and the safety requirements' text, then ")";
  // the alternate form writes the inner value in its alternate form.
  std::string to_text(bool alternate = false) const;

  friend bool operator==(const SafetySelection&, const SafetySelection&) = default;

 private:
  explicit SafetySelection(Sequencing s) : value_(s) {}
  explicit SafetySelection(SafetySpec spec) : value_(std::move(spec)) {}

  std::variant<Sequencing, SafetySpec> value_;
};

}  // namespace lumerk
