// The device encryption key at start-up: what is read, created, re-sealed or
// refused for each stored entry, password and new password.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumerk_core/typed_keys/base64url.h"
#include "lumerk_core/table_store/tests/table_store_test_support.h"

namespace lumerk::device_key_test {
namespace {

using namespace tstest;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

enum class Stored { None, Plain36, Sealed76, ThreeBytes, OtherKind, Altered76 };

struct Case {
  const char* what;
  Stored stored;
  std::string password;
  std::optional<std::string> new_password;
  std::string error;               // empty: start-up succeeds
  std::vector<std::string> debug;  // the DEBUG lines of start-up, in order
  std::size_t stored_size;         // the entry's size afterwards
  bool unchanged;                  // the entry is the same bytes afterwards
};

const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      {"none, no password",
       Stored::None,
       "",
       std::nullopt,
       "",
       {"no device encryption key", "saving with existing dek password", "no dek password",
        "saving device encryption key. existed: false"},
       36,
       false},
      {"none, password",
       Stored::None,
       "pw",
       std::nullopt,
       "",
       {"no device encryption key", "saving with existing dek password",
        "saving device encryption key. existed: false"},
       76,
       false},
      {"none, empty new password",
       Stored::None,
       "pw",
       "",
       "",
       {"no device encryption key", "changing dek password", "no dek password",
        "saving device encryption key. existed: false"},
       36,
       false},
      {"none, new password",
       Stored::None,
       "",
       "new",
       "",
       {"no device encryption key", "changing dek password", "saving device encryption key. existed: false"},
       76,
       false},
      {"valid plain", Stored::Plain36, "", std::nullopt, "", {}, 36, true},
      {"valid sealed", Stored::Sealed76, "pw", std::nullopt, "", {}, 76, true},
      {"valid sealed, new password",
       Stored::Sealed76,
       "pw",
       "new",
       "",
       {"changing dek password", "saving device encryption key. existed: true"},
       76,
       false},
      {"valid sealed, empty new password",
       Stored::Sealed76,
       "pw",
       "",
       "",
       {"changing dek password", "no dek password", "saving device encryption key. existed: true"},
       36,
       false},
      {"three bytes", Stored::ThreeBytes, "", std::nullopt, "device encryption key is not valid", {}, 3, true},
      {"another kind", Stored::OtherKind, "", std::nullopt, "unsupported cryptosystem 'ABCD'", {}, 36, true},
      {"plain read with a password",
       Stored::Plain36,
       "pw",
       std::nullopt,
       "password protected device encryption key is not valid",
       {},
       36,
       true},
      {"sealed read without a password",
       Stored::Sealed76,
       "",
       "new",
       "unprotected device encryption key is not valid",
       {},
       76,
       true},
      {"wrong password",
       Stored::Sealed76,
       "wrong",
       std::nullopt,
       "failed to decrypt device encryption key",
       {},
       76,
       true},
      {"altered sealed bytes",
       Stored::Altered76,
       "pw",
       std::nullopt,
       "failed to decrypt device encryption key",
       {},
       76,
       true},
  };
  return c;
}

class DeviceKeyTest : public ::testing::TestWithParam<Case> {
 protected:
  ByteBuffer stored_entry(Core& core) {
    const std::string text = stored_key_text(core.keyring_file());
    if (text.empty()) return {};
    return decode_base64url_bytes(std::string_view(text).substr(0, text.size() - 1)).value();
  }

  // The entry the case starts from, written through the protected store.
  void put_entry(Core& core, Stored stored) {
    ByteBuffer blob;
    ByteBuffer key(32, 0x11);
    switch (stored) {
      case Stored::None: return;
      case Stored::Plain36:
        blob = b("LMK0");
        blob.insert(blob.end(), key.begin(), key.end());
        break;
      case Stored::OtherKind:
        blob = b("ABCD");
        blob.insert(blob.end(), key.begin(), key.end());
        break;
      case Stored::ThreeBytes: blob = b("LMK"); break;
      case Stored::Sealed76:
      case Stored::Altered76:
        blob =
            rt_.block_on(core.tstore().seal_device_key_blob(SharedSecret(kCryptoKindLMK0, BareSharedSecret(key)), "pw"))
                .value();
        if (stored == Stored::Altered76) blob[10] ^= 1;
        break;
    }
    ASSERT_TRUE(rt_.block_on(core.pstore().init()));
    ASSERT_TRUE(rt_.block_on(core.pstore().save_user_secret("device_encryption_key", blob)));
    rt_.block_on(core.pstore().terminate());
  }

  Runtime rt_{2, 2};
  testing::TempDir dir_;
};

TEST_P(DeviceKeyTest, DecisionTable) {
  const Case& c = GetParam();
  LumerkConfig config = test_config(dir_.path());
  config.protected_store.device_encryption_key_password = c.password;
  config.protected_store.new_device_encryption_key_password = c.new_password;
  Core core(rt_, config);
  put_entry(core, c.stored);
  const ByteBuffer before = stored_entry(core);

  log::ScopedCapture capture;
  auto started = core.start();
  if (c.error.empty()) {
    ASSERT_TRUE(started) << started.error().to_string();
  } else {
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), c.error);
    // Derivation and decryption failures carry the crypto system's error.
    if (c.error.starts_with("failed to")) EXPECT_EQ(started.error().causes().size(), 1u);
    // Not started: operations are refused.
    EXPECT_EQ(core.open("t", 1).error().variant(), LumerkAPIError::Variant::NotInitialized);
  }
  EXPECT_THAT(messages(capture.sink(), log::Level::Debug), ElementsAreArray(c.debug));
  if (started) core.stop();

  const ByteBuffer after = stored_entry(core);
  EXPECT_EQ(after.size(), c.stored_size);
  if (c.unchanged) EXPECT_EQ(after, before);
  if (c.stored_size >= 4 && c.stored != Stored::OtherKind)
    EXPECT_EQ(str(ByteBuffer(after.begin(), after.begin() + 4)), "LMK0");
}

INSTANTIATE_TEST_SUITE_P(Entries, DeviceKeyTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (char ch : std::string(info.param.what))
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           return name;
                         });

TEST(DeviceKey, ResealedKeyStillReadsTheTables) {
  Runtime rt{2, 2};
  testing::TempDir dir;
  LumerkConfig config = test_config(dir.path());
  config.protected_store.device_encryption_key_password = "old";
  {
    Core core(rt, config);
    ASSERT_TRUE(core.start());
    ASSERT_TRUE(rt.block_on(core.open("t", 1)->store(0, b("k"), b("v"))));
  }
  config.protected_store.new_device_encryption_key_password = "new";
  {
    Core core(rt, config);
    ASSERT_TRUE(core.start());
  }
  // The old password no longer opens it; the new one does, with the data.
  {
    Core core(rt, config);
    EXPECT_EQ(core.start().error().message(), "failed to decrypt device encryption key");
  }
  config.protected_store.device_encryption_key_password = "new";
  config.protected_store.new_device_encryption_key_password.reset();
  Core core(rt, config);
  ASSERT_TRUE(core.start());
  EXPECT_EQ(str(rt.block_on(core.open("t", 1)->load(0, b("k"))).value().value()), "v");
}

}  // namespace
}  // namespace lumerk::device_key_test
