// The least-recently-used map of the record and subkey caches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumerk_core/storage_manager/record_store/record_store_inner/record_lru_map.h"

namespace lumerk {
namespace {

using Map = RecordLruMap<std::string, int>;

// Keys from the least to the most recently used.
std::vector<std::string> order(const Map& m) {
  std::vector<std::string> out;
  m.for_each([&](const std::string& k, int) { out.push_back(k); });
  return out;
}

Map filled(uint64_t capacity, const std::vector<std::string>& keys) {
  Map m(capacity);
  int v = 0;
  for (const auto& k : keys) m.insert(k, ++v);
  return m;
}

using Keys = std::vector<std::string>;

TEST(LruMap, RecencyOrderAndPops) {
  Map m = filled(Map::kUnbounded, {"A", "B", "C"});
  ASSERT_NE(m.get_and_touch("A"), nullptr);
  EXPECT_EQ(order(m), (Keys{"B", "C", "A"}));
  EXPECT_EQ(m.pop_least_recent()->first, "B");
  EXPECT_EQ(m.pop_least_recent()->first, "C");
  auto last = m.pop_least_recent();
  EXPECT_EQ(last, (std::pair<std::string, int>("A", 1)));
  EXPECT_EQ(m.pop_least_recent(), std::nullopt);
  EXPECT_EQ(m.capacity(), UINT64_MAX);

  // contains and peek leave the order; a missing key touches nothing.
  Map n = filled(10, {"A", "B"});
  EXPECT_TRUE(n.contains("A"));
  EXPECT_EQ(*n.peek("A"), 1);
  EXPECT_EQ(n.get_and_touch("Z"), nullptr);
  EXPECT_EQ(order(n), (Keys{"A", "B"}));
}

TEST(LruMap, InsertReplacesAndTouches) {
  Map m = filled(2, {"A", "B"});
  // A write-back into a full map discards nothing.
  EXPECT_EQ(m.insert_with_limit("A", 10), 1);
  EXPECT_EQ(m.length(), 2u);
  EXPECT_EQ(order(m), (Keys{"B", "A"}));
  EXPECT_EQ(*m.peek("A"), 10);
  // A new key over the capacity discards the least recently used.
  EXPECT_EQ(m.insert_with_limit("C", 3), std::nullopt);
  EXPECT_EQ(order(m), (Keys{"A", "C"}));
  // insert alone never evicts.
  EXPECT_EQ(m.insert("D", 4), std::nullopt);
  EXPECT_EQ(order(m), (Keys{"A", "C", "D"}));
}

TEST(LruMap, MoveToFrontPopsFirstWhenOverCapacity) {
  Map m = filled(2, {"A", "B", "C"});  // one over
  EXPECT_TRUE(m.move_to_front("C"));
  EXPECT_EQ(order(m), (Keys{"C", "B"}));  // A popped, then C moved
  EXPECT_FALSE(m.move_to_front("A"));
  EXPECT_TRUE(m.move_to_front("B"));
  EXPECT_EQ(order(m), (Keys{"B", "C"}));
  EXPECT_EQ(m.pop_least_recent()->first, "B");
}

TEST(LruMap, RemoveAndClearKeepTheRestInOrder) {
  Map m = filled(Map::kUnbounded, {"A", "B", "C", "D"});
  EXPECT_EQ(m.remove("B"), 2);
  EXPECT_EQ(m.remove("B"), std::nullopt);
  EXPECT_EQ(order(m), (Keys{"A", "C", "D"}));
  EXPECT_EQ(m.remove("A"), 1);  // the front
  EXPECT_EQ(m.remove("D"), 4);  // the back
  EXPECT_EQ(order(m), (Keys{"C"}));
  m.insert("E", 5);
  EXPECT_EQ(order(m), (Keys{"C", "E"}));

  // A moved map keeps its order; the old one is empty.
  Map moved(std::move(m));
  EXPECT_EQ(order(moved), (Keys{"C", "E"}));
  EXPECT_TRUE(m.empty());  // NOLINT(bugprone-use-after-move)
  moved.clear();
  EXPECT_EQ(moved.length(), 0u);
  EXPECT_EQ(moved.pop_least_recent(), std::nullopt);
  moved.insert("F", 6);
  EXPECT_EQ(order(moved), (Keys{"F"}));
}

TEST(LruMap, ManyEntriesSurviveRehashing) {
  RecordLruMap<int, int> m(RecordLruMap<int, int>::kUnbounded);
  for (int i = 0; i < 5000; ++i) m.insert(i, i);
  for (int i = 0; i < 5000; i += 2) ASSERT_NE(m.get_and_touch(i), nullptr);
  std::vector<int> keys;
  m.for_each([&](int k, int) { keys.push_back(k); });
  ASSERT_EQ(keys.size(), 5000u);
  for (int i = 0; i < 2500; ++i) {
    EXPECT_EQ(keys[i], 2 * i + 1);
    EXPECT_EQ(keys[2500 + i], 2 * i);
  }
}

}  // namespace
}  // namespace lumerk
