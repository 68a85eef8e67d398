/*
 * Resolves requests of the local-page scheme against the compiled-in asset table. The request path
 * is percent-decoded and tried against a fixed list of candidate keys, and the first asset that
 * decompresses is served with a content type chosen by its key's extension. For an HTML document
 * with a non-empty policy, the policy text is parsed into directives. Each nonce placeholder in
 * the body is replaced by its own random number, the nonces and the page's hashes are appended to
 * script-src or style-src, and the header is rebuilt from the directives. The window icon's pixels
 * are built at compile time.
 */
#include "installer/host/page_assets.h"

#include <brotli/decode.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace installer {
namespace {

// Size of each input chunk handed to the decoder and of each output chunk taken from it.
constexpr size_t WORK_BUFFER_BYTES = 4096;

std::optional<std::string> decompress(std::span<const std::uint8_t> compressed) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::nullopt;
    std::string out;
    // Only a starting capacity; later appends grow the string as far as the output needs.
    out.reserve(compressed.size());
    std::array<std::uint8_t, WORK_BUFFER_BYTES> input{};
    std::array<std::uint8_t, WORK_BUFFER_BYTES> output{};
    size_t consumed = 0;
    size_t availableIn = 0;
    const std::uint8_t* nextIn = input.data();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
    for (;;) {
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
            // The loop stops here with the result still NEEDS_MORE_INPUT, so the check after the
            // loop refuses a truncated stream.
            if (consumed == compressed.size()) break;  // the stream ended early
            // A 10000-byte stream is fed as 4096, 4096 and then 1808 bytes.
            availableIn = std::min(WORK_BUFFER_BYTES, compressed.size() - consumed);
            std::memcpy(input.data(), compressed.data() + consumed, availableIn);
            consumed += availableIn;
            nextIn = input.data();
        }
        // On NEEDS_MORE_OUTPUT no new input is copied; availableIn and nextIn carry the unread
        // rest of the current chunk into the next call.
        size_t availableOut = output.size();
        std::uint8_t* nextOut = output.data();
        result = BrotliDecoderDecompressStream(state, &availableIn, &nextIn, &availableOut, &nextOut,
                                               nullptr);
        // The decoder leaves availableOut as the unused room, so the difference is the count
        // written this round.
        out.append(reinterpret_cast<const char*>(output.data()), output.size() - availableOut);
        if (result == BROTLI_DECODER_RESULT_SUCCESS || result == BROTLI_DECODER_RESULT_ERROR) break;
    }
    // Destroyed before either return, so the state is released on every path after it was created.
    BrotliDecoderDestroyInstance(state);
    // Bytes after the end of the stream mean the stored data is not one stream.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || availableIn != 0 ||
        consumed != compressed.size()) {
        return std::nullopt;
    }
    return out;
}

// Returns -1 for any non-hex character, so the caller keeps the '%' and what follows as literal
// text.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Asset keys are plain ASCII, so bytes that do not form UTF-8 can name no asset whether or not
// they are replaced; they are kept as they are and fall back like any other unknown path.
std::string percentDecode(std::string_view text) {
    std::string decoded;
    for (size_t n = 0; n < text.size(); ++n) {
        if (text[n] == '%' && n + 2 < text.size()) {
            int high = hexValue(text[n + 1]);
            int low = hexValue(text[n + 2]);
            if (high >= 0 && low >= 0) {
                // "a%2Fb" decodes to "a/b"; n then skips the two digits already used, while "%zz"
                // is copied unchanged.
                decoded += static_cast<char>(high * 16 + low);
                n += 2;
                continue;
            }
        }
        decoded += text[n];
    }
    return decoded;
}

std::optional<std::uint64_t> freshNonce() {
    std::uint64_t value = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    size_t filled = 0;
    while (filled < sizeof value) {
        // getrandom may fill fewer bytes than asked, so the loop continues from `filled`. EINTR is
        // retried, and any other error gives nothing, which the caller turns into entropyFailed.
        ssize_t count = ::getrandom(bytes + filled, sizeof value - filled, 0);
        if (count < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        filled += static_cast<size_t>(count);
    }
    return value;
}

using Directives = std::vector<std::pair<std::string, std::vector<std::string>>>;

Directives parsePolicy(std::string_view policy) {
    Directives directives;
    size_t start = 0;
    // Using <= lets the text after the last ';' be read too. Parts holding only whitespace yield
    // no words and are dropped, so "default-src 'self'; ;img-src *" gives two directives.
    while (start <= policy.size()) {
        size_t end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        std::string_view part = policy.substr(start, end - start);
        std::vector<std::string> words;
        size_t position = 0;
        while (position < part.size()) {
            size_t wordStart = part.find_first_not_of(" \t\n\r\f", position);
            if (wordStart == std::string_view::npos) break;
            size_t wordEnd = part.find_first_of(" \t\n\r\f", wordStart);
            if (wordEnd == std::string_view::npos) wordEnd = part.size();
            words.emplace_back(part.substr(wordStart, wordEnd - wordStart));
            position = wordEnd;
        }
        if (!words.empty()) {
            // The first word names the directive and the remaining words are its sources; a name
            // given twice is kept twice, and directive() finds the first.
            std::string name = words.front();
            words.erase(words.begin());
            directives.emplace_back(std::move(name), std::move(words));
        }
        start = end + 1;
    }
    return directives;
}

// Returns the first directive with this name, or appends an empty one at the end; the reference is
// used before anything else is added to the vector.
std::vector<std::string>& directive(Directives& directives, const std::string& name) {
    for (auto& [existing, sources] : directives) {
        if (existing == name) return sources;
    }
    directives.emplace_back(name, std::vector<std::string>{});
    return directives.back().second;
}

// Replaces every placeholder by a nonce of its own and adds nonces and hashes to the directive.
bool addNoncesAndHashes(std::string& document, std::string_view placeholder,
                        const std::string& directiveName, const std::vector<std::string>& hashes,
                        Directives& directives) {
    std::vector<std::string> nonces;
    size_t position = 0;
    while ((position = document.find(placeholder, position)) != std::string::npos) {
        auto nonce = freshNonce();
        if (!nonce) return false;
        std::string text = std::to_string(*nonce);
        document.replace(position, placeholder.size(), text);
        // The search resumes after the inserted digits, so each placeholder gets its own nonce and
        // none is scanned twice.
        position += text.size();
        nonces.push_back(std::move(text));
    }
    // With nothing to add, the directive is left as it was and no script-src or style-src is
    // created.
    if (nonces.empty() && hashes.empty()) return true;
    auto& sources = directive(directives, directiveName);
    // Once a script-src or style-src directive exists, default-src no longer applies to that kind,
    // so 'self' is carried over; it is added only once.
    if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) {
        sources.emplace_back("'self'");
    }
    for (const auto& nonce : nonces) sources.push_back("'nonce-" + nonce + "'");
    sources.insert(sources.end(), hashes.begin(), hashes.end());
    return true;
}

// Built at compile time as four bytes per pixel in RGBA order: 128 * 128 * 4 = 65536 bytes.
constexpr std::array<std::uint8_t, WINDOW_ICON_SIZE * WINDOW_ICON_SIZE * 4> ICON_PIXELS = [] {
    std::array<std::uint8_t, WINDOW_ICON_SIZE * WINDOW_ICON_SIZE * 4> pixels{};
    for (size_t n = 0; n < pixels.size(); n += 4) {
        pixels[n] = 26;
        pixels[n + 1] = 58;
        pixels[n + 2] = 64;
        pixels[n + 3] = 255;
    }
    return pixels;
}();

}  // namespace

// The span refers to ICON_PIXELS, which has static storage, so the span stays valid for the
// program's lifetime.
const RawImage DEFAULT_WINDOW_ICON{WINDOW_ICON_SIZE, WINDOW_ICON_SIZE,
                                   std::span<const std::uint8_t>(ICON_PIXELS)};

PageAssets::PageAssets(std::vector<EmbeddedAsset> table, std::vector<std::string> commonScriptHashes,
                       std::map<std::string, std::vector<CspHash>, std::less<>> pageHashes)
    : table_(std::move(table)),
      commonScriptHashes_(std::move(commonScriptHashes)),
      pageHashes_(std::move(pageHashes)) {}

std::optional<std::string> PageAssets::get(std::string_view key) const {
    for (const auto& asset : table_) {
        // The first entry with an equal key wins. A stream that fails to decompress looks the same
        // to the caller as an absent key.
        if (asset.key == key) return decompress(asset.compressed);
    }
    return std::nullopt;
}

std::vector<CspHash> PageAssets::hashes(std::string_view key) const {
    std::vector<CspHash> all;
    // Every common hash is labelled as a script hash.
    for (const auto& hash : commonScriptHashes_) all.push_back({CspHashKind::script, hash});
    auto own = pageHashes_.find(key);
    if (own != pageHashes_.end()) all.insert(all.end(), own->second.begin(), own->second.end());
    return all;
}

std::string contentTypeFor(std::string_view key) {
    static const std::pair<std::string_view, std::string_view> TYPES[] = {
        {".html", "text/html"},        {".js", "text/javascript"},   {".mjs", "text/javascript"},
        {".css", "text/css"},          {".json", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},         {".ico", "image/x-icon"},     {".woff2", "font/woff2"},
        {".txt", "text/plain"},        {".md", "text/markdown"},
    };
    for (const auto& [extension, type] : TYPES) {
        // The first extension in table order that ends the key wins; "/a/b" matches none and gets
        // application/octet-stream.
        if (key.ends_with(extension)) return std::string(type);
    }
    return "application/octet-stream";
}

PageResolution resolvePageRequest(const PageAssets& assets, std::string_view requestPath,
                                  std::string_view policy) {
    // Decoding comes before the leading '/' is stripped, so an encoded slash at the start is
    // stripped as well.
    std::string path = percentDecode(requestPath);
    if (path.starts_with('/')) path.erase(0, 1);
    if (path.empty()) path = "index.html";

    PageResolution resolution;
    std::optional<std::string> body;
    // "/setup" tries "/setup", "/setup.html", "/setup/index.html", then "/index.html". The
    // document is always the last candidate, so notFound results only when the document itself
    // cannot be read.
    for (const std::string& key : {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                   std::string(PAGE_DOCUMENT_KEY)}) {
        body = assets.get(key);
        if (body) {
            resolution.response.key = key;
            break;
        }
    }
    if (!body) return resolution;

    PageResponse& response = resolution.response;
    // The type follows the key actually served, so a path that falls back to the document gets
    // text/html.
    response.contentType = contentTypeFor(response.key);
    // With an empty policy no header is set and the body is served as stored.
    if (response.key.ends_with(".html") && !policy.empty()) {
        Directives directives = parsePolicy(policy);
        std::vector<std::string> scriptHashes;
        std::vector<std::string> styleHashes;
        for (const auto& hash : assets.hashes(response.key)) {
            (hash.kind == CspHashKind::script ? scriptHashes : styleHashes).push_back(hash.value);
        }
        // Scripts are handled first; if their nonce fails, the style placeholders are not touched.
        if (!addNoncesAndHashes(*body, SCRIPT_NONCE_PLACEHOLDER, "script-src", scriptHashes,
                                directives) ||
            !addNoncesAndHashes(*body, STYLE_NONCE_PLACEHOLDER, "style-src", styleHashes,
                                directives)) {
            // The partly rewritten body is never moved into the response.
            resolution.outcome = PageRequestOutcome::entropyFailed;
            return resolution;
        }
        std::string header;
        // Directives keep their parsed order, with new ones last: "default-src 'self'" plus one
        // script nonce 7 gives "default-src 'self'; script-src 'self' 'nonce-7'".
        for (const auto& [name, sources] : directives) {
            if (!header.empty()) header += "; ";
            header += name;
            for (const auto& source : sources) header += " " + source;
        }
        response.contentSecurityPolicy = std::move(header);
    }
    response.body = std::move(*body);
    resolution.outcome = PageRequestOutcome::served;
    return resolution;
}

}  // namespace installer
