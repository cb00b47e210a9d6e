// The record codec over an already parsed JSON value (the page's requests
// and the history pages sent to it): the same member tables and the same
// type rules as the text reader. An integer member takes only a JSON
// integer (1.0 and "1" do not read), a flag only true or false, a text only
// a string; null reads only into std::optional fields; objects or arrays of
// the record's members by position; values read nest at most 127 levels.
// A parsed value holds each key once, so no repeated key is met here.
// No locks.
#pragma once

#include <nlohmann/json.hpp>

#include "src/secure_service/formats/codec/record_codec.h"

namespace messenger::codec {

namespace detail {

template <class R>
ReadResult<void> read_record_value(const nlohmann::json& in, R& out, int depth);

inline ReadError value_error(std::string text) { return ReadError{0, std::move(text)}; }

template <class F>
ReadResult<void> read_dom_value(const nlohmann::json& in, F& out, int depth) {
  if constexpr (IsOptional<F>::value) {
    if (in.is_null()) {
      out.reset();
      return {};
    }
    typename F::value_type inner{};
    if (auto r = read_dom_value(in, inner, depth); !r) return r;
    out = std::move(inner);
    return {};
  } else if constexpr (std::is_same_v<F, bool>) {
    if (!in.is_boolean()) return lumerk::err(value_error("expected true or false"));
    out = in.get<bool>();
    return {};
  } else if constexpr (std::is_integral_v<F>) {
    IntegerToken t;
    if (in.is_number_unsigned()) {
      t.magnitude = in.get<uint64_t>();
    } else if (in.is_number_integer()) {
      const auto v = in.get<int64_t>();
      t.negative = v < 0;
      t.magnitude = t.negative ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
    } else {
      return lumerk::err(value_error("expected an integer"));
    }
    auto v = integer_in_range<F>(t);
    if (!v) return lumerk::err(value_error("integer out of range"));
    out = *v;
    return {};
  } else if constexpr (std::is_same_v<F, std::string>) {
    if (!in.is_string()) return lumerk::err(value_error("expected a string"));
    out = in.get<std::string>();
    return {};
  } else if constexpr (IsVector<F>::value) {
    if (depth > kMaxReadDepth) return lumerk::err(value_error("nesting deeper than 127 levels"));
    if (!in.is_array()) return lumerk::err(value_error("expected an array"));
    out.clear();
    for (const auto& e : in) {
      typename F::value_type element{};
      if (auto r = read_dom_value(e, element, depth + 1); !r) return r;
      out.push_back(std::move(element));
    }
    return {};
  } else {
    return read_record_value(in, out, depth);
  }
}

template <class R, class M>
ReadResult<void> read_dom_member(const nlohmann::json& in, R& out, const M& member, int depth) {
  auto r = read_dom_value(in, out.*member.field, depth);
  if (!r) return lumerk::err(value_error("member \"" + std::string(member.key) + "\": " + r.error().text));
  return {};
}

template <class R>
ReadResult<void> read_record_value(const nlohmann::json& in, R& out, int depth) {
  constexpr auto& t = RecordTable<R>::table;
  if (depth > kMaxReadDepth) return lumerk::err(value_error("nesting deeper than 127 levels"));
  ReadResult<void> result;
  if (in.is_object()) {
    std::apply(
        [&](const auto&... m) {
          (
              [&] {
                if (!result) return;
                const auto it = in.find(std::string(m.key));
                if (it == in.end()) {
                  if (m.presence == Presence::Required)
                    result = lumerk::err(value_error("missing member \"" + std::string(m.key) + "\""));
                  return;
                }
                result = read_dom_member(*it, out, m, depth + 1);
              }(),
              ...);
        },
        t.members);
    return result;
  }
  if (in.is_array()) {
    if (in.size() > t.size) return lumerk::err(value_error("more elements than the record has members"));
    if (in.size() < t.min_array) return lumerk::err(value_error("array form too short"));
    std::size_t index = 0;
    std::apply(
        [&](const auto&... m) {
          (
              [&] {
                const std::size_t i = index++;
                if (!result || i >= in.size()) return;
                result = read_dom_member(in[i], out, m, depth + 1);
              }(),
              ...);
        },
        t.members);
    return result;
  }
  return lumerk::err(value_error("expected an object or an array"));
}

template <class F>
nlohmann::json dom_value(const F& value);

template <class R>
nlohmann::json record_dom(const R& record) {
  nlohmann::json out = nlohmann::json::object();
  std::apply(
      [&](const auto&... m) {
        (
            [&] {
              const auto& v = record.*m.field;
              if constexpr (IsOptional<std::remove_cvref_t<decltype(v)>>::value) {
                if (!v && m.presence != Presence::Nullable) return;
              }
              out[std::string(m.key)] = dom_value(v);
            }(),
            ...);
      },
      RecordTable<R>::table.members);
  return out;
}

template <class F>
nlohmann::json dom_value(const F& value) {
  if constexpr (IsOptional<F>::value) {
    return value ? dom_value(*value) : nlohmann::json(nullptr);
  } else if constexpr (std::is_same_v<F, bool> || std::is_integral_v<F> || std::is_same_v<F, std::string>) {
    return nlohmann::json(value);
  } else if constexpr (IsVector<F>::value) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : value) out.push_back(dom_value(e));
    return out;
  } else {
    return record_dom(value);
  }
}

}  // namespace detail

// Reads a record from a parsed JSON value.
template <Record R>
ReadResult<R> read_record_value(const nlohmann::json& value) {
  R out{};
  if (auto r = detail::read_record_value(value, out, 1); !r) return lumerk::err(std::move(r.error()));
  return out;
}

// The record as a JSON value with the members and values the text writer writes.
template <Record R>
nlohmann::json record_value(const R& record) {
  return detail::record_dom(record);
}

}  // namespace messenger::codec
