// A handle on one crypto system. Every operation can be called directly
// through it (on the caller's thread, no yield); the asynchronous forms
// choose where the work runs:
// - yield mode: at once on the calling task, then one scheduler turn;
// - pool mode: always on the CPU pool (signing, verification, and key
//   derivation from a password, which never runs on a runtime thread);
//   a unit of several operations (async_op) runs there as one job, so a
//   caller that needs key agreement, cipher and signature together pays
//   for one hand-off instead of one per operation;
// - size mode: by the length of the data transformed, below 1024 bytes at
//   once, below 8192 bytes at once then one turn, otherwise on the pool.
// The asynchronous forms hand back the operation's own result unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lumerk_core/crypto/crypto_system/crypto_system.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/cpu_pool.h"

namespace lumerk {

inline constexpr std::size_t kGuardInlineLimit = 1024;
inline constexpr std::size_t kGuardYieldLimit = 8192;

using ByteBuffer = std::vector<uint8_t>;
using OptionalByteBuffer = std::optional<std::vector<uint8_t>>;

class CryptoSystemGuard {
 public:
  explicit CryptoSystemGuard(std::shared_ptr<const CryptoSystem> system) : system_(std::move(system)) {}

  // Synchronous use of any operation.
  const CryptoSystem* operator->() const { return system_.get(); }
  const CryptoSystem& operator*() const { return *system_; }

  // Yield mode.
  Awaitable<APIResult<SharedSecret>> cached_dh_async(PublicKey key, SecretKey secret) const;
  Awaitable<Nonce> random_nonce_async() const;
  Awaitable<SharedSecret> random_shared_secret_async() const;
  Awaitable<KeyPair> generate_keypair_async() const;
  Awaitable<HashDigest> generate_hash_async(ByteBuffer data) const;
  Awaitable<APIResult<bool>> validate_keypair_async(PublicKey key, SecretKey secret) const;

  // Pool mode.
  Awaitable<APIResult<SharedSecret>> derive_shared_secret_async(ByteBuffer password, ByteBuffer salt) const;
  Awaitable<APIResult<Signature>> sign_async(PublicKey key, SecretKey secret, ByteBuffer data) const;
  // The buffer with the signature of [start, end) written at `position`.
  Awaitable<APIResult<ByteBuffer>> sign_in_place_async(PublicKey key, SecretKey secret, ByteBuffer buffer,
                                                       std::size_t start, std::size_t end, std::size_t position) const;
  Awaitable<APIResult<bool>> verify_async(PublicKey key, ByteBuffer data, Signature signature) const;
  // `work(system)` as one pool job. The job holds its own reference to the
  // system; `work` must own everything else it touches, since it runs on
  // even when the awaiting task gives up.
  template <class F>
  Awaitable<std::invoke_result_t<F&, const CryptoSystem&>> async_op(F work) const {
    return cpu_pool_run([cs = system_, work = std::move(work)]() mutable { return work(*cs); });
  }

  // Size mode.
  Awaitable<APIResult<ByteBuffer>> decrypt_aead_async(ByteBuffer body, Nonce nonce, SharedSecret secret,
                                                      OptionalByteBuffer associated_data) const;
  Awaitable<APIResult<ByteBuffer>> encrypt_aead_async(ByteBuffer body, Nonce nonce, SharedSecret secret,
                                                      OptionalByteBuffer associated_data) const;
  // The buffer encrypted in place with the tag appended.
  Awaitable<APIResult<ByteBuffer>> encrypt_aead_in_place_async(ByteBuffer buffer, Nonce nonce, SharedSecret secret,
                                                               OptionalByteBuffer associated_data) const;
  // The output buffer holding the transformed input at `offset`; the rest of
  // it is left as it was. An output shorter than offset plus input length is
  // a programming error and fatal.
  Awaitable<APIResult<ByteBuffer>> crypt_no_auth_async(ByteBuffer input, ByteBuffer output, std::size_t offset,
                                                       Nonce nonce, SharedSecret secret) const;
  Awaitable<APIResult<ByteBuffer>> crypt_no_auth_unaligned_async(ByteBuffer body, Nonce nonce,
                                                                 SharedSecret secret) const;
  // `work(system)` placed by `size`, the length of the data it transforms,
  // under the same ownership rule as async_op.
  template <class F>
  Awaitable<std::invoke_result_t<F&, const CryptoSystem&>> async_op_sized(std::size_t size, F work) const {
    return cpu_pool_run_sized(size, kGuardInlineLimit, kGuardYieldLimit,
                              [cs = system_, work = std::move(work)]() mutable { return work(*cs); });
  }

 private:
  std::shared_ptr<const CryptoSystem> system_;
};

}  // namespace lumerk
