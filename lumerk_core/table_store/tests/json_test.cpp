// Typed JSON records over tables and transactions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumerk_core/table_store/tests/table_fixture.h"

namespace lumerk::json_test {
namespace {

using namespace tstest;
using ::testing::StartsWith;
using JsonTest = TableFixture;

struct Entry {
  std::string name;
  std::vector<uint32_t> values;
  friend bool operator==(const Entry&, const Entry&) = default;
};
constexpr std::array<std::string_view, 2> kEntryFields = {"name", "values"};
void json_write(JsonWriter& w, const Entry& e) {
  w.begin_object();
  json_write_field(w, "name", e.name);
  json_write_field(w, "values", e.values);
  w.end_object();
}
JsonStatus json_read(const JsonValue& j, Entry& e) {
  auto r = JsonRecordReader::open(j, "Entry", kEntryFields);
  if (!r) return err(std::move(r.error()));
  LUMERK_JSON_TRY(r->required(0, e.name));
  return r->required(1, e.values);
}

struct Other {
  bool flag = false;
};
constexpr std::array<std::string_view, 1> kOtherFields = {"flag"};
void json_write(JsonWriter& w, const Other& o) {
  w.begin_object();
  json_write_field(w, "flag", o.flag);
  w.end_object();
}
JsonStatus json_read(const JsonValue& j, Other& o) {
  auto r = JsonRecordReader::open(j, "Other", kOtherFields);
  if (!r) return err(std::move(r.error()));
  return r->required(0, o.flag);
}

TEST_F(JsonTest, RoundTripsThroughTableAndTransaction) {
  TableDB t = make(true);
  const Entry e{"routing", {1, 2, 3}};
  EXPECT_EQ(rt_.block_on(t.load_json<Entry>(0, b("absent"))).value(), std::nullopt);
  ASSERT_TRUE(rt_.block_on(t.store_json(0, b("direct"), e)));
  auto tx = t.begin_transaction();
  ASSERT_TRUE(rt_.block_on(tx.store_json(1, b("in tx"), e)));
  EXPECT_EQ(rt_.block_on(t.load_json<Entry>(1, b("in tx"))).value(), std::nullopt);
  ASSERT_TRUE(rt_.block_on(std::move(tx).commit()));
  EXPECT_EQ(rt_.block_on(t.load_json<Entry>(0, b("direct"))).value(), e);
  EXPECT_EQ(rt_.block_on(t.load_json<Entry>(1, b("in tx"))).value(), e);
  // The value is the writer's compact text, nothing added.
  EXPECT_EQ(str(rt_.block_on(t.load(0, b("direct"))).value().value()), R"({"name":"routing","values":[1,2,3]})");
  EXPECT_EQ(rt_.block_on(t.load_json<Entry>(2, b("k"))).error().to_string(),
            "Generic: Column exceeds opened column count 2 >= 2");
}

TEST_F(JsonTest, UnreadableValuesAreInternalAndStay) {
  TableDB t = make(true);
  struct Case {
    const char* what;
    std::string stored;
    bool readable;
    std::string error = {};
  };
  const std::vector<Case> cases = {
      {"empty", "", false, "Internal: EOF while parsing a value at line 1 column 0"},
      {"trailing blanks", "{\"flag\":true}\n \t\r", true},
      {"a second value", "{\"flag\":true}{}", false, "Internal: trailing characters at line 1 column 14"},
      {"another type", "[1,2]", false,
       "Internal: invalid length 2, expected struct Other with 1 element at line 1 column 5"},
      {"a wrong field", "{\"flag\":1}", false,
       "Internal: invalid type: integer `1`, expected a boolean at line 1 column 9"},
      {"nested too deep", std::string(200, '[') + std::string(200, ']'), false,
       "Internal: recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(rt_.block_on(t.store(0, b("k"), b(c.stored))));
    auto read = rt_.block_on(t.load_json<Other>(0, b("k")));
    if (c.readable) {
      ASSERT_TRUE(read && *read);
      EXPECT_TRUE((*read)->flag);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().variant(), LumerkAPIError::Variant::Internal);
    EXPECT_EQ(read.error().to_string(), c.error);
    EXPECT_EQ(str(rt_.block_on(t.load(0, b("k"))).value().value()), c.stored);
  }
  // A typed write replaces what was there.
  ASSERT_TRUE(rt_.block_on(t.store_json(0, b("k"), Other{true})));
  EXPECT_TRUE(rt_.block_on(t.load_json<Other>(0, b("k"))).value().value().flag);
}

TEST_F(JsonTest, UnserialisableRecordStoresNothing) {
  TableDB t = make(true);
  const Entry bad{std::string("\xff\xfe"), {}};  // not UTF-8: the writer refuses it
  auto direct = rt_.block_on(t.store_json(0, b("k"), bad));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().variant(), LumerkAPIError::Variant::Internal);
  EXPECT_EQ(rt_.block_on(t.load(0, b("k"))).value(), std::nullopt);

  auto tx = t.begin_transaction();
  ASSERT_TRUE(rt_.block_on(tx.store_json(0, b("ok"), Other{true})));
  EXPECT_EQ(rt_.block_on(tx.store_json(0, b("k"), bad)).error().variant(), LumerkAPIError::Variant::Internal);
  EXPECT_THAT(tx.debug_text(), ::testing::EndsWith("TableDBTransactionInner(len=1) }"));
  ASSERT_TRUE(rt_.block_on(std::move(tx).commit()));
}

}  // namespace
}  // namespace lumerk::json_test
