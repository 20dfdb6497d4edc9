#include <gtest/gtest.h>

#include <set>

#include "ui/app_config.h"

namespace pm {
namespace {

TEST(AppConfig, PolicyIsTheSixDirectivesInOrder) {
  EXPECT_EQ(content_security_policy("http://ipc.localhost"),
            "default-src 'self'; img-src 'self' https: data: asset:; style-src 'self' "
            "'unsafe-inline'; script-src 'self' 'unsafe-inline'; connect-src ipc: "
            "http://ipc.localhost; font-src 'self' data:");
  const auto config = build_app_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->version, kVersion);
  EXPECT_EQ(config->identifier, "com.korvane.pellomatic.agent");
  EXPECT_EQ(config->csp, content_security_policy());
  // No nonce or hash: either would switch 'unsafe-inline' off.
  EXPECT_EQ(config->csp.find("nonce-"), std::string::npos);
  EXPECT_EQ(config->csp.find("sha256-"), std::string::npos);
}

TEST(AppConfig, EveryAssetDecompressesAndTheTableIsSorted) {
  std::set<std::string> keys;
  std::string previous;
  for (const EmbeddedAsset& a : embedded_assets()) {
    ASSERT_NE(a.data, nullptr);
    EXPECT_EQ(a.key[0], '/') << a.key;
    EXPECT_LT(previous, a.key);
    previous = a.key;
    EXPECT_TRUE(asset_bytes(a.key)) << a.key;
    keys.insert(a.key);
  }
  ASSERT_TRUE(keys.count("/index.html"));
  const auto page = asset_bytes("/index.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("<html"), std::string::npos);
  EXPECT_FALSE(asset_bytes("/missing.html"));
  EXPECT_FALSE(asset_bytes("index.html"));  // keys are absolute
}

TEST(AppConfig, TheAnimationFramesMirrorEachOther) {
  ASSERT_TRUE(asset_bytes("/brand/tray-track-1.png"));
  EXPECT_EQ(asset_bytes("/brand/tray-track-23.png"), asset_bytes("/brand/tray-track-1.png"));
  EXPECT_NE(asset_bytes("/brand/tray-track-0.png"), asset_bytes("/brand/tray-track-12.png"));
}

TEST(AppConfig, CorruptOrTruncatedStreamsAreRefused) {
  const EmbeddedAsset& page = [] {
    for (const EmbeddedAsset& a : embedded_assets()) {
      if (std::string_view(a.key) == "/index.html") return a;
    }
    return embedded_assets().front();
  }();
  const std::string stream(reinterpret_cast<const char*>(page.data), page.size);
  ASSERT_TRUE(brotli_decompress(stream));
  // Cut short: the decoder asks for more input at the end, which is corruption.
  EXPECT_FALSE(brotli_decompress(stream.substr(0, stream.size() / 2)));
  EXPECT_FALSE(brotli_decompress(stream + "trailing"));
  std::string flipped = stream;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x5a);
  const auto decoded = brotli_decompress(flipped);
  EXPECT_TRUE(!decoded || *decoded != *brotli_decompress(stream));
  EXPECT_FALSE(brotli_decompress(""));
}

TEST(AppConfig, ContentTypesAndOrigin) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/bridge.js", "text/javascript; charset=utf-8"},
      {"/brand/pm-logo.svg", "image/svg+xml"},
      {"/brand/tray-off.PNG", "image/png"},
      {"/brand/fonts/manrope-latin-500-normal.woff2", "font/woff2"},
      {"/brand/fonts/OFL-Manrope.txt", "text/plain; charset=utf-8"},
      {"/brand.d/noext", "application/octet-stream"},
      {"/file.unknown", "application/octet-stream"},
  };
  for (const auto& [key, type] : cases)
    EXPECT_EQ(content_type_for(key), type) << key;

  EXPECT_EQ(app_url("/index.html"), "pellomatic://localhost/index.html");
  EXPECT_TRUE(is_app_origin("pellomatic://localhost/index.html"));
  EXPECT_FALSE(is_app_origin("pellomatic://localhost.example.com/index.html"));
  EXPECT_FALSE(is_app_origin("http://localhost/index.html"));
  EXPECT_FALSE(is_app_origin("pellomatic://localhost"));
}

}  // namespace
}  // namespace pm
