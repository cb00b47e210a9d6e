// A record with a member of every kind the codec reads, for the codec's own
// tests and its fuzz target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/secure_service/formats/codec/record_codec.h"

namespace messenger::codec::testing {

// Items nest through their `kids`, so a document can reach any depth.
struct TestItem {
  std::string label;
  std::optional<std::vector<TestItem>> kids;
  bool operator==(const TestItem&) const = default;
};

struct TestChild {
  std::string name;
  uint32_t size = 0;
  bool operator==(const TestChild&) const = default;
};

struct TestRecord {
  uint8_t v = 0;
  uint32_t count = 0;
  int64_t stamp = 0;
  std::string name;
  bool flag = false;
  std::string note = "none";
  std::optional<TestChild> child;
  std::vector<TestItem> items;
  bool operator==(const TestRecord&) const = default;
};

}  // namespace messenger::codec::testing

namespace messenger::codec {

template <>
struct RecordTable<testing::TestItem> {
  static constexpr auto table = codec::table<testing::TestItem>(1, required("label", &testing::TestItem::label),
                                                                optional("kids", &testing::TestItem::kids));
};

template <>
struct RecordTable<testing::TestChild> {
  static constexpr auto table = codec::table<testing::TestChild>(2, required("name", &testing::TestChild::name),
                                                                 required("size", &testing::TestChild::size));
};

template <>
struct RecordTable<testing::TestRecord> {
  using R = testing::TestRecord;
  static constexpr auto table = codec::table<R>(4, required("v", &R::v), required("count", &R::count),
                                                required("stamp", &R::stamp), required("name", &R::name),
                                                optional("flag", &R::flag), optional("note", &R::note),
                                                optional("child", &R::child), optional("items", &R::items));
};

}  // namespace messenger::codec
