// The fixture of the inbound transaction tests: a started storage manager
// with real storage components (table store on SQLite in a temporary
// folder, the crypto component signing and checking real descriptors) on a
// one-thread runtime, the log captured, and makers of key pairs, member
// ids, signed descriptors and their record keys.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/lumerk_config/update.h"
#include "lumerk_core/routing_table/routing_domains/tests/component_slot.h"
#include "lumerk_core/storage_manager/record_store/tests/record_fixtures.h"
#include "lumerk_core/storage_manager/schema_check.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_core/table_store/tests/table_store_test_support.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/testing/manual_clock.h"

namespace lumerk::testing {

class InboundTransactionFixture : public ::testing::Test {
 public:
  using Descriptor = std::shared_ptr<const SignedValueDescriptor>;

  struct Options {
    // The manual clock first, so that every timer runs on it.
    bool manual_clock = false;
    // As a node's: the value checks find the crypto component in the
    // component directory.
    bool crypto_in_directory = false;
  };

 protected:
  explicit InboundTransactionFixture(Options options) {
    if (options.manual_clock) clock_.emplace();
    rt_.emplace(1, 2);
    core_ = std::make_unique<tstest::Core>(*rt_, tstest::test_config(dir_.path()));
    EXPECT_TRUE(core_->start().has_value());
    registry_.emplace(LumerkComponentRegistry::create(
        LumerkStartupOptions{std::make_shared<const UpdateCallbackFn>([](LumerkUpdate) {}),
                             std::make_shared<const LumerkConfig>(tstest::test_config(dir_.path()))}));
    crypto_ = core_->registry()->components->lookup<Crypto>();
    if (options.crypto_in_directory) registry_->component_directory()->register_component(crypto_);
    registry_->register_component([crypto = crypto_](const LumerkComponentRegistry& r) {
      return std::make_shared<ComponentSlot<Crypto>>(r, crypto, "Crypto");
    });
    record_test::serve_table_store(*registry_, core_->tstore());
    registry_->register_component([](const LumerkComponentRegistry& r) { return std::make_shared<StorageManager>(r); });
    auto started = rt_->block_on(sm().init());
    EXPECT_TRUE(started.has_value()) << started.error().to_string();
  }
  ~InboundTransactionFixture() override {
    rt_->block_on(sm().terminate());
    registry_.reset();
    core_.reset();
    rt_.reset();
  }

 public:
  StorageManager& sm() { return *registry_->lookup<StorageManager>(); }
  RemoteRecordStore remote() { return *sm().remote_record_store(); }
  CryptoSystemGuard cs() { return *crypto_->get(kCryptoKindLMK0); }
  template <class T>
  T run(Awaitable<T> op) {
    return rt_->block_on(std::move(op));
  }

  KeyPair pair() { return run(cs().generate_keypair_async()); }
  MemberId member_id(const KeyPair& p) { return generate_member_id(*crypto_, key_pair_public(p)).value(); }
  Descriptor descriptor(const KeyPair& owner, const DHTSchema& schema) {
    auto d = run(SignedValueDescriptor::sign(owner, schema.compile(), cs()));
    EXPECT_TRUE(d) << d.error().to_string();
    return std::make_shared<const SignedValueDescriptor>(*d);
  }
  OpaqueRecordKey key_of(const Descriptor& d) { return derive_record_key(*cs(), d->owner, d->schema_data); }

  std::optional<ScopedManualClock> clock_;
  log::ScopedCapture logs_;
  std::optional<Runtime> rt_;
  TempDir dir_;
  std::unique_ptr<tstest::Core> core_;
  std::optional<LumerkComponentRegistry> registry_;
  std::shared_ptr<Crypto> crypto_;
};

}  // namespace lumerk::testing
