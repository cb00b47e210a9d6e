// Stand-in for libFuzzer where the compiler has none: feeds the entry point
// named by the first argument a fixed series of pseudo-random inputs
// (20000, or N given as -inputs=N before the paths), then
// every file named on the rest of the command line or found in the
// directories named there (the test suite names the target's seed corpus,
// fuzz/corpus/NAME/ beside it). A name with no input behind it, such as a
// missing or empty corpus, fails the run: seeds that are not there are not
// being run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

using FuzzEntry = int (*)(const uint8_t*, size_t);
// The entry point of that name in this program, or null.
FuzzEntry lumerk_fuzz_entry(const char* name);

namespace {
FuzzEntry run_one = nullptr;

void run_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  run_one(bytes.data(), bytes.size());
}

// Runs every file under `p` (or `p` itself); returns how many ran.
std::size_t run_path(const std::filesystem::path& p) {
  std::size_t count = 0;
  if (std::filesystem::is_directory(p)) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(p)) {
      if (!e.is_regular_file()) continue;
      run_file(e.path());
      ++count;
    }
  } else if (std::filesystem::exists(p)) {
    run_file(p);
    ++count;
  }
  return count;
}
}  // namespace

int main(int argc, char** argv) {
  run_one = argc > 1 ? lumerk_fuzz_entry(argv[1]) : nullptr;
  if (run_one == nullptr) {
    std::fprintf(stderr, "fuzz driver: no fuzz target named %s\n", argc > 1 ? argv[1] : "(none)");
    return 2;
  }
  int first_path = 2;
  long inputs = 20000;
  if (argc > 2 && std::strncmp(argv[2], "-inputs=", 8) == 0) {
    char* end = nullptr;
    inputs = std::strtol(argv[2] + 8, &end, 10);
    if (end == argv[2] + 8 || *end != '\0' || inputs < 2) {
      std::fprintf(stderr, "fuzz driver: bad input count %s\n", argv[2]);
      return 2;
    }
    first_path = 3;
  }
  std::mt19937_64 rng(0x5eed);
  std::vector<uint8_t> buf;
  run_one(nullptr, 0);
  // Half short inputs, half long ones.
  for (long i = 0; i < inputs; ++i) {
    buf.resize(rng() % (i < inputs / 2 ? 64 : 2048));
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    run_one(buf.data(), buf.size());
  }
  for (int i = first_path; i < argc; ++i) {
    const std::size_t count = run_path(argv[i]);
    if (count == 0) {
      std::fprintf(stderr, "fuzz driver: no inputs at %s\n", argv[i]);
      return 1;
    }
    std::printf("fuzz driver: %zu inputs from %s\n", count, argv[i]);
  }
  std::puts("fuzz driver: all inputs ran");
  return 0;
}
