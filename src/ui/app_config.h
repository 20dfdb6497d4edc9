#pragma once
// The application's fixed configuration: identity, version, the content security policy of the
// page and the asset table that holds the whole web interface, compressed into the program at
// build time. Nothing here is read from disk or changed at run time.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/version.h"

namespace pm {

inline constexpr std::string_view kProductName = "Pellomatic Agent";
inline constexpr std::string_view kIdentifier = "com.korvane.pellomatic.agent";
inline constexpr std::string_view kAuthors = "Korvane";
inline constexpr std::string_view kDescription = "Pellomatic desktop agent";
inline constexpr std::string_view kPackageName = "pellomatic-agent";

// The page's own origin: assets are served at kAppScheme://kAppHost/KEY.
inline constexpr std::string_view kAppScheme = "pellomatic";
inline constexpr std::string_view kAppHost = "localhost";
// The origin named in connect-src for the invoke transport.
inline constexpr std::string_view kIpcOrigin = "http://ipc.localhost";

// "pellomatic://localhost/" followed by `key` without its leading "/".
std::string app_url(std::string_view key);
// True when `uri` lies at the page's own origin.
bool is_app_origin(std::string_view uri);

// The policy served with every HTML asset: six directives joined by "; ", connect-src naming
// "ipc:" and `ipc_origin`.
std::string content_security_policy(std::string_view ipc_origin = kIpcOrigin);

// One file of the web interface as stored: its key ("/index.html") and its Brotli stream.
struct EmbeddedAsset {
  const char* key;
  const unsigned char* data;
  std::size_t size;
};

// The whole table, sorted by key (generated at build time).
std::span<const EmbeddedAsset> embedded_assets();

// Decompresses one Brotli stream; nullopt when it is corrupt or truncated.
std::optional<std::string> brotli_decompress(std::string_view compressed);

// The decompressed bytes of the asset `key`; nullopt when the table has no such key or its
// stream is corrupt. Any thread.
std::optional<std::string> asset_bytes(std::string_view key);

// The content type for a key by its extension ("text/html; charset=utf-8" for ".html").
std::string content_type_for(std::string_view key);

// The configuration built once at start: identity and the policy.
struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string csp;
  std::size_t asset_count = 0;
};

// Builds the configuration; checks that the start page is in the asset table (nullopt when it
// is missing, which the caller treats as fatal).
std::optional<AppConfig> build_app_config();

}  // namespace pm
