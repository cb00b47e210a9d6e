#include "lumerk_core/protected_store/protected_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "credential_store/escape.h"
#include "credential_store/secrets_file.h"
#include "credential_store/testing/private_secret_service.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::protected_store_test {
namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::PrivateSecretService;
namespace fs = std::filesystem;

SecretMap read_secrets(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto map = decode_secrets_file(bytes);
  EXPECT_TRUE(map.has_value()) << map.error();
  return map.value_or(SecretMap{});
}

void write_secrets(const fs::path& p, const SecretMap& map) {
  fs::create_directories(p.parent_path());
  const Bytes bytes = encode_secrets_file(map);
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

using Loaded = APIResult<std::optional<Bytes>>;
Loaded some(Bytes b) { return Loaded(std::optional<Bytes>(std::move(b))); }
Loaded none() { return Loaded(std::optional<Bytes>()); }

class ProtectedStoreTest : public ::testing::Test {
 protected:
  ProtectedStoreTest() {
    config_.program_name = "prog";
    config_.directory = (dir_.path() / "pstore").string();
    config_.always_use_insecure_storage = true;
  }

  // A store that reads the fixture's configuration at every call.
  std::unique_ptr<ProtectedStore> make_store() {
    return std::make_unique<ProtectedStore>([this] { return config_; }, "test-log-key");
  }

  Result<void, ErrorReport> init(ProtectedStore& s) { return rt_.block_on(s.init()); }
  APIResult<std::optional<Bytes>> load(ProtectedStore& s, std::string key) {
    return rt_.block_on(s.load_user_secret(std::move(key)));
  }
  APIResult<bool> save(ProtectedStore& s, std::string key, Bytes value) {
    return rt_.block_on(s.save_user_secret(std::move(key), std::move(value)));
  }
  APIResult<bool> remove(ProtectedStore& s, std::string key) {
    return rt_.block_on(s.remove_user_secret(std::move(key)));
  }
  void terminate(ProtectedStore& s) { rt_.block_on(s.terminate()); }

  fs::path fallback_file() const { return fs::path(config_.directory) / "insecure_keyring"; }

  Runtime rt_{2, 2};
  testing::TempDir dir_;
  ProtectedStoreConfig config_;
};

TEST_F(ProtectedStoreTest, SecretsInTheFallbackFile) {
  auto store = make_store();
  EXPECT_EQ(store->name(), "ProtectedStore");
  EXPECT_EQ(store->service_name(), "lumerk_protected_store");
  ASSERT_TRUE(init(*store).has_value());
  EXPECT_TRUE(fs::exists(fallback_file()));

  EXPECT_EQ(load(*store, "device_encryption_key"), none());
  EXPECT_EQ(remove(*store, "device_encryption_key"), false);

  const Bytes key = {0x4C, 0x4D, 0x4B, 0x30, 0x00, 0xFF, 0xFB, 0xEF, 0x10};
  EXPECT_EQ(save(*store, "device_encryption_key", key), false);
  EXPECT_EQ(save(*store, "device_encryption_key", key), true);
  EXPECT_EQ(load(*store, "device_encryption_key"), some(key));
  // Empty bytes are stored as "!" and come back empty, not absent.
  EXPECT_EQ(save(*store, "_test_key", {}), false);
  EXPECT_EQ(load(*store, "_test_key"), some({}));

  EXPECT_EQ(read_secrets(fallback_file()),
            (SecretMap{{{"prog", "lumerk_protected_store", "device_encryption_key"}, "'TE1LMAD_--8Q!'"},
                       {{"prog", "lumerk_protected_store", "_test_key"}, "'!'"}}));

  EXPECT_EQ(remove(*store, "device_encryption_key"), true);
  EXPECT_EQ(load(*store, "device_encryption_key"), none());
  EXPECT_EQ(remove(*store, "device_encryption_key"), false);
}

TEST_F(ProtectedStoreTest, NamespaceNamesServiceAndFile) {
  config_.network_namespace = "demo";
  auto store = make_store();
  EXPECT_EQ(store->service_name(), "lumerk_protected_store_demo");
  ASSERT_TRUE(init(*store).has_value());
  ASSERT_EQ(save(*store, "k", {1, 2, 3}), false);
  EXPECT_FALSE(fs::exists(fallback_file()));
  EXPECT_EQ(read_secrets(fs::path(config_.directory) / "insecure_keyring_demo"),
            (SecretMap{{{"prog", "lumerk_protected_store_demo", "k"}, "'AQID!'"}}));
}

TEST_F(ProtectedStoreTest, NotInitializedBeforeStartAndAfterTerminate) {
  auto store = make_store();
  auto expect_not_initialized = [&] {
    EXPECT_EQ(load(*store, "k").error().variant(), LumerkAPIError::Variant::NotInitialized);
    EXPECT_EQ(save(*store, "k", {1}).error().variant(), LumerkAPIError::Variant::NotInitialized);
    EXPECT_EQ(remove(*store, "k").error().variant(), LumerkAPIError::Variant::NotInitialized);
  };
  expect_not_initialized();
  ASSERT_TRUE(init(*store).has_value());
  rt_.block_on(store->post_init());
  ASSERT_EQ(save(*store, "k", {1}), false);
  rt_.block_on(store->pre_terminate());
  terminate(*store);
  expect_not_initialized();

  // The file was unlocked: another store opens it and finds the secret.
  auto next = make_store();
  ASSERT_TRUE(init(*next).has_value());
  EXPECT_EQ(load(*next, "k"), some({1}));
}

TEST_F(ProtectedStoreTest, StoredTextsThatAreNoSecrets) {
  struct Case {
    std::string stored;  // the text as the store would have saved it
    std::string error;
  };
  const Case cases[] = {
      {"AQID", "Generic: User secret is not a buffer"},
      {"", "Generic: User secret is not a buffer"},
      {"AQIDB!", "Generic: Failed to decode"},  // 4k + 1 symbols
      {"AQ==!", "Generic: Failed to decode"},   // padding
      {"AQ+D!", "Generic: Failed to decode"},   // not the url alphabet
      {"AR!", "Generic: Failed to decode"},     // bits past the data
  };
  SecretMap map;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    map[{"prog", "lumerk_protected_store", "k" + std::to_string(i)}] = escape_text(cases[i].stored);
  map[{"prog", "lumerk_protected_store", "unreadable"}] = "\"\\q\"";
  write_secrets(fallback_file(), map);

  auto store = make_store();
  ASSERT_TRUE(init(*store).has_value());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto r = load(*store, "k" + std::to_string(i));
    ASSERT_FALSE(r.has_value()) << cases[i].stored;
    EXPECT_EQ(r.error().to_string(), cases[i].error) << cases[i].stored;
  }
  EXPECT_EQ(load(*store, "unreadable").error().to_string(),
            "Generic: Failed to load user secret: Keyring generic error: Keyring generic error: invalid escape "
            "character: q");
}

TEST_F(ProtectedStoreTest, SecondCoreOnTheSameFileFailsToStart) {
  auto first = make_store();
  ASSERT_TRUE(init(*first).has_value());
  auto second = make_store();
  auto r = init(*second);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "failed to create insecure keyring");
  EXPECT_THAT(r.error().causes(), ElementsAre("Keyring IO error: File is already locked"));
  EXPECT_EQ(load(*second, "k").error().variant(), LumerkAPIError::Variant::NotInitialized);
}

TEST_F(ProtectedStoreTest, UnreadableFallbackFilesStopTheStart) {
  fs::create_directories(config_.directory);
  {
    std::ofstream(fallback_file(), std::ios::binary) << "not a secrets file";
    auto r = init(*make_store());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "failed to create insecure keyring");
    EXPECT_THAT(r.error().to_string(), HasSubstr("is corrupted and was left untouched"));
  }
  {
    fs::remove(fallback_file());
    std::ofstream(fallback_file().string() + "~") << "";
    auto r = init(*make_store());
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().to_string(),
                HasSubstr("failed to create insecure keyring: Keyring IO error: Backup file exists! "
                          "Recover your insecure keyring file here or risk losing your data: "));
  }
}

TEST_F(ProtectedStoreTest, DeleteSettingRemovesTheKnownKeys) {
  write_secrets(fallback_file(), {{{"prog", "lumerk_protected_store", "device_encryption_key"}, "AQID!"},
                                  {{"prog", "lumerk_protected_store", "_test_key"}, "AQID!"},
                                  {{"prog", "lumerk_protected_store", "other"}, "AQID!"}});
  config_.delete_keys = true;
  for (int round = 0; round < 2; ++round) {  // stored, then absent: the same two lines
    log::ScopedCapture capture;
    auto store = make_store();
    ASSERT_TRUE(init(*store).has_value());
    std::vector<std::string> lines;
    for (const auto& rec : capture->matching(log::Level::Debug, "pstore")) {
      lines.push_back(rec.message);
      ASSERT_NE(rec.field("__LUMERK_LOG_KEY"), nullptr);
      EXPECT_EQ(*rec.field("__LUMERK_LOG_KEY"), "test-log-key");
    }
    EXPECT_THAT(lines, ElementsAre("deleted protected store key 'device_encryption_key'",
                                   "deleted protected store key '_test_key'"));
    EXPECT_EQ(load(*store, "device_encryption_key"), none());
    EXPECT_EQ(load(*store, "other"), some({1, 2, 3}));
    terminate(*store);
  }
}

// The default back end: the Secret Service.
class ProtectedStoreSecretServiceTest : public ProtectedStoreTest {
 protected:
  ProtectedStoreSecretServiceTest() { config_.always_use_insecure_storage = false; }
};

TEST_F(ProtectedStoreSecretServiceTest, SecretsInTheSecretService) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  config_.allow_insecure_fallback = true;  // only matters when the secure back end cannot open
  auto store = make_store();
  ASSERT_TRUE(init(*store).has_value());
  const Bytes key(36, 0xA5);
  EXPECT_EQ(load(*store, "device_encryption_key"), none());
  EXPECT_EQ(save(*store, "device_encryption_key", key), false);
  EXPECT_EQ(save(*store, "device_encryption_key", key), true);
  EXPECT_EQ(load(*store, "device_encryption_key"), some(key));
  EXPECT_EQ(save(*store, "_test_key", {}), false);
  EXPECT_EQ(load(*store, "_test_key"), some({}));
  EXPECT_EQ(remove(*store, "device_encryption_key"), true);
  EXPECT_EQ(remove(*store, "device_encryption_key"), false);
  EXPECT_EQ(load(*store, "device_encryption_key"), none());
  EXPECT_FALSE(fs::exists(fallback_file()));
}

TEST_F(ProtectedStoreSecretServiceTest, NoDaemonGivesNoBackend) {
  PrivateSecretService service(PrivateSecretService::Setup::NoDaemon);
  if (!service.in_child()) return;
  config_.delete_keys = true;
  log::ScopedCapture capture;
  auto store = make_store();
  // Opening does no I/O: the start succeeds and every call reports the
  // missing service.
  ASSERT_TRUE(init(*store).has_value());
  std::vector<std::string> lines;
  for (const auto& rec : capture->matching(log::Level::Error, "pstore")) lines.push_back(rec.message);
  EXPECT_THAT(lines, ElementsAre("failed to delete 'device_encryption_key': Generic: Failed to remove user secret: "
                                 "Keyring error: No Backend Found",
                                 "failed to delete '_test_key': Generic: Failed to remove user secret: "
                                 "Keyring error: No Backend Found"));
  EXPECT_EQ(load(*store, "k").error().to_string(),
            "Generic: Failed to load user secret: Keyring error: No Backend Found");
  EXPECT_EQ(save(*store, "k", {1}).error().to_string(),
            "Generic: failed to save user secret: Keyring error: No Backend Found");
  EXPECT_EQ(remove(*store, "k").error().to_string(),
            "Generic: Failed to remove user secret: Keyring error: No Backend Found");
}

}  // namespace
}  // namespace lumerk::protected_store_test
