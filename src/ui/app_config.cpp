/*
 * Builds the page's own URLs and its content security policy, and serves the web assets compiled
 * into the program. asset_bytes finds a key in the build-time table and inflates its Brotli stream
 * through brotli_decompress, while content_type_for picks a type from the key's extension.
 * build_app_config gathers the identity constants, counts the entries that carry data and fails
 * unless the start page decodes.
 */
#include "ui/app_config.h"

#include <brotli/decode.h>

#include <cstdint>
#include <memory>

#include "base/unicode.h"

namespace pm {

std::string app_url(std::string_view key) {
  if (!key.empty() && key.front() == '/') key.remove_prefix(1);
  std::string url(kAppScheme);
  url += "://";
  url += kAppHost;
  url += '/';
  url += key;
  return url;
}

bool is_app_origin(std::string_view uri) {
  const std::string prefix = app_url("");
  // substr clamps to the uri's length, so a uri shorter than the prefix simply compares unequal.
  return uri.substr(0, prefix.size()) == prefix;
}

std::string content_security_policy(std::string_view ipc_origin) {
  std::string csp =
      "default-src 'self'; img-src 'self' https: data: asset:; style-src 'self' "
      "'unsafe-inline'; script-src 'self' 'unsafe-inline'; connect-src ipc: ";
  // The caller's origin joins "ipc:" inside connect-src, and font-src closes the policy.
  csp += ipc_origin;
  csp += "; font-src 'self' data:";
  return csp;
}

std::optional<std::string> brotli_decompress(std::string_view compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  std::size_t avail_in = compressed.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  // Output comes in 16384-byte chunks, and each pass appends only what was written: sizeof buffer
  // - avail_out.
  std::uint8_t buffer[16384];
  for (;;) {
    std::size_t avail_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    const BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                                &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the entry is not what was stored.
        if (avail_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // The buffer filled up; the decoder keeps its place in the input, so the next pass
        // continues with a fresh buffer.
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // All input was given at once: asking for more means the stream was cut short.
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

std::optional<std::string> asset_bytes(std::string_view key) {
  for (const EmbeddedAsset& a : embedded_assets()) {
    // Entries without data are skipped, and the first key that matches one with data wins.
    if (a.data != nullptr && key == a.key) {
      return brotli_decompress(std::string_view(reinterpret_cast<const char*>(a.data), a.size));
    }
  }
  return std::nullopt;
}

std::string content_type_for(std::string_view key) {
  const auto slash = key.rfind('/');
  const auto dot = key.rfind('.');
  // A dot before the last slash belongs to a folder, so "/v1.2/readme" gets the generic type. A
  // trailing dot leaves an empty extension, which matches nothing below.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  // Lowercased, so ".PNG" matches "png".
  const std::string ext = to_lower_ascii(key.substr(dot + 1));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return std::string(type);
  }
  return "application/octet-stream";
}

std::optional<AppConfig> build_app_config() {
  AppConfig config;
  config.product_name = kProductName;
  config.version = kVersion;
  config.identifier = kIdentifier;
  config.package_name = kPackageName;
  config.csp = content_security_policy();
  for (const EmbeddedAsset& a : embedded_assets()) {
    if (a.data != nullptr) ++config.asset_count;
  }
  // The start page is decoded in full, so a corrupt stream fails here as a missing key would.
  if (!asset_bytes("/index.html")) return std::nullopt;
  return config;
}

}  // namespace pm
