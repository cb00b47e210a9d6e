// The guard's AEAD reading the caller's bytes where they are, without the
// copy of their own that guard.h's forms take: placed by the same size
// rule, with the same results. The awaiting task waits for the work's end
// even when it is cancelled meanwhile, so `body` and `associated_data`
// need only outlive the co_await.
#pragma once

#include <utility>

#include "lumerk_core/crypto/guard.h"
#include "lumerk_tools/cpu_pool.h"

namespace lumerk {

namespace detail {
using AeadCall = APIResult<ByteBuffer> (CryptoSystem::*)(Bytes, const Nonce&, const SharedSecret&, OptionalBytes) const;

inline Awaitable<APIResult<ByteBuffer>> aead_borrowed_async(AeadCall call, const CryptoSystemGuard& cs, Bytes body,
                                                            Nonce nonce, SharedSecret secret,
                                                            OptionalBytes associated_data) {
  return cpu_pool_run_sized(
      body.size(), kGuardInlineLimit, kGuardYieldLimit,
      [call, cs, body, nonce = std::move(nonce), secret = std::move(secret), associated_data] {
        return ((*cs).*call)(body, nonce, secret, associated_data);
      },
      PoolWait::ToEnd);
}
}  // namespace detail

inline Awaitable<APIResult<ByteBuffer>> decrypt_aead_borrowed_async(const CryptoSystemGuard& cs, Bytes body,
                                                                    Nonce nonce, SharedSecret secret,
                                                                    OptionalBytes associated_data) {
  return detail::aead_borrowed_async(&CryptoSystem::decrypt_aead, cs, body, std::move(nonce), std::move(secret),
                                     associated_data);
}

inline Awaitable<APIResult<ByteBuffer>> encrypt_aead_borrowed_async(const CryptoSystemGuard& cs, Bytes body,
                                                                    Nonce nonce, SharedSecret secret,
                                                                    OptionalBytes associated_data) {
  return detail::aead_borrowed_async(&CryptoSystem::encrypt_aead, cs, body, std::move(nonce), std::move(secret),
                                     associated_data);
}

}  // namespace lumerk
