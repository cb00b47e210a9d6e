#include "credential_store/insecure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "credential_store/keyring_manager.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::insecure_test {
namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, const Bytes& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct FileId {
  ino_t ino;
  mode_t mode;
};
FileId file_id(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return {st.st_ino, st.st_mode & 0777};
}

class InsecureKeyringTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  const fs::path file_ = dir_.path() / "store" / "insecure_keyring";

  KeyringManager open() {
    auto k = KeyringManager::new_insecure("app", file_);
    EXPECT_TRUE(k.has_value()) << k.error().to_string();
    return std::move(*k);
  }
};

TEST_F(InsecureKeyringTest, StoresReadsAndDeletesThroughTheFile) {
  {
    KeyringManager k = open();
    EXPECT_FALSE(k.is_secure());
    EXPECT_EQ(file_id(file_).mode, 0600u);
    EXPECT_EQ(k.get_value("svc", "k").error().kind(), KeyringError::Kind::NoPasswordFound);
    EXPECT_EQ(k.set_value("svc", "k", "v"), false);
    EXPECT_EQ(read_file(file_),
              (Bytes{0xA1, 0x83, 0x63, 0x61, 0x70, 0x70, 0x63, 0x73, 0x76, 0x63, 0x61, 0x6B, 0x61, 0x76}));
    EXPECT_EQ(file_id(file_).mode, 0600u);
    EXPECT_EQ(k.set_value("svc", "k", "v2"), true);
    EXPECT_EQ(k.set_value("svc", "other", "a b\t'c'\n"), false);
    EXPECT_FALSE(fs::exists(file_.string() + "~"));
  }
  // A new opening reads back what was saved.
  KeyringManager k = open();
  EXPECT_EQ(k.get_value("svc", "k"), "v2");
  EXPECT_EQ(k.get_value("svc", "other"), "a b\t'c'\n");
  ASSERT_TRUE(k.delete_value("svc", "k").has_value());
  EXPECT_EQ(k.get_value("svc", "k").error().kind(), KeyringError::Kind::NoPasswordFound);
  auto decoded = decode_secrets_file(read_file(file_));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, (SecretMap{{{"app", "svc", "other"}, "\"a b\\t'c'\\n\""}}));
}

TEST_F(InsecureKeyringTest, WritesOnlyRealChanges) {
  KeyringManager k = open();
  ASSERT_TRUE(k.set_value("svc", "k", "v").has_value());
  const ino_t saved = file_id(file_).ino;
  // Every save puts a new file in place; no save leaves the old one.
  EXPECT_EQ(k.set_value("svc", "k", "v"), true);
  EXPECT_EQ(file_id(file_).ino, saved);
  EXPECT_EQ(k.delete_value("svc", "absent").error().kind(), KeyringError::Kind::NoPasswordFound);
  EXPECT_EQ(file_id(file_).ino, saved);
  EXPECT_EQ(k.set_value("svc", "k", "w"), true);
  EXPECT_NE(file_id(file_).ino, saved);
}

TEST_F(InsecureKeyringTest, KeepsEntriesOfOtherApplicationsAndServices) {
  fs::create_directories(file_.parent_path());
  const SecretMap others{{{"other-app", "svc", "k"}, "x"}, {{"app", "other-svc", "k"}, "'y z'"}};
  write_file(file_, encode_secrets_file(others));
  {
    KeyringManager k = open();
    EXPECT_EQ(k.get_value("other-svc", "k"), "y z");
    EXPECT_EQ(k.get_value("svc", "k").error().kind(), KeyringError::Kind::NoPasswordFound);
    ASSERT_TRUE(k.set_value("svc", "k", "mine").has_value());
    ASSERT_TRUE(k.delete_value("other-svc", "k").has_value());
  }
  auto decoded = decode_secrets_file(read_file(file_));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, (SecretMap{{{"other-app", "svc", "k"}, "x"}, {{"app", "svc", "k"}, "mine"}}));
}

TEST_F(InsecureKeyringTest, HoldsAnExclusiveLockWhileOpen) {
  {
    KeyringManager first = open();
    auto second = KeyringManager::new_insecure("other-app", file_);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind(), KeyringError::Kind::IoError);
    EXPECT_EQ(second.error().io_code(), std::errc::operation_would_block);
    EXPECT_EQ(second.error().to_string(), "Keyring IO error: File is already locked");
    // Another process is kept out as well, also after a save replaced the file.
    const std::string probe = "flock --nonblock --conflict-exit-code 7 '" + file_.string() + "' true";
    EXPECT_EQ(WEXITSTATUS(std::system(probe.c_str())), 7);
    ASSERT_TRUE(first.set_value("svc", "k", "v").has_value());
    EXPECT_EQ(WEXITSTATUS(std::system(probe.c_str())), 7);
    EXPECT_FALSE(KeyringManager::new_insecure("app", file_).has_value());
  }
  // Dropping the key-ring releases the lock.
  KeyringManager again = open();
  EXPECT_EQ(again.get_value("svc", "k"), "v");
}

TEST_F(InsecureKeyringTest, LeftoverTemporaryFileBlocksOpening) {
  {
    KeyringManager k = open();
    ASSERT_TRUE(k.set_value("svc", "k", "v").has_value());
  }
  const fs::path backup = file_.string() + "~";
  write_file(backup, {0xA0});
  log::ScopedCapture capture;
  auto k = KeyringManager::new_insecure("app", file_);
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().io_code(), std::errc::permission_denied);
  EXPECT_EQ(k.error().to_string(),
            "Keyring IO error: Backup file exists! Recover your insecure keyring file here or risk losing your data: " +
                backup.string());
  EXPECT_EQ(capture->matching(log::Level::Error).size(), 1u);
  // Both files are as they were.
  EXPECT_EQ(read_file(backup), Bytes{0xA0});
  auto decoded = decode_secrets_file(read_file(file_));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->size(), 1u);
}

TEST_F(InsecureKeyringTest, EmptyFileOpensEmpty) {
  fs::create_directories(file_.parent_path());
  write_file(file_, {});
  KeyringManager k = open();
  EXPECT_EQ(k.get_value("svc", "k").error().kind(), KeyringError::Kind::NoPasswordFound);
  EXPECT_EQ(k.set_value("svc", "k", ""), false);
  EXPECT_EQ(k.get_value("svc", "k"), "");
}

TEST_F(InsecureKeyringTest, CorruptFileFailsToOpenAndStaysUntouched) {
  fs::create_directories(file_.parent_path());
  const Bytes corrupt_files[] = {
      {0x13, 0x37, 0xFF, 0x00, 0x42},
      // A sound file with one byte cut off.
      {0xA1, 0x83, 0x63, 0x61, 0x70, 0x70, 0x63, 0x73, 0x76, 0x63, 0x61, 0x6B, 0x61},
  };
  for (const auto& bytes : corrupt_files) {
    write_file(file_, bytes);
    const ino_t before = file_id(file_).ino;
    log::ScopedCapture capture;
    auto k = KeyringManager::new_insecure("app", file_);
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(k.error().kind(), KeyringError::Kind::Generic);
    EXPECT_THAT(k.error().to_string(), ::testing::StartsWith("Keyring generic error: Secrets file " + file_.string() +
                                                             " is corrupted and was left untouched: "));
    EXPECT_EQ(capture->matching(log::Level::Error).size(), 1u);
    EXPECT_EQ(read_file(file_), bytes);
    EXPECT_EQ(file_id(file_).ino, before);
    EXPECT_FALSE(fs::exists(file_.string() + "~"));
    // Nothing is left locked: the file can be opened once it is repaired.
    EXPECT_EQ(
        WEXITSTATUS(std::system(("flock --nonblock --conflict-exit-code 7 '" + file_.string() + "' true").c_str())), 0);
  }
}

TEST_F(InsecureKeyringTest, BadPaths) {
  auto no_name = KeyringManager::new_insecure("app", dir_.path() / "dir" / "");
  ASSERT_FALSE(no_name.has_value());
  EXPECT_EQ(no_name.error().to_string(),
            "Keyring generic error: missing file name in path: " + (dir_.path() / "dir" / "").string());

  write_file(dir_.path() / "plain-file", {});
  auto under_file = KeyringManager::new_insecure("app", dir_.path() / "plain-file" / "insecure_keyring");
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().kind(), KeyringError::Kind::IoError);
}

TEST_F(InsecureKeyringTest, FailedSaveKeepsTheOldFileAndTheChangeInMemory) {
  KeyringManager k = open();
  ASSERT_TRUE(k.set_value("svc", "k", "v").has_value());
  const Bytes saved = read_file(file_);
  // A directory in the temporary file's place makes the save fail.
  fs::create_directory(file_.string() + "~");
  log::ScopedCapture capture;
  auto r = k.set_value("svc", "k", "w");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), KeyringError::Kind::IoError);
  EXPECT_EQ(capture->matching(log::Level::Error).size(), 1u);
  EXPECT_EQ(read_file(file_), saved);
  EXPECT_EQ(k.get_value("svc", "k"), "w");
  // Still locked by this key-ring.
  fs::remove(file_.string() + "~");
  auto other = KeyringManager::new_insecure("app", file_);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().io_code(), std::errc::operation_would_block);
}

TEST_F(InsecureKeyringTest, TextsMustBeUtf8) {
  KeyringManager k = open();
  auto r = k.set_value("svc", "k", "ab\xC3");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), KeyringError::Kind::Parse);
  EXPECT_EQ(r.error().to_string(), "Keyring parse error: incomplete utf-8 byte sequence from index 2");
  EXPECT_EQ(k.get_value("s\xFF", "k").error().kind(), KeyringError::Kind::Parse);
  EXPECT_EQ(KeyringManager::new_insecure("\xC0\x80", dir_.path() / "f").error().kind(), KeyringError::Kind::Parse);
}

TEST_F(InsecureKeyringTest, UnreadableStoredTextIsReportedTwiceGeneric) {
  fs::create_directories(file_.parent_path());
  write_file(file_, encode_secrets_file({{{"app", "svc", "k"}, "\"\\q\""}}));
  KeyringManager k = open();
  auto r = k.get_value("svc", "k");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Keyring generic error: Keyring generic error: invalid escape character: q");
  // Overwriting it reports that no readable value existed.
  EXPECT_EQ(k.set_value("svc", "k", "v"), false);
  EXPECT_EQ(k.get_value("svc", "k"), "v");
}

}  // namespace
}  // namespace lumerk::insecure_test
