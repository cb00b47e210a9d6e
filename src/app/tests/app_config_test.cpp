// The program's fixed configuration: the version check the build relies on,
// the one version text, and the built-in window icon.
#include <gtest/gtest.h>

#include <cstdint>

#include "src/app/app_config.h"
#include "src/secure_service/formats/rendezvous_record.h"

namespace app_config {
namespace {

TEST(AppConfigTest, SemanticVersions) {
  for (const char* good :
       {"1.0.9", "0.0.0", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x-y.7.z.92",
        "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85", "1.0.0+21AF26D3----117B344092BD"})
    EXPECT_TRUE(is_semantic_version(good)) << good;
  for (const char* bad :
       {"", "1", "1.0", "1.0.9.1", "01.0.9", "1.00.9", "1.0.09", "v1.0.9", "1.0.9 ", " 1.0.9", "1.0.9-", "1.0.9+",
        "1.0.9-01", "1.0.9-a..b", "1.0.9-a_b", "1.0.9+b+c", "1..9", "a.b.c", "1.0.-9"})
    EXPECT_FALSE(is_semantic_version(bad)) << bad;
}

TEST(AppConfigTest, OneVersionText) {
  EXPECT_EQ(kVersion, "1.0.9");
  // What the program reports and publishes: this text, unless a program
  // links a version object of its own.
  EXPECT_EQ(program_version(), kVersion);
  EXPECT_EQ(kProductName, "Tarnwick Messenger");
  EXPECT_EQ(kIdentifier, "tarnwick.messenger");
  EXPECT_EQ(kPackageName, "tarnwick-messenger");
}

TEST(AppConfigTest, TheDefaultWindowIconIsASixteenPixelPng) {
  auto png = default_window_icon_png();
  ASSERT_GT(png.size(), 33u);
  const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png.begin()));
  auto be32 = [&](size_t at) {
    return uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 | uint32_t(png[at + 2]) << 8 | uint32_t(png[at + 3]);
  };
  EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
  EXPECT_EQ(be32(16), 16u);             // width
  EXPECT_EQ(be32(20), 16u);             // height
  EXPECT_EQ(png[png.size() - 8], 'I');  // ends with the IEND chunk
}

}  // namespace
}  // namespace app_config
