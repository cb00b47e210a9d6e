// The operations of CryptoSystem sit in their fixed slots. Reads the
// Itanium C++ ABI form of a pointer to a virtual member (1 + vtable offset),
// which both supported compilers use.
#include <gtest/gtest.h>

#include <cstring>

#include "lumerk_core/crypto/component_directory.h"
#include "lumerk_core/crypto/crypto_system/crypto_system.h"
#include "lumerk_tools/log.h"

namespace lumerk::crypto_system_slots_test {
namespace {

template <class F>
std::ptrdiff_t slot_of(F f) {
  struct {
    uintptr_t ptr;
    ptrdiff_t adj;
  } rep;
  static_assert(sizeof(f) == sizeof(rep));
  std::memcpy(&rep, &f, sizeof(rep));
  // The virtual destructor takes the first two entries.
  return static_cast<std::ptrdiff_t>((rep.ptr - 1) / sizeof(void*)) - 2;
}

TEST(CryptoSystemInterface, OperationsSitInTheirSlots) {
  using C = CryptoSystem;
  const std::ptrdiff_t slots[] = {
      slot_of(&C::kind),
      slot_of(&C::crypto),
      slot_of(&C::cached_dh),
      slot_of(&C::random_bytes),
      slot_of(&C::hash_password),
      slot_of(&C::verify_password),
      slot_of(&C::derive_shared_secret),
      slot_of(&C::random_nonce),
      slot_of(&C::random_shared_secret),
      slot_of(&C::compute_dh),
      slot_of(&C::generate_shared_secret),
      slot_of(&C::seal),
      slot_of(&C::open),
      slot_of(&C::generate_keypair),
      slot_of(&C::generate_hpke_keypair),
      slot_of(&C::encapsulation_key_from_signing_key),
      slot_of(&C::decapsulation_key_from_signing_secret),
      slot_of(&C::generate_hash),
      slot_of(&C::generate_hash_reader),
      slot_of(&C::shared_secret_length),
      slot_of(&C::nonce_length),
      slot_of(&C::hash_digest_length),
      slot_of(&C::public_key_length),
      slot_of(&C::secret_key_length),
      slot_of(&C::encapsulation_key_length),
      slot_of(&C::decapsulation_key_length),
      slot_of(&C::signature_length),
      slot_of(&C::aead_tag_length),
      slot_of(&C::aead_overhead),
      slot_of(&C::check_shared_secret),
      slot_of(&C::check_nonce),
      slot_of(&C::check_hash_digest),
      slot_of(&C::check_public_key),
      slot_of(&C::check_secret_key),
      slot_of(&C::check_signature),
      slot_of(&C::check_keypair),
      slot_of(&C::validate_keypair),
      slot_of(&C::validate_hash),
      slot_of(&C::validate_hash_reader),
      slot_of(&C::sign),
      slot_of(&C::sign_in_place),
      slot_of(&C::verify),
      slot_of(&C::verify_in_place),
      slot_of(&C::decrypt_in_place_aead),
      slot_of(&C::decrypt_aead),
      slot_of(&C::encrypt_in_place_aead),
      slot_of(&C::encrypt_aead),
      slot_of(&C::crypt_in_place_no_auth),
      slot_of(&C::crypt_b2b_no_auth),
      slot_of(&C::crypt_no_auth_aligned_8),
      slot_of(&C::crypt_no_auth_unaligned),
  };
  ASSERT_EQ(std::size(slots), 51u);
  for (std::size_t i = 0; i < std::size(slots); ++i) EXPECT_EQ(slots[i], static_cast<std::ptrdiff_t>(i));
}

struct Widget {
  int value;
};

TEST(ComponentDirectory, LookupAndReplacement) {
  log::ScopedCapture capture;
  ComponentDirectory directory;
  EXPECT_EQ(directory.lookup<Widget>(), nullptr);
  directory.register_component(std::make_shared<Widget>(Widget{1}));
  EXPECT_EQ(directory.lookup<Widget>()->value, 1);
  EXPECT_TRUE(capture->records().empty());
  directory.register_component(std::make_shared<Widget>(Widget{2}));
  EXPECT_EQ(directory.lookup<Widget>()->value, 2);
  ASSERT_EQ(capture->matching(log::Level::Error).size(), 1u);
  EXPECT_EQ(capture->matching(log::Level::Error)[0].message, "should not register same component twice");
}

}  // namespace
}  // namespace lumerk::crypto_system_slots_test
