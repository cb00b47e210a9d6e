// The cryptography a test node's process performs, counted as it runs: the
// library lumerk_crypto_work_counts, preloaded into the process, counts
// the libsodium calls that make up each primitive into a file of its own
// (LUMERK_CRYPTO_COUNTS_DIR/<pid>), which a test maps and reads as the
// process goes on, without asking the process anything.
//
// The calls stand for the primitives as this system's crypto kind makes
// them: a signature is one base multiplication, a strict check one base
// and one variable-base multiplication, a signature's prehash is the
// SHA-512 of the signed bytes, a key agreement one X25519, an AEAD seal
// one XChaCha20-Poly1305 encryption, an AEAD open one HChaCha20 (the tag's
// key) and, when the tag holds, one ChaCha20 pass over the bytes. A call
// libsodium makes inside another counted call is not counted again.
#pragma once

#include <atomic>
#include <cstdint>

namespace lumerk::crypto_work {

struct Counts {
  std::atomic<uint64_t> ed25519_base_multiplications;      // signatures and strict checks
  std::atomic<uint64_t> ed25519_variable_multiplications;  // strict checks
  std::atomic<uint64_t> ed25519_key_derivations;           // a public key from its seed
  std::atomic<uint64_t> sha512_calls;
  std::atomic<uint64_t> sha512_bytes;
  std::atomic<uint64_t> x25519;  // key agreements (HPKE's among them)
  std::atomic<uint64_t> aead_seals;
  std::atomic<uint64_t> aead_seal_bytes;
  std::atomic<uint64_t> aead_opens;
  std::atomic<uint64_t> aead_open_bytes;
  std::atomic<uint64_t> hpke_seals;
  std::atomic<uint64_t> hpke_opens;
  std::atomic<uint64_t> stream_calls;  // XChaCha20 without authentication
  std::atomic<uint64_t> stream_bytes;
};

// The same figures as plain numbers: one reading, or the difference of two.
struct Reading {
  uint64_t base = 0, variable = 0, key_derivations = 0, sha512_calls = 0, sha512_bytes = 0, x25519 = 0, aead_seals = 0,
           aead_seal_bytes = 0, aead_opens = 0, aead_open_bytes = 0, hpke_seals = 0, hpke_opens = 0, stream_calls = 0,
           stream_bytes = 0;

  static Reading of(const Counts& c) {
    const auto r = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
    return Reading{r(c.ed25519_base_multiplications),
                   r(c.ed25519_variable_multiplications),
                   r(c.ed25519_key_derivations),
                   r(c.sha512_calls),
                   r(c.sha512_bytes),
                   r(c.x25519),
                   r(c.aead_seals),
                   r(c.aead_seal_bytes),
                   r(c.aead_opens),
                   r(c.aead_open_bytes),
                   r(c.hpke_seals),
                   r(c.hpke_opens),
                   r(c.stream_calls),
                   r(c.stream_bytes)};
  }
  Reading& operator+=(const Reading& o) {
    base += o.base, variable += o.variable, key_derivations += o.key_derivations;
    sha512_calls += o.sha512_calls, sha512_bytes += o.sha512_bytes, x25519 += o.x25519;
    aead_seals += o.aead_seals, aead_seal_bytes += o.aead_seal_bytes;
    aead_opens += o.aead_opens, aead_open_bytes += o.aead_open_bytes;
    hpke_seals += o.hpke_seals, hpke_opens += o.hpke_opens;
    stream_calls += o.stream_calls, stream_bytes += o.stream_bytes;
    return *this;
  }
  Reading operator-(const Reading& o) const {
    const auto d = [](uint64_t a, uint64_t b) { return a > b ? a - b : 0; };
    return Reading{d(base, o.base),
                   d(variable, o.variable),
                   d(key_derivations, o.key_derivations),
                   d(sha512_calls, o.sha512_calls),
                   d(sha512_bytes, o.sha512_bytes),
                   d(x25519, o.x25519),
                   d(aead_seals, o.aead_seals),
                   d(aead_seal_bytes, o.aead_seal_bytes),
                   d(aead_opens, o.aead_opens),
                   d(aead_open_bytes, o.aead_open_bytes),
                   d(hpke_seals, o.hpke_seals),
                   d(hpke_opens, o.hpke_opens),
                   d(stream_calls, o.stream_calls),
                   d(stream_bytes, o.stream_bytes)};
  }
  uint64_t strict_checks() const { return variable; }
  uint64_t signatures() const { return base > variable ? base - variable : 0; }
  // Key agreements of their own, HPKE's left to its seals and opens.
  uint64_t key_agreements() const { return x25519 > hpke_seals + hpke_opens ? x25519 - hpke_seals - hpke_opens : 0; }
};

}  // namespace lumerk::crypto_work
