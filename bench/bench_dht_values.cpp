// The checks of a signed DHT value next to the bare verification of its
// signed message: SignedValueData::validate of a 1 KiB encrypted value, and
// the validation of an incoming set with a descriptor met before (its
// signature check then kept by the crypto component).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/core_types/values/dht/schema/dht_schema.h"
#include "lumerk_core/storage_manager/record_key.h"
#include "lumerk_tools/runtime.h"

namespace bench_dht_values {

using namespace lumerk;

struct Setup {
  ComponentDirectoryHandle registry = std::make_shared<ComponentDirectory>();
  std::shared_ptr<Crypto> crypto = Crypto::create_registered(registry);
  CryptoSystemGuard cs = *crypto->get(kCryptoKindLMK0);
  KeyPair owner = cs->generate_keypair();
  Runtime rt{1};
  std::shared_ptr<const SignedValueDescriptor> descriptor;
  OpaqueRecordKey key{kCryptoKindLMK0, BareOpaqueRecordKey(std::vector<uint8_t>(32))};
  std::shared_ptr<const SignedValueData> value;
  std::vector<uint8_t> message;

  Setup() {
    const std::vector<uint8_t> schema = DHTSchema(DHTSchemaDFLT{4}).compile();
    descriptor =
        std::make_shared<const SignedValueDescriptor>(*rt.block_on(SignedValueDescriptor::sign(owner, schema, cs)));
    key = derive_record_key(*cs, key_pair_public(owner), schema);
    const auto blob =
        *EncryptedValueData::create(1, std::vector<uint8_t>(1024, 0x5A), key_pair_public(owner), cs->random_nonce());
    value = std::make_shared<const SignedValueData>(
        *rt.block_on(SignedValueData::sign(blob, key_pair_public(owner), 2, owner, cs)));
    message = SignedValueData::signature_message(value->value_data, key_pair_public(owner), 2);
  }
};
Setup& setup() {
  static auto* s = new Setup();
  return *s;
}

void BM_BareVerify(benchmark::State& state) {
  auto& s = setup();
  const PublicKey writer = key_pair_public(s.owner);
  for (auto _ : state) benchmark::DoNotOptimize(s.cs->verify(writer, s.message, s.value->signature));
}
BENCHMARK(BM_BareVerify);

// The same checks on the calling thread. A value's check goes through the
// verified-signature cache, so after the first pass each one is a cache
// hit: the check on the pool (BM_SignedValueValidate) weighs against
// BM_BareVerify, the check itself.
void BM_SignedValueValidateHere(benchmark::State& state) {
  auto& s = setup();
  const PublicKey owner = key_pair_public(s.owner);
  for (auto _ : state) benchmark::DoNotOptimize(s.value->validate_here(owner, 2, *s.cs));
}
BENCHMARK(BM_SignedValueValidateHere);

void BM_DescriptorValidateHereSeen(benchmark::State& state) {
  auto& s = setup();
  (void)s.descriptor->validate_here(*s.cs, s.key);
  for (auto _ : state) benchmark::DoNotOptimize(s.descriptor->validate_here(*s.cs, s.key));
}
BENCHMARK(BM_DescriptorValidateHereSeen);

// The loops run inside one task on a one-thread runtime.
void BM_SignedValueValidate(benchmark::State& state) {
  auto& s = setup();
  s.rt.block_on([](benchmark::State& st, Setup& s) -> Awaitable<void> {
    const PublicKey owner = key_pair_public(s.owner);
    for (auto _ : st) {
      auto check = s.value->validate(owner, 2, s.cs);
      auto r = co_await std::move(check);
      if (!r || !*r) st.SkipWithError("value did not validate");
    }
  }(state, s));
}
BENCHMARK(BM_SignedValueValidate);

void BM_ValidateSetValueDescriptorSeen(benchmark::State& state) {
  auto& s = setup();
  s.rt.block_on([](benchmark::State& st, Setup& s) -> Awaitable<void> {
    auto first = validate_set_value(s.registry, s.key, s.descriptor, s.value, 2);
    (void)co_await std::move(first);
    for (auto _ : st) {
      auto check = validate_set_value(s.registry, s.key, s.descriptor, s.value, 2);
      auto r = co_await std::move(check);
      if (!r.is_value()) st.SkipWithError("set did not validate");
    }
  }(state, s));
}
BENCHMARK(BM_ValidateSetValueDescriptorSeen);

}  // namespace bench_dht_values
