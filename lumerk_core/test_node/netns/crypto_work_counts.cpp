// lumerk_crypto_work_counts: preloaded into a test node (LD_PRELOAD), it
// stands in front of the libsodium calls crypto_work_counts.h names,
// counts each and calls libsodium's own. The counts live in a file of
// LUMERK_CRYPTO_COUNTS_DIR named by the process id, mapped shared, so a
// test reads them while the process runs; without the variable they are
// kept in the process alone.
#include <dlfcn.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "lumerk_core/test_node/netns/crypto_work_counts.h"

namespace {

using lumerk::crypto_work::Counts;

Counts* counts() {
  static Counts* const mapped = [] {
    if (const char* dir = std::getenv("LUMERK_CRYPTO_COUNTS_DIR")) {
      char path[4096];
      std::snprintf(path, sizeof path, "%s/%d", dir, static_cast<int>(getpid()));
      const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0 && ftruncate(fd, sizeof(Counts)) == 0) {
        void* at = mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (at != MAP_FAILED) return new (at) Counts{};
      } else if (fd >= 0) {
        close(fd);
      }
    }
    return new Counts{};
  }();
  return mapped;
}

// Made at load, so that the file is there once the program runs (and
// made again, empty, when the loader that exec'd it made one first).
[[gnu::constructor]] void make_counts() { (void)counts(); }

// Calls inside a counted call (libsodium's own, through its exported
// names) are not counted again.
thread_local int depth = 0;

struct Counting {
  explicit Counting(std::atomic<uint64_t>* count, std::atomic<uint64_t>* bytes = nullptr, uint64_t size = 0) {
    if (depth++ != 0) return;
    count->fetch_add(1, std::memory_order_relaxed);
    if (bytes) bytes->fetch_add(size, std::memory_order_relaxed);
  }
  ~Counting() { --depth; }
  Counting(const Counting&) = delete;
  Counting& operator=(const Counting&) = delete;
};

template <class F>
F next(const char* name) {
  void* f = dlsym(RTLD_NEXT, name);
  if (!f) {
    std::fprintf(stderr, "lumerk_crypto_work_counts: no %s after this library\n", name);
    std::abort();
  }
  return reinterpret_cast<F>(f);
}

#define LUMERK_NEXT(name) static const auto real = next<decltype(&::name)>(#name)

}  // namespace

extern "C" {

int crypto_scalarmult_ed25519_base_noclamp(unsigned char* q, const unsigned char* n) {
  LUMERK_NEXT(crypto_scalarmult_ed25519_base_noclamp);
  const Counting c(&counts()->ed25519_base_multiplications);
  return real(q, n);
}

int crypto_scalarmult_ed25519_noclamp(unsigned char* q, const unsigned char* n, const unsigned char* p) {
  LUMERK_NEXT(crypto_scalarmult_ed25519_noclamp);
  const Counting c(&counts()->ed25519_variable_multiplications);
  return real(q, n, p);
}

int crypto_sign_ed25519_seed_keypair(unsigned char* pk, unsigned char* sk, const unsigned char* seed) {
  LUMERK_NEXT(crypto_sign_ed25519_seed_keypair);
  const Counting c(&counts()->ed25519_key_derivations);
  return real(pk, sk, seed);
}

int crypto_hash_sha512(unsigned char* out, const unsigned char* in, unsigned long long inlen) {
  LUMERK_NEXT(crypto_hash_sha512);
  const Counting c(&counts()->sha512_calls, &counts()->sha512_bytes, inlen);
  return real(out, in, inlen);
}

int crypto_scalarmult(unsigned char* q, const unsigned char* n, const unsigned char* p) {
  LUMERK_NEXT(crypto_scalarmult);
  const Counting c(&counts()->x25519);
  return real(q, n, p);
}

int crypto_aead_xchacha20poly1305_ietf_encrypt_detached(unsigned char* c, unsigned char* mac,
                                                        unsigned long long* maclen_p, const unsigned char* m,
                                                        unsigned long long mlen, const unsigned char* ad,
                                                        unsigned long long adlen, const unsigned char* nsec,
                                                        const unsigned char* npub, const unsigned char* k) {
  LUMERK_NEXT(crypto_aead_xchacha20poly1305_ietf_encrypt_detached);
  const Counting counting(&counts()->aead_seals, &counts()->aead_seal_bytes, mlen);
  return real(c, mac, maclen_p, m, mlen, ad, adlen, nsec, npub, k);
}

int crypto_aead_xchacha20poly1305_ietf_encrypt(unsigned char* c, unsigned long long* clen_p, const unsigned char* m,
                                               unsigned long long mlen, const unsigned char* ad,
                                               unsigned long long adlen, const unsigned char* nsec,
                                               const unsigned char* npub, const unsigned char* k) {
  LUMERK_NEXT(crypto_aead_xchacha20poly1305_ietf_encrypt);
  const Counting counting(&counts()->aead_seals, &counts()->aead_seal_bytes, mlen);
  return real(c, clen_p, m, mlen, ad, adlen, nsec, npub, k);
}

// An open: the tag's key, then (the tag held) the decryption's bytes.
int crypto_core_hchacha20(unsigned char* out, const unsigned char* in, const unsigned char* k, const unsigned char* c) {
  LUMERK_NEXT(crypto_core_hchacha20);
  const Counting counting(&counts()->aead_opens);
  return real(out, in, k, c);
}

int crypto_stream_chacha20_ietf_xor_ic(unsigned char* c, const unsigned char* m, unsigned long long mlen,
                                       const unsigned char* n, uint32_t ic, const unsigned char* k) {
  LUMERK_NEXT(crypto_stream_chacha20_ietf_xor_ic);
  if (depth == 0) counts()->aead_open_bytes.fetch_add(mlen, std::memory_order_relaxed);
  ++depth;
  const int r = real(c, m, mlen, n, ic, k);
  --depth;
  return r;
}

int crypto_aead_chacha20poly1305_ietf_encrypt(unsigned char* c, unsigned long long* clen_p, const unsigned char* m,
                                              unsigned long long mlen, const unsigned char* ad,
                                              unsigned long long adlen, const unsigned char* nsec,
                                              const unsigned char* npub, const unsigned char* k) {
  LUMERK_NEXT(crypto_aead_chacha20poly1305_ietf_encrypt);
  const Counting counting(&counts()->hpke_seals);
  return real(c, clen_p, m, mlen, ad, adlen, nsec, npub, k);
}

int crypto_aead_chacha20poly1305_ietf_decrypt(unsigned char* m, unsigned long long* mlen_p, unsigned char* nsec,
                                              const unsigned char* c, unsigned long long clen, const unsigned char* ad,
                                              unsigned long long adlen, const unsigned char* npub,
                                              const unsigned char* k) {
  LUMERK_NEXT(crypto_aead_chacha20poly1305_ietf_decrypt);
  const Counting counting(&counts()->hpke_opens);
  return real(m, mlen_p, nsec, c, clen, ad, adlen, npub, k);
}

int crypto_stream_xchacha20_xor(unsigned char* c, const unsigned char* m, unsigned long long mlen,
                                const unsigned char* n, const unsigned char* k) {
  LUMERK_NEXT(crypto_stream_xchacha20_xor);
  const Counting counting(&counts()->stream_calls, &counts()->stream_bytes, mlen);
  return real(c, m, mlen, n, k);
}

}  // extern "C"
