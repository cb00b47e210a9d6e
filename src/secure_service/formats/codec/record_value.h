// The record codec over an already parsed JSON value (the page's requests
// and the history pages sent to it): the text's reader itself, over the
// value's tokens (value_cursor.h), so the same member tables and the same
// rules hold. An integer member takes only a JSON integer (1.0 and "1" do
// not read), a flag only true or false, a text only a string; null reads
// only into std::optional fields; objects or arrays of the record's members
// by position; values read nest at most 127 levels. A parsed value holds
// each key once, so no repeated key is met here; errors have no offset (0).
// No locks.
#pragma once

#include <nlohmann/json.hpp>

#include "src/secure_service/formats/codec/record_codec.h"
#include "src/secure_service/formats/codec/value_cursor.h"

namespace messenger::codec {

namespace detail {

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
  ValueCursor in(value);
  return detail::read_whole_record<R>(in);
}

// The record as a JSON value with the members and values the text writer writes.
template <Record R>
nlohmann::json record_value(const R& record) {
  return detail::record_dom(record);
}

}  // namespace messenger::codec
