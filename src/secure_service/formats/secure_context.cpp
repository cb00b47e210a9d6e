#include "src/secure_service/formats/secure_context.h"

namespace messenger {

lumerk::Result<IdentityKeyPair, std::string> identity_unavailable_error(const SecureContext& context) {
  if (context.identity_keypair) return *context.identity_keypair;
  return lumerk::err(context.key_unavailable_reason.value_or(std::string(kIdentityUnavailable)));
}

}  // namespace messenger
