// The codec of every messenger record. A record declares its members once,
// in a table (key, field, required or optional), and the table drives both
// the reader and the writer; the JSON kind and the integer width of each
// member follow from its field's type:
//   bool                   true or false
//   an integer type        a JSON integer within that type's range
//   std::string            a string
//   a record               a nested record (object or array form)
//   std::optional<T>       T, or null for none; left out when written as none,
//                          or written as null when its member is `nullable`
//   std::vector<T>         an array of T
// Reading: one JSON document, then only white space; the record is an
// object with exact keys (unknown keys skipped with their values, a repeated
// key fails) or an array of its members in table order, at least
// `min_array` of them and no more than the table has; an absent optional or
// nullable member keeps the value the record's own initialiser gives it; a
// short array's error names the first position it lacks that is not
// optional; null reads
// only into std::optional fields; the values read nest at most 127 levels,
// the record being the first, while skipped values may nest to any depth.
// Writing: a compact object, members in table order, non-ASCII as itself.
// The one reader takes its tokens from a cursor: a text's (json_cursor.h)
// or an already parsed value's (record_value.h), which reads by the same
// rules. The codec checks no values. It keeps no locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "lumerk_tools/json_writer.h"
#include "lumerk_tools/text_checks.h"
#include "src/secure_service/formats/codec/json_cursor.h"

namespace messenger::codec {

// Values read may nest this many levels, the record itself counting as one.
inline constexpr int kMaxReadDepth = 127;

// Optional members may be missing on read; Nullable ones too, and their
// std::optional field is written as null when it holds none.
enum class Presence : uint8_t { Required, Optional, Nullable };

template <class R, class F>
struct Member {
  std::string_view key;
  F R::*field;
  Presence presence;
};

template <class R, class F>
constexpr Member<R, F> required(std::string_view key, F R::*field) {
  return {key, field, Presence::Required};
}
template <class R, class F>
constexpr Member<R, F> optional(std::string_view key, F R::*field) {
  return {key, field, Presence::Optional};
}

template <class R, class F>
constexpr Member<R, F> nullable(std::string_view key, F R::*field) {
  static_assert(
      requires(F f) {
        f.has_value();
        f.reset();
      },
      "a nullable member's field is a std::optional");
  return {key, field, Presence::Nullable};
}

template <class R, class... Ms>
struct Table {
  // The fewest elements the array form may hold: the required members lead.
  std::size_t min_array;
  std::tuple<Ms...> members;
  static constexpr std::size_t size = sizeof...(Ms);
};

template <class R, class... Fs>
constexpr Table<R, Member<R, Fs>...> table(std::size_t min_array, Member<R, Fs>... members) {
  return {min_array, std::tuple<Member<R, Fs>...>(members...)};
}

// Each record specialises this with `static constexpr auto table = codec::table<R>(...)`.
template <class R>
struct RecordTable;

template <class R>
concept Record = requires {
  RecordTable<R>::table;
};

// Why a record could not be written: a text that is not UTF-8.
struct WriteError {
  std::string text;
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class In, class R>
ReadResult<void> read_record(In& in, R& out, int depth);

// The token's value as an F, when it fits F's range.
template <class F>
std::optional<F> integer_in_range(const IntegerToken& t) {
  using L = std::numeric_limits<F>;
  if (t.overflow) return std::nullopt;
  if (t.negative && t.magnitude != 0) {
    if constexpr (L::is_signed) {
      if (t.magnitude > static_cast<uint64_t>(L::max()) + 1) return std::nullopt;
      return static_cast<F>(-static_cast<int64_t>(t.magnitude - 1) - 1);
    } else {
      return std::nullopt;
    }
  }
  if (t.magnitude > static_cast<uint64_t>(L::max())) return std::nullopt;
  return static_cast<F>(t.magnitude);
}

// Reads one value into `out`; `depth` is the level a container here opens.
template <class In, class F>
ReadResult<void> read_value(In& in, F& out, int depth) {
  if constexpr (IsOptional<F>::value) {
    if (in.consume_null()) {
      out.reset();
      return {};
    }
    typename F::value_type inner{};
    if (auto r = read_value(in, inner, depth); !r) return r;
    out = std::move(inner);
    return {};
  } else if constexpr (std::is_same_v<F, bool>) {
    auto b = in.boolean();
    if (!b) return lumerk::err(b.error());
    out = *b;
    return {};
  } else if constexpr (std::is_integral_v<F>) {
    const std::size_t at = in.offset();
    auto t = in.integer();
    if (!t) return lumerk::err(t.error());
    auto v = integer_in_range<F>(*t);
    if (!v) return lumerk::err(ReadError{at, "integer out of range"});
    out = *v;
    return {};
  } else if constexpr (std::is_same_v<F, std::string>) {
    auto s = in.string();
    if (!s) return lumerk::err(s.error());
    out = std::move(*s);
    return {};
  } else if constexpr (IsVector<F>::value) {
    if (depth > kMaxReadDepth) return lumerk::err(in.error("nesting deeper than 127 levels"));
    if (auto r = in.expect('['); !r) return r;
    out.clear();
    if (in.consume(']')) return {};
    do {
      // Read in place: a long list is not moved element by element.
      auto& element = out.emplace_back();
      if (auto r = read_value(in, element, depth + 1); !r) return r;
    } while (in.consume(','));
    return in.expect(']');
  } else {
    static_assert(Record<F>, "a member's field is a bool, integer, string, record, optional or vector");
    return read_record(in, out, depth);
  }
}

template <class In, class R, class M>
ReadResult<void> read_member(In& in, R& out, const M& member, int depth) {
  const std::size_t at = in.offset();
  auto r = read_value(in, out.*member.field, depth);
  if (!r) {
    ReadError e = std::move(r.error());
    e.text = "member \"" + std::string(member.key) + "\": " + e.text;
    if (e.offset < at) e.offset = at;
    return lumerk::err(std::move(e));
  }
  return {};
}

template <class In, class R>
ReadResult<void> read_object(In& in, R& out, int depth) {
  constexpr auto& t = RecordTable<R>::table;
  std::array<bool, t.size> seen{};
  std::string scratch;
  if (!in.consume('}')) {
    do {
      const std::size_t key_at = in.offset();
      auto key = in.string_view(scratch);
      if (!key) return lumerk::err(key.error());
      if (auto r = in.expect(':'); !r) return r;
      bool known = false;
      ReadResult<void> result;
      std::size_t index = 0;
      std::apply(
          [&](const auto&... m) {
            (
                [&] {
                  const std::size_t i = index++;
                  if (known || m.key != *key) return;
                  known = true;
                  if (seen[i]) {
                    result = lumerk::err(ReadError{key_at, "repeated key \"" + std::string(*key) + "\""});
                    return;
                  }
                  seen[i] = true;
                  result = read_member(in, out, m, depth + 1);
                }(),
                ...);
          },
          t.members);
      if (!known) result = in.skip_value();
      if (!result) return result;
    } while (in.consume(','));
    if (auto r = in.expect('}'); !r) return r;
  }
  ReadResult<void> missing;
  std::size_t index = 0;
  std::apply(
      [&](const auto&... m) {
        (
            [&] {
              const std::size_t i = index++;
              if (missing && m.presence == Presence::Required && !seen[i])
                missing = lumerk::err(in.error("missing member \"" + std::string(m.key) + "\""));
            }(),
            ...);
      },
      t.members);
  return missing;
}

template <class In, class R>
ReadResult<void> read_array(In& in, R& out, int depth) {
  constexpr auto& t = RecordTable<R>::table;
  std::size_t count = 0;
  ReadResult<void> result;
  bool closed = in.consume(']');
  std::apply(
      [&](const auto&... m) {
        (
            [&] {
              if (!result || closed) return;
              if (count > 0) {
                if (in.consume(']')) {
                  closed = true;
                  return;
                }
                if (auto r = in.expect(','); !r) {
                  result = r;
                  return;
                }
              }
              result = read_member(in, out, m, depth + 1);
              ++count;
            }(),
            ...);
      },
      t.members);
  if (!result) return result;
  if (!closed) {
    if (in.consume(',')) return lumerk::err(in.error("more elements than the record has members"));
    if (auto r = in.expect(']'); !r) return r;
  }
  if (count < t.min_array) {
    // Positions from `count` on are missing: the first that no default
    // fills (an optional member's does), or else the last the array form
    // needs, is named.
    std::size_t lacking = t.min_array - 1;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... m) {
          (
              [&] {
                const std::size_t i = index++;
                if (i >= count && i < lacking && m.presence != Presence::Optional) lacking = i;
              }(),
              ...);
        },
        t.members);
    return lumerk::err(in.error("array form too short: no value at position " + std::to_string(lacking)));
  }
  return {};
}

template <class In, class R>
ReadResult<void> read_record(In& in, R& out, int depth) {
  if (depth > kMaxReadDepth) return lumerk::err(in.error("nesting deeper than 127 levels"));
  if (in.consume('{')) return read_object(in, out, depth);
  if (in.consume('[')) return read_array(in, out, depth);
  return lumerk::err(in.error("expected an object or an array"));
}

template <class F>
void write_value(lumerk::JsonWriter& w, const F& value);

// `stream(field)` may write a member's value itself and return true.
template <class R, class Stream>
void write_record(lumerk::JsonWriter& w, const R& record, Stream& stream) {
  w.begin_object();
  std::apply(
      [&](const auto&... m) {
        (
            [&] {
              const auto& v = record.*m.field;
              if constexpr (IsOptional<std::remove_cvref_t<decltype(v)>>::value) {
                if (!v && m.presence != Presence::Nullable) return;
              }
              w.key(m.key);
              if (!stream(v)) write_value(w, v);
            }(),
            ...);
      },
      RecordTable<R>::table.members);
  w.end_object();
}

template <class R>
void write_record(lumerk::JsonWriter& w, const R& record) {
  auto none = [](const auto&) { return false; };
  write_record(w, record, none);
}

template <class F>
void write_value(lumerk::JsonWriter& w, const F& value) {
  if constexpr (IsOptional<F>::value) {
    if (value)
      write_value(w, *value);
    else
      w.null_value();
  } else if constexpr (std::is_same_v<F, bool>) {
    w.bool_value(value);
  } else if constexpr (std::is_integral_v<F> && std::is_signed_v<F>) {
    w.i64_value(value);
  } else if constexpr (std::is_integral_v<F>) {
    w.u64_value(value);
  } else if constexpr (std::is_same_v<F, std::string>) {
    w.string_value(value);
  } else if constexpr (IsVector<F>::value) {
    w.begin_array();
    for (const auto& e : value) write_value(w, e);
    w.end_array();
  } else {
    write_record(w, value);
  }
}

// One record from the tokens of `in`, then nothing.
template <class R, class In>
ReadResult<R> read_whole_record(In& in) {
  R out{};
  if (auto r = read_record(in, out, 1); !r) return lumerk::err(std::move(r.error()));
  if (auto r = in.expect_end(); !r) return lumerk::err(std::move(r.error()));
  return out;
}

template <class R>
ReadResult<R> read_document(std::string_view text) {
  if (auto bad = lumerk::utf8_check(text)) return lumerk::err(ReadError{bad->valid_up_to, "invalid UTF-8"});
  JsonCursor in(text);
  return read_whole_record<R>(in);
}

}  // namespace detail

// Reads a record from bytes received or stored (a payload, a record value).
template <Record R>
ReadResult<R> read_record(std::span<const uint8_t> bytes) {
  return detail::read_document<R>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Reads a record from a text (the page's arguments, a body held as text).
// A text that is not UTF-8 fails as bytes do.
template <Record R>
ReadResult<R> read_record_text(std::string_view text) {
  return detail::read_document<R>(text);
}

// Writes the record as write_record does, except that `stream(field)` is
// offered each member's field after its key and may write the member's
// value itself, returning true (a list too long to hold, written as it is
// read). The writer's error() tells of a text that is not UTF-8.
template <Record R, class Stream>
void write_record_streamed(lumerk::JsonWriter& w, const R& record, Stream&& stream) {
  detail::write_record(w, record, stream);
}

// Writes one value as a member of a record would be written.
template <class F>
void write_member_value(lumerk::JsonWriter& w, const F& value) {
  detail::write_value(w, value);
}

// The record's compact JSON text; fails only for a text that is not UTF-8.
// `reserve`: the bytes the text is expected to take.
template <Record R>
lumerk::Result<std::string, WriteError> write_record(const R& record, std::size_t reserve = 128) {
  lumerk::JsonWriter w(reserve);
  detail::write_record(w, record);
  if (w.error()) return lumerk::err(WriteError{*w.error()});
  return std::move(w).text();
}

}  // namespace messenger::codec
