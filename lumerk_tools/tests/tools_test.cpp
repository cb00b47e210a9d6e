#include <gtest/gtest.h>
#include <sched.h>

#include <vector>

#include "lumerk_tools/ascii_runs.h"
#include "lumerk_tools/bytes_writer.h"
#include "lumerk_tools/text_checks.h"
#include "lumerk_tools/tools.h"

namespace lumerk::tools_test {
namespace {

// The block-at-a-time runs end at the first byte that ends them, wherever
// it stands in a block or a word, also past the first blocks, and whatever
// follows it: the last block or word of an input overlaps the bytes before.
TEST(AsciiRuns, RunsEndAtEveryOffset) {
  for (std::size_t k = 0; k <= 56; ++k) {
    for (uint8_t stop : {uint8_t{'"'}, uint8_t{'\\'}, uint8_t{0}, uint8_t{0x1f}, uint8_t{0x80}, uint8_t{0xff}}) {
      for (std::size_t after : {0, 1, 6, 9, 15, 17}) {
        std::string s(k, 'x');
        s += static_cast<char>(stop);
        s += std::string(after, 'y');
        // A second stop later on never moves the end of the run.
        if (after > 2) s[s.size() - 2] = '"';
        const bool high = stop >= 0x80;
        const std::size_t json_any = high ? (after > 2 ? s.size() - 2 : s.size()) : k;
        EXPECT_EQ(json_plain_run(s.data(), s.size(), true), k) << k << " " << after;
        EXPECT_EQ(json_plain_run(s.data(), s.size(), false), json_any) << k << " " << after;
        EXPECT_EQ(ascii_run(s.data(), s.size()), high ? k : s.size()) << k << " " << after;
      }
    }
    const std::string plain(k, ' ');
    EXPECT_EQ(json_plain_run(plain.data(), plain.size(), true), k);
    EXPECT_EQ(ascii_run(plain.data(), plain.size()), k);
  }
  // UTF-8 faults are placed the same after a long plain run.
  for (std::size_t k = 0; k <= 20; ++k) {
    const std::string text = std::string(k, 'a') + "\xc3\xa9" + std::string(k, 'b') + "\xe2\x28\xa1";
    auto bad = utf8_check(text);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->valid_up_to, 2 * k + 2);
    EXPECT_FALSE(utf8_check(std::string(k, 'a') + "\xc3\xa9" + std::string(k, 'b')));
  }
}

TEST(InternText, SameContentSameStorage) {
  auto a = intern_text("abc");
  auto b = intern_text(std::string("ab") + "c");
  EXPECT_EQ(a.data(), b.data());
  EXPECT_NE(intern_text("abcd").data(), a.data());
  EXPECT_EQ(intern_text_pair("x", "y").data(), intern_text("x|y").data());
}

TEST(RetainFirstOccurrences, KeepsOrder) {
  std::vector<int> v{3, 1, 3, 2, 1};
  retain_first_occurrences(v);
  EXPECT_EQ(v, (std::vector<int>{3, 1, 2}));
  std::vector<std::string> empty;
  retain_first_occurrences(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(FormatTextList, ShortAndWrapped) {
  EXPECT_EQ(format_text_list({"a", "b", "c"}, 32, 4, true, true), "[a,b,c]");
  std::vector<std::string> forty;
  for (int i = 1; i <= 40; ++i) forty.push_back(std::to_string(i));
  std::string expected = "[\n    ";
  for (int i = 1; i <= 32; ++i) expected += std::to_string(i) + ",";
  expected += "\n    ";
  for (int i = 33; i <= 40; ++i) expected += std::to_string(i) + (i < 40 ? "," : "");
  expected += "\n]";
  EXPECT_EQ(format_text_list(forty, 32, 4, true, true), expected);
  EXPECT_EQ(format_text_list({"a", "b", "c"}, 2, 1, false, false), " a,b,\n c");
}

TEST(Random, FillsAndDiffers) {
  std::vector<uint8_t> a(1000), b(1000);
  random_bytes(a);
  random_bytes(b);
  EXPECT_NE(a, b);
  EXPECT_NE(random_u64(), random_u64());
}

TEST(BytesWriter, WritesAndOverwrites) {
  BytesWriter w;
  const uint8_t abc[] = {1, 2, 3}, defg[] = {4, 5, 6, 7};
  EXPECT_EQ(w.write({}), 0u);
  EXPECT_EQ(w.position(), 0u);
  EXPECT_EQ(w.write(abc), 3u);
  EXPECT_EQ(w.write(defg), 4u);
  EXPECT_EQ(w.buffer(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(w.position(), 7u);

  // A writer over an existing buffer overwrites, then appends.
  BytesWriter o(std::vector<uint8_t>{9, 9});
  o.write(abc);
  EXPECT_EQ(o.buffer(), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(Buffers, AlignedAndPlain) {
  auto empty = aligned_byte_buffer(0);
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.data(), nullptr);
  auto b = aligned_byte_buffer(13);
  EXPECT_EQ(b.size(), 13u);
  EXPECT_EQ(b.capacity(), 16u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % 8, 0u);
  EXPECT_EQ(uninit_byte_vec(5).size(), 5u);
  auto mem = total_physical_memory();
  ASSERT_TRUE(mem.has_value());
  EXPECT_GT(*mem, 64ull << 20);
  EXPECT_GE(available_concurrency(), 1u);
}

// The processors of the calling thread's affinity set, in order.
std::vector<int> affinity_of_this_thread() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

bool restrict_this_thread_to(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

// A process restricted to some processors (taskset, a container's cpuset)
// sizes its pools as a machine of that many would: the count is its
// affinity set, not every processor of the host.
TEST(AvailableConcurrency, CountsTheProcessorsThisProcessMayRunOn) {
  const std::vector<int> all = affinity_of_this_thread();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(available_concurrency(), all.size());
  for (std::size_t n : {std::size_t{1}, std::size_t{2}}) {
    if (n > all.size()) continue;
    ASSERT_TRUE(restrict_this_thread_to({all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n)}));
    EXPECT_EQ(available_concurrency(), n);
    EXPECT_EQ(processors_of_this_process(), n);
  }
  ASSERT_TRUE(restrict_this_thread_to(all));
  EXPECT_EQ(available_concurrency(), all.size());
}

}  // namespace
}  // namespace lumerk::tools_test
