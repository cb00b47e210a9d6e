#include "lumerk_tools/tools.h"

#include <sched.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "lumerk_tools/log.h"

namespace lumerk {

uint32_t processors_of_this_process() {
  // The processors this process may run on: its affinity set, as a
  // machine with that many processors would report them (what `nproc`
  // prints), not every processor of the host.
  for (int size = CPU_SETSIZE; size <= (1 << 20); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    const int got = ::sched_getaffinity(0, bytes, set);
    const int count = got == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (got == 0) {
      if (count > 0) return static_cast<uint32_t>(count);
      break;
    }
    if (errno != EINVAL) break;  // EINVAL: more processors than the set holds
  }
  errno = 0;
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 0 : static_cast<uint32_t>(n);
}

uint32_t available_concurrency() {
  errno = 0;
  const uint32_t n = processors_of_this_process();
  if (n == 0) {
    log::warn("lumerk_tools::tools", std::string("unable to get concurrency defaulting to single core: ") +
                                         (errno != 0 ? std::strerror(errno) : "no processor count"));
    return 1;
  }
  return n;
}

namespace {
struct InternTable {
  std::mutex mutex;
  std::set<std::string, std::less<>> texts;  // node storage is stable and never freed
};
InternTable& intern_table() {
  static auto* table = new InternTable();
  return *table;
}
}  // namespace

std::string_view intern_text(std::string_view text) {
  auto& t = intern_table();
  std::lock_guard lock(t.mutex);
  auto it = t.texts.find(text);
  if (it == t.texts.end()) it = t.texts.emplace(text).first;
  return *it;
}

std::string_view intern_text_pair(std::string_view first, std::string_view second) {
  std::string joined;
  joined.reserve(first.size() + second.size() + 1);
  joined.append(first).append("|").append(second);
  return intern_text(joined);
}

std::string format_text_list(const std::vector<std::string>& texts, std::size_t per_line, std::size_t indent,
                             bool brackets, bool line_feeds) {
  const bool wrap = per_line != 0 && texts.size() > per_line;
  std::string out;
  if (brackets) out += "[";
  if (wrap && line_feeds) out += "\n";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (wrap && i % per_line == 0) out.append(indent, ' ');
    out += texts[i];
    if (i + 1 < texts.size()) {
      out += ",";
      if (wrap && (i + 1) % per_line == 0) out += "\n";
    }
  }
  if (wrap && line_feeds) out += "\n";
  if (brackets) out += "]";
  return out;
}

namespace {
// ChaCha20 keystream keyed from the system's random source, rekeyed after
// every megabyte and after fork (the pid changes).
class ThreadRng {
 public:
  void fill(uint8_t* out, std::size_t n) {
    while (n > 0) {
      if (pos_ == sizeof(block_)) refill();
      std::size_t take = std::min(n, sizeof(block_) - pos_);
      std::memcpy(out, block_ + pos_, take);
      sodium_memzero(block_ + pos_, take);
      pos_ += take;
      out += take;
      n -= take;
    }
  }

 private:
  void refill() {
    if (served_ >= (1u << 20) || pid_ != ::getpid()) rekey();
    crypto_stream_chacha20(block_, sizeof(block_), nonce_, key_);
    sodium_increment(nonce_, sizeof(nonce_));
    served_ += sizeof(block_);
    pos_ = 0;
  }
  void rekey() {
    if (sodium_init() < 0) std::abort();
    randombytes_buf(key_, sizeof(key_));
    std::memset(nonce_, 0, sizeof(nonce_));
    served_ = 0;
    pid_ = ::getpid();
  }

  uint8_t key_[crypto_stream_chacha20_KEYBYTES]{};
  uint8_t nonce_[crypto_stream_chacha20_NONCEBYTES]{};
  // Large enough that a refill (a pid check and a keystream call) is rare
  // next to small draws such as nonces.
  uint8_t block_[1024]{};
  std::size_t pos_ = sizeof(block_);
  std::size_t served_ = 1u << 20;
  pid_t pid_ = 0;
};

thread_local ThreadRng t_rng;
}  // namespace

void random_bytes(std::span<uint8_t> out) { t_rng.fill(out.data(), out.size()); }

uint32_t random_u32() {
  uint32_t v;
  t_rng.fill(reinterpret_cast<uint8_t*>(&v), sizeof(v));
  return v;
}

uint64_t random_u64() {
  uint64_t v;
  t_rng.fill(reinterpret_cast<uint8_t*>(&v), sizeof(v));
  return v;
}

}  // namespace lumerk
