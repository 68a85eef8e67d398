/*
 * Checks the embedded page assets. Entries are kept compressed and decompressed on get, and
 * documents carry CSP hashes. resolvePageRequest maps a request path to an entry through its
 * fallbacks, and each served HTML document gets fresh nonces in place of its placeholders plus a
 * matching Content-Security-Policy header. A fixture set generated from the fixture page directory
 * is compared byte for byte with the files on disk. The build's own embedded set is checked for
 * what serving relies on, using helpers that split a policy on "; " to inspect each directive.
 */
#include "installer/host/page_assets.h"

#include <openssl/evp.h>

#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace installer {

PageAssets fixturePageAssets();  // generated from tests/fixtures/page by the embedding tool

namespace {

// Base policy handed to resolvePageRequest. The served header must keep it as its default-src
// directive and add script-src and style-src.
constexpr std::string_view POLICY = "default-src 'self'";

// Reads a fixture file as raw bytes. A missing file records a failure and yields an empty string,
// so later comparisons fail instead of crashing.
std::string fixtureFile(const std::string& relative) {
    std::ifstream in(std::string(INSTALLER_FIXTURE_PAGE_DIR) + "/" + relative, std::ios::binary);
    if (!in) ADD_FAILURE() << "fixture missing: " << relative;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Base64 of the SHA-256 digest, the form CSP hash sources use. 32 digest bytes encode to 44
// characters plus the terminator EVP_EncodeBlock writes, so 64 bytes of buffer hold it.
std::string sha256Base64(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    unsigned char text[64] = {};
    EVP_EncodeBlock(text, digest, static_cast<int>(length));
    return reinterpret_cast<char*>(text);
}

// Splits on each "; " separator, so "a; b" gives "a" and "b". Because the loop runs while start is
// at most the size, an empty header gives one empty directive and a trailing separator adds an
// empty last entry.
std::vector<std::string> splitDirectives(const std::string& header) {
    std::vector<std::string> directives;
    size_t start = 0;
    while (start <= header.size()) {
        size_t end = header.find("; ", start);
        if (end == std::string::npos) end = header.size();
        directives.push_back(header.substr(start, end - start));
        start = end + 2;
    }
    return directives;
}

// Returns the first directive that starts with the name plus a space, so "script-src" never
// matches "script-src-elem". An empty string means none was found.
std::string directiveNamed(const std::string& header, const std::string& name) {
    for (const auto& directive : splitDirectives(header)) {
        if (directive.starts_with(name + " ")) return directive;
    }
    return {};
}

TEST(PageAssets, StoresCompressedAndServesTheOriginalBytes) {
    PageAssets assets = fixturePageAssets();
    // The fixture holds four entries, and the first two keys pin the order in which entries are
    // kept.
    ASSERT_EQ(assets.entries().size(), 4u);
    EXPECT_EQ(assets.entries()[0].key, "/assets/index-Cb6voLJo.js");
    EXPECT_EQ(assets.entries()[1].key, "/index.html");
    EXPECT_EQ(assets.get("/index.html"), fixtureFile("index.html"));
    EXPECT_EQ(assets.get("/assets/index-Cb6voLJo.js"), fixtureFile("assets/index-Cb6voLJo.js"));
    EXPECT_EQ(assets.get("/guide/index.html"), fixtureFile("guide/index.html"));
    // The stored size differs from the file's, showing the entry holds compressed bytes that get
    // expands.
    EXPECT_NE(assets.entries()[1].compressed.size(), fixtureFile("index.html").size());
    // Lookup is by exact key: no leading slash is added, letter case is not folded, and an empty
    // key finds nothing.
    EXPECT_FALSE(assets.get("index.html"));
    EXPECT_FALSE(assets.get("/INDEX.html"));
    EXPECT_FALSE(assets.get(""));
}

TEST(PageAssets, ScriptHashIsTheDigestOfTheServedScript) {
    PageAssets assets = fixturePageAssets();
    auto hashes = assets.hashes("/index.html");
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0].kind, CspHashKind::script);
    std::string script = *assets.get("/assets/index-Cb6voLJo.js");
    // The value is quoted as a CSP source: 8 characters of 'sha256-, 44 of base64 and a closing
    // quote make 53.
    EXPECT_EQ(hashes[0].value, "'sha256-" + sha256Base64(script) + "'");
    EXPECT_EQ(hashes[0].value.size(), 53u);
    // Keys without page hashes still carry the common script hash.
    EXPECT_EQ(assets.hashes("/assets/index-Cb6voLJo.js").size(), 1u);
}

TEST(PageAssets, BrokenStreamsCountAsMissing) {
    PageAssets good = fixturePageAssets();
    // Broken entries are built from the fixture's compressed document: its first half, the whole
    // with one extra zero byte, unrelated bytes, and nothing at all. Each must count as missing
    // rather than yield partial text.
    auto stored = good.entries()[1].compressed;
    static const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x01};
    std::vector<std::uint8_t> trailing(stored.begin(), stored.end());
    trailing.push_back(0);
    PageAssets broken({{"/index.html", std::span<const std::uint8_t>(garbage)},
                       {"/truncated.html", stored.first(stored.size() / 2)},
                       {"/trailing.html", std::span<const std::uint8_t>(trailing)},
                       {"/empty.html", {}}},
                      {}, {});
    EXPECT_FALSE(broken.get("/index.html"));
    EXPECT_FALSE(broken.get("/truncated.html"));
    EXPECT_FALSE(broken.get("/trailing.html"));
    EXPECT_FALSE(broken.get("/empty.html"));
    // Here even the fallback document is unreadable, so the request ends notFound.
    EXPECT_EQ(resolvePageRequest(broken, "/truncated.html", POLICY).outcome, PageRequestOutcome::notFound);

    // A document that does not decompress falls back to the next candidate.
    PageAssets fallback({{"/about.html", std::span<const std::uint8_t>(garbage)},
                         {"/index.html", stored}},
                        {}, {});
    // /about first tries /about.html, which does not decompress, and then lands on /index.html.
    auto resolved = resolvePageRequest(fallback, "/about", POLICY);
    EXPECT_EQ(resolved.outcome, PageRequestOutcome::served);
    EXPECT_EQ(resolved.response.key, "/index.html");
}

TEST(PageRequestPath, ResolvesWithItsFallbacks) {
    PageAssets assets = fixturePageAssets();
    // Request paths and the entry each must serve. A missing leading slash is added, percent
    // escapes are decoded, and a bare name tries .html and then /index.html below it. Unknown
    // routes, wrong letter case and bad escapes fall back to the main document.
    struct Case {
        const char* path;
        const char* key;
        const char* contentType;
    } cases[] = {
        {"", "/index.html", "text/html"},
        {"/", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"index.html", "/index.html", "text/html"},
        {"/index", "/index.html", "text/html"},
        {"/assets/index-Cb6voLJo.js", "/assets/index-Cb6voLJo.js", "text/javascript"},
        {"/assets/index%2DCb6voLJo.js", "/assets/index-Cb6voLJo.js", "text/javascript"},
        {"/%61bout", "/about.html", "text/html"},
        {"/about", "/about.html", "text/html"},
        {"/about.html", "/about.html", "text/html"},
        {"/guide", "/guide/index.html", "text/html"},
        {"/settings", "/index.html", "text/html"},
        {"/settings/deeper/x.js", "/index.html", "text/html"},
        {"//index.html", "/index.html", "text/html"},
        {"/assets/INDEX-Cb6voLJo.js", "/index.html", "text/html"},
        {"/bad%zz%", "/index.html", "text/html"},
        {"/%ff%fe", "/index.html", "text/html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto resolved = resolvePageRequest(assets, c.path, POLICY);
        ASSERT_EQ(resolved.outcome, PageRequestOutcome::served);
        EXPECT_EQ(resolved.response.key, c.key);
        EXPECT_EQ(resolved.response.contentType, c.contentType);
        // Only HTML documents carry a Content-Security-Policy header.
        EXPECT_EQ(resolved.response.contentSecurityPolicy.has_value(),
                  std::string_view(c.key).ends_with(".html"));
    }
    auto script = resolvePageRequest(assets, "/assets/index-Cb6voLJo.js", POLICY);
    EXPECT_EQ(script.response.body, fixtureFile("assets/index-Cb6voLJo.js"));

    // Without a document nothing is left to fall back to.
    auto stored = assets.entries()[0].compressed;
    // With only the script stored, an unknown route has no document to fall back to, while the
    // script itself is still served.
    PageAssets scriptOnly({{"/assets/index-Cb6voLJo.js", stored}}, {}, {});
    EXPECT_EQ(resolvePageRequest(scriptOnly, "/settings", POLICY).outcome, PageRequestOutcome::notFound);
    EXPECT_EQ(resolvePageRequest(scriptOnly, "/assets/index-Cb6voLJo.js", POLICY).outcome,
              PageRequestOutcome::served);
}

TEST(ContentSecurityPolicy, EveryLoadGetsAFreshStyleNonceThatMatchesTheDocument) {
    PageAssets assets = fixturePageAssets();
    std::string hash = assets.hashes("/index.html")[0].value;
    std::set<std::string> nonces;
    // Each load's nonce is decimal without leading zeros and appears both in the style element and
    // in the header's style-src.
    for (int load = 0; load < 2; ++load) {
        auto resolved = resolvePageRequest(assets, "/", POLICY);
        ASSERT_EQ(resolved.outcome, PageRequestOutcome::served);
        const std::string& header = *resolved.response.contentSecurityPolicy;
        const std::string& document = resolved.response.body;
        // No placeholder may survive into the served document.
        EXPECT_EQ(document.find(STYLE_NONCE_PLACEHOLDER), std::string::npos);

        std::smatch inDocument;
        ASSERT_TRUE(std::regex_search(document, inDocument, std::regex(R"re(<style nonce="([0-9]+)">)re")));
        std::smatch inHeader;
        ASSERT_TRUE(std::regex_search(header, inHeader, std::regex(R"re('nonce-([0-9]+)')re")));
        EXPECT_EQ(inDocument[1], inHeader[1]);
        EXPECT_TRUE(inDocument[1].str() == "0" || inDocument[1].str()[0] != '0');
        nonces.insert(inDocument[1]);

        // Exactly three directives: the given default-src, script-src with 'self' and the
        // document's script hash, and style-src with 'self' and this load's nonce.
        auto directives = splitDirectives(header);
        EXPECT_EQ(directives.size(), 3u) << header;
        EXPECT_EQ(directiveNamed(header, "default-src"), "default-src 'self'");
        EXPECT_EQ(directiveNamed(header, "script-src"), "script-src 'self' " + hash);
        EXPECT_EQ(directiveNamed(header, "style-src"), "style-src 'self' 'nonce-" + inHeader[1].str() + "'");
        // Only the placeholder changed.
        std::string restored = document;
        // Putting the placeholder back over the nonce must give the fixture file exactly, so
        // nothing else in the document was rewritten.
        restored.replace(static_cast<size_t>(inDocument.position(1)), inDocument[1].length(),
                         STYLE_NONCE_PLACEHOLDER);
        EXPECT_EQ(restored, fixtureFile("index.html"));
    }
    // Two loads yield two different nonces, so the nonce is chosen per response.
    EXPECT_EQ(nonces.size(), 2u);
}

TEST(ContentSecurityPolicy, EachPlaceholderGetsItsOwnNonceInDocumentOrder) {
    PageAssets assets = fixturePageAssets();
    // This policy already lists script-src sources. The served header must keep them in order and
    // append to them without repeating 'self'.
    auto resolved = resolvePageRequest(assets, "/about", "default-src 'self'; script-src 'self' https:");
    ASSERT_EQ(resolved.outcome, PageRequestOutcome::served);
    const std::string& document = resolved.response.body;
    const std::string& header = *resolved.response.contentSecurityPolicy;
    std::regex style(R"re(<style nonce="([0-9]+)">)re");
    std::vector<std::string> styleNonces;
    // Collects the style nonces in document order. Two placeholders get two different nonces,
    // listed in style-src in the same order.
    for (std::sregex_iterator it(document.begin(), document.end(), style), end; it != end; ++it) {
        styleNonces.push_back((*it)[1]);
    }
    ASSERT_EQ(styleNonces.size(), 2u);
    EXPECT_NE(styleNonces[0], styleNonces[1]);
    EXPECT_EQ(directiveNamed(header, "style-src"),
              "style-src 'self' 'nonce-" + styleNonces[0] + "' 'nonce-" + styleNonces[1] + "'");
    std::smatch script;
    ASSERT_TRUE(std::regex_search(document, script, std::regex(R"re(<script nonce="([0-9]+)">)re")));
    // 'self' is not repeated; the nonce and the hash follow the configured sources.
    EXPECT_EQ(directiveNamed(header, "script-src"), "script-src 'self' https: 'nonce-" + script[1].str() +
                                                        "' " + assets.hashes("/about.html")[0].value);
}

TEST(InstallerPage, TheBuildEmbedsTheDocumentAndScriptWithTheScriptsHash) {
    // The build embeds exactly the module script and the page document, and neither is empty when
    // stored.
    PageAssets assets = embeddedPageAssets();
    ASSERT_EQ(assets.entries().size(), 2u);
    EXPECT_EQ(assets.entries()[0].key, MODULE_SCRIPT_KEY);
    EXPECT_EQ(assets.entries()[1].key, PAGE_DOCUMENT_KEY);
    auto script = assets.get(MODULE_SCRIPT_KEY);
    auto document = assets.get(PAGE_DOCUMENT_KEY);
    ASSERT_TRUE(script && document);
    for (const auto& asset : assets.entries()) EXPECT_GT(asset.compressed.size(), 0u) << asset.key;

    auto hashes = assets.hashes(PAGE_DOCUMENT_KEY);
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0].kind, CspHashKind::script);
    EXPECT_EQ(hashes[0].value, "'sha256-" + sha256Base64(*script) + "'");

    // What serving relies on: the style element carries the style placeholder, the document has no
    // script placeholder, and it loads the script as a module.
    EXPECT_NE(document->find(std::string("<style nonce=\"") + std::string(STYLE_NONCE_PLACEHOLDER) + "\">"),
              std::string::npos);
    EXPECT_EQ(document->find(SCRIPT_NONCE_PLACEHOLDER), std::string::npos);
    EXPECT_TRUE(std::regex_search(*document, std::regex(R"re(<script type="module"[^>]* src="/assets/index-Cb6voLJo\.js">)re")));

    std::set<std::string> nonces;
    // Each load of the embedded page gets its own style nonce. script-src admits the module only
    // through its hash, since the document has no script placeholder.
    for (int load = 0; load < 2; ++load) {
        auto served = resolvePageRequest(assets, "/", POLICY);
        ASSERT_EQ(served.outcome, PageRequestOutcome::served);
        EXPECT_EQ(served.response.key, PAGE_DOCUMENT_KEY);
        EXPECT_EQ(served.response.contentType, "text/html");
        std::smatch inDocument;
        ASSERT_TRUE(std::regex_search(served.response.body, inDocument,
                                      std::regex(R"re(<style nonce="([0-9]+)">)re")));
        const std::string& header = *served.response.contentSecurityPolicy;
        EXPECT_EQ(splitDirectives(header).size(), 3u) << header;
        EXPECT_EQ(directiveNamed(header, "default-src"), "default-src 'self'");
        EXPECT_EQ(directiveNamed(header, "script-src"), "script-src 'self' " + hashes[0].value);
        EXPECT_EQ(directiveNamed(header, "style-src"), "style-src 'self' 'nonce-" + inDocument[1].str() + "'");
        nonces.insert(inDocument[1]);
    }
    EXPECT_EQ(nonces.size(), 2u);

    // The script is served byte for byte as text/javascript, without a policy header.
    auto served = resolvePageRequest(assets, MODULE_SCRIPT_KEY, POLICY);
    ASSERT_EQ(served.outcome, PageRequestOutcome::served);
    EXPECT_EQ(served.response.body, *script);
    EXPECT_EQ(served.response.contentType, "text/javascript");
    EXPECT_FALSE(served.response.contentSecurityPolicy);
}

TEST(WindowIcon, IsAUniformOpaqueDarkTealSquare) {
    // 128 × 128 pixels at four bytes each make 65,536 bytes. Every pixel carries the same three
    // colour values and alpha 255.
    ASSERT_EQ(DEFAULT_WINDOW_ICON.width, 128u);
    ASSERT_EQ(DEFAULT_WINDOW_ICON.height, 128u);
    ASSERT_EQ(DEFAULT_WINDOW_ICON.rgba.size(), 65536u);
    for (size_t n = 0; n < DEFAULT_WINDOW_ICON.rgba.size(); n += 4) {
        ASSERT_EQ(DEFAULT_WINDOW_ICON.rgba[n], 26) << n;
        ASSERT_EQ(DEFAULT_WINDOW_ICON.rgba[n + 1], 58) << n;
        ASSERT_EQ(DEFAULT_WINDOW_ICON.rgba[n + 2], 64) << n;
        ASSERT_EQ(DEFAULT_WINDOW_ICON.rgba[n + 3], 255) << n;
    }
}

}  // namespace
}  // namespace installer
