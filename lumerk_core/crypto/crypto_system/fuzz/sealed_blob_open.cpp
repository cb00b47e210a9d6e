// The sealed-blob reader and HPKE open on arbitrary bytes: never crash,
// never accept a blob that was not sealed to the key.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "lumerk_core/crypto/crypto_system/lmk0.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto* cs = new lumerk::CryptoSystemLMK0(std::make_shared<lumerk::ComponentDirectory>());
  static const auto* pair = new lumerk::KeyPair(cs->generate_hpke_keypair());
  static const auto* sealed = new std::vector<uint8_t>(*cs->seal(lumerk::key_pair_public(*pair), {}, {}));
  const std::span<const uint8_t> input(data, size);
  auto opened = cs->open(lumerk::key_pair_secret(*pair), {}, input);
  if (opened && !(size == sealed->size() && std::equal(input.begin(), input.end(), sealed->begin()))) std::abort();
  return 0;
}
