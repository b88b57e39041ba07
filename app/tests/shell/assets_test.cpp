// The embedded page: every file of the front end's build is in the table under its path and
// comes back byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "desktop/assets.hpp"

namespace fs = std::filesystem;

namespace {

// Binary mode keeps line ends untouched, which a byte comparison needs. A file that can't be
// opened comes back as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(EmbeddedAssets, EveryBuiltFileIsServedByteForByte) {
  const fs::path dist = TUQ_WEB_DIST;
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    // generic_string gives forward slashes on each platform, so a file a.js in the folder assets
    // becomes "/assets/a.js".
    const std::string path = "/" + fs::relative(entry.path(), dist).generic_string();
    paths.insert(path);
    const tuq::EmbeddedAsset* asset = tuq::find_asset(path);
    ASSERT_NE(asset, nullptr) << path;
    auto bytes = tuq::asset_bytes(*asset);
    ASSERT_TRUE(bytes.has_value()) << path;
    EXPECT_EQ(*bytes, read_file(entry.path())) << path;
  }
  // The loop shows that each built file is in the table; equal counts then rule out entries
  // without a file behind them.
  EXPECT_EQ(paths.size(), tuq::embedded_assets().size());
  EXPECT_TRUE(paths.count("/index.html"));
}

TEST(EmbeddedAssets, LookUpIsExact) {
  ASSERT_NE(tuq::find_asset("/index.html"), nullptr);
  // The look-up does no normalising: "/" doesn't stand for the index page, and letter case, a
  // trailing slash or ".." makes a path miss.
  for (const char* path : {"", "/", "index.html", "/INDEX.HTML", "/index.html/", "/index.htm", "/../index.html",
                           "/assets/", "/assets/missing.js"}) {
    EXPECT_EQ(tuq::find_asset(path), nullptr) << path;
  }
}

TEST(EmbeddedAssets, TypesFollowTheFileKind) {
  for (const auto& asset : tuq::embedded_assets()) {
    const std::string_view path = asset.path;
    std::string_view want;
    if (path.ends_with(".html")) want = "text/html";
    if (path.ends_with(".js")) want = "text/javascript";
    if (path.ends_with(".css")) want = "text/css";
    if (path.ends_with(".svg")) want = "image/svg+xml";
    if (path.ends_with(".woff2")) want = "font/woff2";
    // A file kind not listed above leaves want empty, and its type goes unchecked.
    if (!want.empty()) {
      EXPECT_EQ(asset.mime, want) << path;
    }
    // The stored form may outgrow the plain one, but by less than 64 bytes: 100 plain bytes allow
    // at most 163.
    EXPECT_LT(asset.size, asset.plain_size + 64) << path;
  }
}

TEST(EmbeddedAssets, CorruptEntryIsRefused) {
  const tuq::EmbeddedAsset* index = tuq::find_asset("/index.html");
  ASSERT_NE(index, nullptr);
  // The damage is done to copies of the entry: first half of its stored bytes are cut off, then
  // the recorded plain size is one too high. Both have to give no bytes instead of a partial or
  // mismatched page.
  tuq::EmbeddedAsset shorter = *index;
  shorter.size = index->size / 2;
  EXPECT_FALSE(tuq::asset_bytes(shorter).has_value());
  tuq::EmbeddedAsset wrong_size = *index;
  wrong_size.plain_size = index->plain_size + 1;
  EXPECT_FALSE(tuq::asset_bytes(wrong_size).has_value());
}

}  // namespace
