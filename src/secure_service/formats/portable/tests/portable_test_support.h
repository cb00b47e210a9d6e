// Records of the portable identity state made from their codec tables: a
// sample with every member set, and seeded random ones. Shared by the
// tests; the table is walked, so a member added later is filled too.
#pragma once

#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "src/secure_service/formats/portable/portable_identity_state.h"

namespace messenger::portable_testing {

template <class R, class F>
void for_each_member(F&& f) {
  std::apply([&](const auto&... m) { (f(m), ...); }, codec::RecordTable<R>::table.members);
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class R>
R sample_record();

// Member `index` of a sample: texts "s<index>", integers 100 + index, one
// sample row in every list.
template <class T>
void sample_value(T& out, int index) {
  if constexpr (std::is_same_v<T, uint8_t>) {
    out = 1;
  } else if constexpr (std::is_integral_v<T>) {
    out = 100 + index;
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = "s" + std::to_string(index);
  } else if constexpr (IsOptional<T>::value) {
    out = "o" + std::to_string(index);
  } else {
    out = {sample_record<typename T::value_type>()};
  }
}

template <class R>
R sample_record() {
  R r{};
  int index = 0;
  for_each_member<R>([&](const auto& m) { sample_value(r.*m.field, index++); });
  return r;
}

// A random text of up to `max` code points: ASCII, quotes, backslashes and
// control characters, Latin, CJK and characters beyond the first plane.
inline std::string random_text(std::mt19937_64& rng, std::size_t max) {
  static const char* const kPieces[] = {"a",
                                        "Z",
                                        "0",
                                        " ",
                                        "\"",
                                        "\\",
                                        "/",
                                        "\n",
                                        "\t",
                                        "\x01",
                                        "\x1f",
                                        "{",
                                        "[",
                                        ":",
                                        ",",
                                        "\xC3\xA9",
                                        "\xC3\x9F",
                                        "\xE4\xB8\xAD",
                                        "\xE3\x80\x80",
                                        "\xF0\x9F\x98\x80",
                                        "\xF0\x90\x8D\x88",
                                        "\xEF\xBF\xBF"};
  const std::size_t n = std::uniform_int_distribution<std::size_t>(0, max)(rng);
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += kPieces[rng() % std::size(kPieces)];
  return out;
}

template <class R>
R random_record(std::mt19937_64& rng, bool long_lists);

template <class T>
void random_value(T& out, std::mt19937_64& rng, bool long_lists) {
  if constexpr (std::is_integral_v<T>) {
    switch (rng() % 4) {
      case 0: out = std::numeric_limits<T>::min(); break;
      case 1: out = std::numeric_limits<T>::max(); break;
      default: out = static_cast<T>(rng()); break;
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = random_text(rng, rng() % 8 == 0 ? 300 : 12);
  } else if constexpr (IsOptional<T>::value) {
    if (rng() % 3 == 0)
      out.reset();
    else
      out = random_text(rng, 12);
  } else {
    const std::size_t n = long_lists ? 150 + rng() % 100 : rng() % 4;
    out.clear();
    for (std::size_t i = 0; i < n; ++i) out.push_back(random_record<typename T::value_type>(rng, false));
  }
}

template <class R>
R random_record(std::mt19937_64& rng, bool long_lists) {
  R r{};
  for_each_member<R>([&](const auto& m) { random_value(r.*m.field, rng, long_lists); });
  return r;
}

}  // namespace messenger::portable_testing
