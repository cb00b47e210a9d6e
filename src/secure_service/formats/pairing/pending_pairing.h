// This device's open pairing offer, which the session keeps and a pairing
// transfer is opened against. A plain value; no locks.
#pragma once

#include <string>

#include "src/secure_service/crypto/sealing.h"

namespace messenger {

struct PendingPairing {
  std::string pairing_id;
  std::string token;
  std::string pairing_code;
  std::string expires_at;
  crypto::SecretKey secret_key;
};

}  // namespace messenger
