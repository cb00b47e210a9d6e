#include "lumerk_core/crypto/guard.h"

#include <span>
#include <utility>

#include "lumerk_tools/cpu_pool.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/sleep.h"

namespace lumerk {

namespace {

using System = std::shared_ptr<const CryptoSystem>;

OptionalBytes view_of(const OptionalByteBuffer& bytes) {
  if (!bytes) return std::nullopt;
  return std::span<const uint8_t>(*bytes);
}

// Every unit of work below owns its reference to the crypto system, its key
// copies and its buffers, so it can run on a pool thread while the caller
// is suspended, and outlives a caller that gives up.

template <class F>
Awaitable<std::invoke_result_t<F>> in_yield_mode(F work) {
  auto result = work();
  auto yielding = yield_now();
  co_await std::move(yielding);
  co_return result;
}

// Neither is a coroutine of its own: each hands back the pool's awaitable,
// which starts when awaited.
template <class F>
Awaitable<std::invoke_result_t<F>> in_pool_mode(F work) {
  return cpu_pool_run(std::move(work));
}

template <class F>
Awaitable<std::invoke_result_t<F>> in_size_mode(std::size_t size, F work) {
  return cpu_pool_run_sized(size, kGuardInlineLimit, kGuardYieldLimit, std::move(work));
}

}  // namespace

Awaitable<APIResult<SharedSecret>> CryptoSystemGuard::cached_dh_async(PublicKey key, SecretKey secret) const {
  return in_yield_mode(
      [cs = system_, key = std::move(key), secret = std::move(secret)] { return cs->cached_dh(key, secret); });
}

Awaitable<Nonce> CryptoSystemGuard::random_nonce_async() const {
  return in_yield_mode([cs = system_] { return cs->random_nonce(); });
}

Awaitable<SharedSecret> CryptoSystemGuard::random_shared_secret_async() const {
  return in_yield_mode([cs = system_] { return cs->random_shared_secret(); });
}

Awaitable<KeyPair> CryptoSystemGuard::generate_keypair_async() const {
  return in_yield_mode([cs = system_] { return cs->generate_keypair(); });
}

Awaitable<HashDigest> CryptoSystemGuard::generate_hash_async(ByteBuffer data) const {
  return in_yield_mode([cs = system_, data = std::move(data)] { return cs->generate_hash(data); });
}

Awaitable<APIResult<bool>> CryptoSystemGuard::validate_keypair_async(PublicKey key, SecretKey secret) const {
  return in_yield_mode(
      [cs = system_, key = std::move(key), secret = std::move(secret)] { return cs->validate_keypair(key, secret); });
}

Awaitable<APIResult<SharedSecret>> CryptoSystemGuard::derive_shared_secret_async(ByteBuffer password,
                                                                                 ByteBuffer salt) const {
  // The password copy is wiped once the derivation is done.
  return in_pool_mode([cs = system_, password = std::move(password), salt = std::move(salt)]() mutable {
    auto result = cs->derive_shared_secret(password, salt);
    secure_wipe(password);
    return result;
  });
}

Awaitable<APIResult<Signature>> CryptoSystemGuard::sign_async(PublicKey key, SecretKey secret, ByteBuffer data) const {
  return in_pool_mode([cs = system_, key = std::move(key), secret = std::move(secret), data = std::move(data)] {
    return cs->sign(key, secret, data);
  });
}

Awaitable<APIResult<ByteBuffer>> CryptoSystemGuard::sign_in_place_async(PublicKey key, SecretKey secret,
                                                                        ByteBuffer buffer, std::size_t start,
                                                                        std::size_t end, std::size_t position) const {
  return in_pool_mode([cs = system_, key = std::move(key), secret = std::move(secret), buffer = std::move(buffer),
                       start, end, position]() mutable -> APIResult<ByteBuffer> {
    auto r = cs->sign_in_place(key, secret, buffer, start, end, position);
    if (!r) return err(std::move(r.error()));
    return std::move(buffer);
  });
}

Awaitable<APIResult<bool>> CryptoSystemGuard::verify_async(PublicKey key, ByteBuffer data, Signature signature) const {
  return in_pool_mode([cs = system_, key = std::move(key), data = std::move(data), signature = std::move(signature)] {
    return cs->verify(key, data, signature);
  });
}

Awaitable<APIResult<ByteBuffer>> CryptoSystemGuard::decrypt_aead_async(ByteBuffer body, Nonce nonce,
                                                                       SharedSecret secret,
                                                                       OptionalByteBuffer associated_data) const {
  const std::size_t size = body.size();
  return in_size_mode(size,
                      [cs = system_, body = std::move(body), nonce = std::move(nonce), secret = std::move(secret),
                       ad = std::move(associated_data)] { return cs->decrypt_aead(body, nonce, secret, view_of(ad)); });
}

Awaitable<APIResult<ByteBuffer>> CryptoSystemGuard::encrypt_aead_async(ByteBuffer body, Nonce nonce,
                                                                       SharedSecret secret,
                                                                       OptionalByteBuffer associated_data) const {
  const std::size_t size = body.size();
  return in_size_mode(size,
                      [cs = system_, body = std::move(body), nonce = std::move(nonce), secret = std::move(secret),
                       ad = std::move(associated_data)] { return cs->encrypt_aead(body, nonce, secret, view_of(ad)); });
}

Awaitable<APIResult<ByteBuffer>> CryptoSystemGuard::encrypt_aead_in_place_async(
    ByteBuffer buffer, Nonce nonce, SharedSecret secret, OptionalByteBuffer associated_data) const {
  const std::size_t size = buffer.size();
  return in_size_mode(size,
                      [cs = system_, buffer = std::move(buffer), nonce = std::move(nonce), secret = std::move(secret),
                       ad = std::move(associated_data)]() mutable -> APIResult<ByteBuffer> {
                        auto r = cs->encrypt_in_place_aead(buffer, nonce, secret, view_of(ad));
                        if (!r) return err(std::move(r.error()));
                        return std::move(buffer);
                      });
}

Awaitable<APIResult<ByteBuffer>> CryptoSystemGuard::crypt_no_auth_async(ByteBuffer input, ByteBuffer output,
                                                                        std::size_t offset, Nonce nonce,
                                                                        SharedSecret secret) const {
  if (offset > output.size() || output.size() - offset < input.size()) {
    std::string message = "crypt_no_auth_async: output buffer of " + std::to_string(output.size()) +
                          " bytes is shorter than offset " + std::to_string(offset) + " plus input length " +
                          std::to_string(input.size());
    log::error("crypto", message);
    raise_fatal(std::move(message));
  }
  const std::size_t size = input.size();
  return in_size_mode(size,
                      [cs = system_, input = std::move(input), output = std::move(output), offset,
                       nonce = std::move(nonce), secret = std::move(secret)]() mutable -> APIResult<ByteBuffer> {
                        auto r = cs->crypt_b2b_no_auth(input, std::span<uint8_t>(output).subspan(offset, input.size()),
                                                       nonce, secret);
                        if (!r) return err(std::move(r.error()));
                        return std::move(output);
                      });
}

Awaitable<APIResult<ByteBuffer>> CryptoSystemGuard::crypt_no_auth_unaligned_async(ByteBuffer body, Nonce nonce,
                                                                                  SharedSecret secret) const {
  const std::size_t size = body.size();
  return in_size_mode(size, [cs = system_, body = std::move(body), nonce = std::move(nonce),
                             secret = std::move(secret)] { return cs->crypt_no_auth_unaligned(body, nonce, secret); });
}

}  // namespace lumerk
