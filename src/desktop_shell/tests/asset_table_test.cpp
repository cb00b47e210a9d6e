// The built-in page files: the table holds every file of frontend/ and
// serves its bytes with its type; a query or fragment never selects a file;
// a damaged stream is an error, not a crash; the packer writes the same
// source from the same tree; the program's navigation policy.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <sys/wait.h>

#include "src/desktop_shell/asset_table.h"

namespace desktop_shell {
namespace {

namespace fs = std::filesystem;

fs::path source_dir() {
  const char* dir = std::getenv("LUMERK_SOURCE_DIR");
  return dir ? fs::path(dir) : fs::path(LUMERK_SOURCE_DIR_FALLBACK);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AssetTableTest, ServesEveryFileOfTheFrontEndWithItsType) {
  fs::path root = source_dir() / "frontend";
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file())
      files["/" + fs::relative(entry.path(), root).generic_string()] = read_file(entry.path());
  ASSERT_GT(files.size(), 20u);

  AssetTable table(frontend_assets());
  std::map<std::string, std::string> packed;
  for (const auto& entry : table.entries()) packed[std::string(entry.path)] = "";
  ASSERT_EQ(packed.size(), files.size());
  for (const auto& [path, bytes] : files) {
    SCOPED_TRACE(path);
    auto asset = table.serve(path);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->bytes, bytes);
    EXPECT_EQ(asset->content_type, AssetTable::content_type(path));
    EXPECT_NE(asset->content_type, "application/octet-stream");
  }
  EXPECT_EQ(table.serve("/index.html")->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(table.serve("/assets/app.js")->content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(table.serve("/assets/tarncat.png")->content_type, "image/png");
}

TEST(AssetTableTest, TheSoundCatalogueComesBackAsJson) {
  auto asset = AssetTable(frontend_assets()).serve("/assets/sounds/catalog.json");
  ASSERT_TRUE(asset.has_value());
  EXPECT_EQ(asset->content_type, "application/json; charset=utf-8");
  auto catalog = nlohmann::json::parse(asset->bytes, nullptr, false);
  EXPECT_FALSE(catalog.is_discarded()) << asset->bytes.substr(0, 80);
}

TEST(AssetTableTest, QueryAndFragmentSelectNothing) {
  AssetTable table(frontend_assets());
  auto plain = table.serve("/index.html");
  ASSERT_TRUE(plain.has_value());
  for (const char* path : {"/index.html?desktop=chat&kind=dm&id=4", "/index.html?", "/index.html#top",
                           "/index.html?desktop=roster#x", "/index.html?/assets/app.js"}) {
    SCOPED_TRACE(path);
    auto asset = table.serve(path);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->bytes, plain->bytes);
  }
  for (const char* path : {"", "/", "?/index.html", "index.html", "/index.htm", "/INDEX.HTML", "/assets", "/assets/",
                           "/../frontend/index.html", "/assets/../index.html", "//index.html", "/index.html/"}) {
    SCOPED_TRACE(path);
    auto asset = table.serve(path);
    ASSERT_FALSE(asset.has_value());
    EXPECT_EQ(asset.error(), AssetFault::not_found);
    EXPECT_FALSE(table.lookup()(path).has_value());
  }
}

TEST(AssetTableTest, ADamagedStreamIsAnErrorResponse) {
  AssetTable real(frontend_assets());
  const PackedAsset* css = nullptr;
  for (const auto& entry : real.entries())
    if (entry.path == "/assets/messenger.css") css = &entry;
  ASSERT_NE(css, nullptr);
  std::string stream(css->stream);
  // The stream carries no checksum: one flipped byte of a literal decodes
  // to other text of the same size, so the second half is flipped whole.
  std::string flipped = stream;
  for (std::size_t i = flipped.size() / 2; i < flipped.size(); ++i) flipped[i] = static_cast<char>(flipped[i] ^ 0x5a);
  std::string cut = stream.substr(0, stream.size() / 2);
  std::string longer = stream + std::string(stream);
  // Sorted by path, as the packer writes them.
  const PackedAsset damaged[] = {
      {"/cut.css", css->size, cut},
      {"/empty.css", css->size, ""},
      {"/flipped.css", css->size, flipped},
      {"/garbage.css", 16, "not a brotli stream at all"},
      {"/larger.css", css->size + 1, stream},
      {"/longer.css", css->size, longer},
      {"/smaller.css", css->size - 1, stream},
      {"/sound.css", css->size, stream},
  };
  AssetTable table(damaged);
  auto lookup = table.lookup();
  for (const auto& entry : damaged) {
    std::string path(entry.path);
    SCOPED_TRACE(path);
    if (path == "/sound.css") {
      ASSERT_TRUE(table.serve(path).has_value());
      EXPECT_EQ(lookup(path)->status, 200);
      continue;
    }
    auto asset = table.serve(path);
    ASSERT_FALSE(asset.has_value());
    EXPECT_EQ(asset.error(), AssetFault::corrupt);
    auto response = lookup(path);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 500);
  }
}

TEST(AssetTableTest, ContentTypesByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a.html", "text/html; charset=utf-8"},
      {"/a/b.js", "text/javascript; charset=utf-8"},
      {"/a.css", "text/css; charset=utf-8"},
      {"/a.png", "image/png"},
      {"/a.svg", "image/svg+xml; charset=utf-8"},
      {"/a.json", "application/json; charset=utf-8"},
      {"/a.mp3", "audio/mpeg"},
      {"/a.txt", "text/plain; charset=utf-8"},
      {"/app.js.bak", "application/octet-stream"},
      {"/a.PNG", "application/octet-stream"},
      {"/js", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(AssetTable::content_type(path), type) << path;
}

class AssetPackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("asset-packer-test-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tree/assets/sounds");
    write(dir_ / "tree/index.html", "<!DOCTYPE html><p>hi</p>\n");
    write(dir_ / "tree/assets/sounds/catalog.json", "{\"sounds\":[]}");
    write(dir_ / "tree/assets/empty.txt", "");
    std::string binary;
    for (int i = 0; i < 4096; ++i) binary.push_back(static_cast<char>((i * 7919) & 0xff));
    write(dir_ / "tree/assets/noise.png", binary);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

  // Runs the packer over the tree; the generated source's text.
  std::string pack(const std::string& name) {
    fs::path out = dir_ / name;
    std::string command = std::string(LUMERK_ASSET_PACKER) + " table '" + (dir_ / "tree").string() + "' '" +
                          out.string() + "' desktop_shell::frontend_assets";
    int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    return read_file(out);
  }

  fs::path dir_;
};

TEST_F(AssetPackerTest, TwoRunsWriteTheSameSourceAndAnEditChangesIt) {
  std::string first = pack("first.cpp");
  std::string second = pack("second.cpp");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first, second);
  // Sorted by path, the folder itself named nowhere.
  EXPECT_LT(first.find("\"/assets/empty.txt\""), first.find("\"/assets/noise.png\""));
  EXPECT_LT(first.find("\"/assets/sounds/catalog.json\""), first.find("\"/index.html\""));
  EXPECT_EQ(first.find(dir_.string()), std::string::npos);

  write(dir_ / "tree/index.html", "<!DOCTYPE html><p>edited</p>\n");
  EXPECT_NE(pack("third.cpp"), first);
}

TEST_F(AssetPackerTest, BadArgumentsFail) {
  for (std::string args :
       {std::string("table ") + (dir_ / "missing").string() + " " + (dir_ / "out.cpp").string() + " f",
        std::string("table"),
        std::string("bytes ") + (dir_ / "missing").string() + " " + (dir_ / "out.cpp").string() + " f h.h"}) {
    int status = std::system((std::string(LUMERK_ASSET_PACKER) + " " + args + " 2>/dev/null").c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << args;
  }
}

TEST(NavigationPolicyTest, AViewStaysOnTheAppOrigin) {
  const std::pair<NavigationRequest, bool> cases[] = {
      {{"main", "tarnwick://app/index.html?desktop=roster", false}, true},
      {{"main", "tarnwick://app/", false}, true},
      {{"main", "TARNWICK://APP/index.html", false}, true},
      {{"main", "tarnwick://app/index.html", true}, false},
      {{"main", "tarnwick://app", false}, false},
      {{"main", "tarnwick://apple/index.html", false}, false},
      {{"main", "tarnwick://app.example.com/", false}, false},
      {{"main", "tarnwick://evil/index.html", false}, false},
      {{"main", "https://example.com/", false}, false},
      {{"main", "file:///etc/passwd", false}, false},
      {{"main", "javascript:alert(1)", false}, false},
      {{"main", "about:blank", false}, false},
      {{"main", "", false}, false},
  };
  for (const auto& [request, allowed] : cases)
    EXPECT_EQ(stays_on_app_origin(request, "tarnwick://app"), allowed) << request.uri;
  EXPECT_FALSE(stays_on_app_origin({"main", "tarnwick://app/", false}, ""));
}

}  // namespace
}  // namespace desktop_shell
