// The page's files as compiled into the executable (brotli-compressed, with the module script's
// SHA-256 policy hash computed at build time), the resolution of a request of the local-page scheme
// to one of them with the content-security-policy header of HTML responses, and the window icon.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace installer {

// The scheme and host under which the window's local pages are served; the start page is
// "tessel://localhost/index.html".
inline constexpr std::string_view LOCAL_PAGE_SCHEME = "tessel";
inline constexpr std::string_view LOCAL_PAGE_HOST = "localhost";

inline constexpr std::string_view PAGE_DOCUMENT_KEY = "/index.html";
inline constexpr std::string_view MODULE_SCRIPT_KEY = "/assets/index-Cb6voLJo.js";

// Tokens in a served HTML document that are replaced by a fresh nonce for every response. The page
// document carries the style token as the value of its style element's "nonce" attribute.
inline constexpr std::string_view STYLE_NONCE_PLACEHOLDER = "__TESSEL_STYLE_NONCE__";
inline constexpr std::string_view SCRIPT_NONCE_PLACEHOLDER = "__TESSEL_SCRIPT_NONCE__";

struct EmbeddedAsset {
    std::string_view key;
    std::span<const std::uint8_t> compressed;  // one brotli stream
};

enum class CspHashKind { script, style };

struct CspHash {
    CspHashKind kind;
    std::string value;  // "'sha256-<base64>'"
};

class PageAssets {
public:
    PageAssets(std::vector<EmbeddedAsset> table, std::vector<std::string> commonScriptHashes,
               std::map<std::string, std::vector<CspHash>, std::less<>> pageHashes);

    // The decompressed bytes, decompressed anew on every call; nothing for an absent key or a
    // stream that does not decompress.
    [[nodiscard]] std::optional<std::string> get(std::string_view key) const;

    // The common script hashes followed by the key's own hashes.
    [[nodiscard]] std::vector<CspHash> hashes(std::string_view key) const;

    // The table in stored order, still compressed.
    [[nodiscard]] const std::vector<EmbeddedAsset>& entries() const { return table_; }

private:
    std::vector<EmbeddedAsset> table_;
    std::vector<std::string> commonScriptHashes_;
    std::map<std::string, std::vector<CspHash>, std::less<>> pageHashes_;
};

// The installer's own page, generated at build time from the page build's output (library
// installer_page_assets).
[[nodiscard]] PageAssets embeddedPageAssets();

// One response of the local-page scheme.
struct PageResponse {
    std::string key;                  // the asset served
    std::string body;
    std::string contentType;          // "text/html", "text/javascript", ...
    std::optional<std::string> contentSecurityPolicy;  // only for HTML documents
};

enum class PageRequestOutcome { served, notFound, entropyFailed };

struct PageResolution {
    PageRequestOutcome outcome = PageRequestOutcome::notFound;
    PageResponse response;
};

// Resolves a request path (the URL's path only, still percent-encoded, without query or fragment):
// "/" and "" give the document; a missing key falls back to path + ".html", path + "/index.html",
// then "index.html".
// HTML documents get their nonce placeholders replaced and the policy header built from `policy`
// (the configured "default-src 'self'"). entropyFailed means no nonce could be made: the caller
// must stop.
[[nodiscard]] PageResolution resolvePageRequest(const PageAssets& assets,
                                                std::string_view requestPath,
                                                std::string_view policy);

// The content type served for a key, by its extension.
[[nodiscard]] std::string contentTypeFor(std::string_view key);

// The window icon: 128 x 128 RGBA, rows top to bottom, every pixel (26, 58, 64, 255).
struct RawImage {
    std::uint32_t width;
    std::uint32_t height;
    std::span<const std::uint8_t> rgba;
};
inline constexpr std::uint32_t WINDOW_ICON_SIZE = 128;
extern const RawImage DEFAULT_WINDOW_ICON;

}  // namespace installer
