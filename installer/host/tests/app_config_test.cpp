/*
 * Tests the link allow pattern, the version parser and the compiled-in application configuration.
 * isAllowedLink compiles LINK_ALLOW_PATTERN once and judges each link against it, while siteHost
 * reads the site's host back out of that same pattern, so the admitted and refused links below
 * follow the pattern and are never written out twice. Further tests check that the generated page
 * module embeds the same pattern text, that a broken pattern reports its anchored form, and that
 * buildApplicationContext fills the config, package, assets and spawn scope with the expected
 * values.
 */
#include "installer/host/app_config.h"

#include <fstream>

#include <gtest/gtest.h>

#include "link_allow_pattern.h"

namespace installer {
namespace {

// Whether the whole link matches LINK_ALLOW_PATTERN as the opener compiles it.
bool isAllowedLink(std::string_view link) {
    // The static is built on the first call and shared by every later call in the test process;
    // compile returns either a LinkAllowList or an error string.
    static const auto compiled = LinkAllowList::compile(LINK_ALLOW_PATTERN);
    // On a compile error get_if yields null, so every link is refused and the admitted loop fails
    // by expectation rather than by a crash.
    const auto* list = std::get_if<LinkAllowList>(&compiled);
    return list != nullptr && list->admits(link);
}

std::string siteHost() {
    // The host as it stands in the pattern, with its dots unescaped.
    std::string_view pattern = LINK_ALLOW_PATTERN;
    // The pattern must open with this group; EXPECT_TRUE only records a failure, so the parse goes
    // on regardless, and the host runs from there to the first '/'.
    constexpr std::string_view START = "(?:https://";
    EXPECT_TRUE(pattern.starts_with(START));
    std::string_view rest = pattern.substr(START.size());
    std::string host(rest.substr(0, rest.find('/')));
    std::string plain;
    for (size_t n = 0; n < host.size(); ++n) {
        // Dropping each backslash turns the escaped dot back into a plain one, so host text a\.b
        // yields a.b.
        if (host[n] == '\\') continue;
        plain += host[n];
    }
    return plain;
}

TEST(LinkAllowPattern, AdmitsExactlyTheSevenLinks) {
    std::string site = "https://" + siteHost();
    std::vector<std::string> admitted;
    // Each of the four modes gives one onboarding link, with its parameters always in this fixed
    // order.
    for (const char* mode : {"core-stack", "owner-restore", "contractor-va-workstation", "client-operator-machine"}) {
        admitted.push_back(site + "/onboarding?path=restore&restore=" + mode + "&bootstrap=complete&done=1&step=3");
    }
    admitted.push_back(site + "/qvor-core/prompts/CLAUDE-CODE-AI-STACK-SETUP-PROMPT.template.md");
    admitted.push_back(site + "/qvor-core/prompts/PELLAM-POST-INSTALL-AUDIT-PROMPT.template.md");
    admitted.push_back("x-apple.systempreferences:com.apple.Software-Update-Settings.extension");
    for (const auto& link : admitted) EXPECT_TRUE(isAllowedLink(link)) << link;

    std::string receipt = site + "/onboarding?path=restore&restore=owner-restore&bootstrap=complete&done=1&step=3";
    std::string prompt = site + "/qvor-core/prompts/CLAUDE-CODE-AI-STACK-SETUP-PROMPT.template.md";
    // With its first dot replaced by 'x', this host would match only if the pattern's dot were an
    // unescaped regex wildcard, so refusing it shows that the dot is escaped.
    std::string hostWithDotAsAnyCharacter = siteHost();
    hostWithDotAsAnyCharacter[hostWithDotAsAnyCharacter.find('.')] = 'x';
    // Each refused link differs from an admitted one in a single way: scheme, unknown mode,
    // reordered parameters, trailing or leading text, letter case, a longer suffix or a lookalike
    // host. Together they show that the match is whole-string, case-sensitive and order-sensitive.
    const std::string refused[] = {
        "",
        "http://" + siteHost() + "/onboarding?path=restore&restore=owner-restore&bootstrap=complete&done=1&step=3",
        site + "/onboarding?path=restore&restore=fifth-mode&bootstrap=complete&done=1&step=3",
        site + "/onboarding?restore=owner-restore&path=restore&bootstrap=complete&done=1&step=3",
        receipt + "&extra=1",
        receipt + "/",
        receipt + "#top",
        " " + receipt,
        receipt + "\n",
        "https://" + hostWithDotAsAnyCharacter + "/qvor-core/prompts/CLAUDE-CODE-AI-STACK-SETUP-PROMPT.template.md",
        "https://evil.example/?" + receipt,
        site + ".evil.example/qvor-core/prompts/CLAUDE-CODE-AI-STACK-SETUP-PROMPT.template.md",
        site + "/QVOR-CORE/prompts/CLAUDE-CODE-AI-STACK-SETUP-PROMPT.template.md",
        site + "/qvor-core/Prompts/CLAUDE-CODE-AI-STACK-SETUP-PROMPT.template.md",
        site + "/qvor-core/prompts/CLAUDE-CODE-AI-STACK-SETUP-PROMPT.template",
        site + "/qvor-core/prompts/claude-code-ai-stack-setup-prompt.template.md",
        prompt + "?x",
        "HTTPS://" + siteHost() + "/qvor-core/prompts/CLAUDE-CODE-AI-STACK-SETUP-PROMPT.template.md",
        "x-apple.systempreferences:com.apple.preference.security",
        "x-apple.systempreferences:com.apple.Software-Update-Settings.extensions",
        "x-apple.systempreferencesXcom.apple.Software-Update-Settings.extension",
        "file:///etc/passwd",
    };
    for (const auto& link : refused) EXPECT_FALSE(isAllowedLink(link)) << link;
}

TEST(LinkAllowPattern, ThePageModuleCarriesTheSamePattern) {
    std::ifstream in(INSTALLER_LINK_PATTERN_JS);
    ASSERT_TRUE(in) << "generated page module missing: " << INSTALLER_LINK_PATTERN_JS;
    std::string module{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The page receives the pattern inside a String.raw template literal, so its backslashes pass
    // through unchanged.
    std::string expected = "export const LINK_ALLOW_PATTERN = String.raw`" + std::string(LINK_ALLOW_PATTERN) + "`;";
    EXPECT_NE(module.find(expected), std::string::npos) << module;
    // A backtick would end the literal and "${" would open a substitution, and either one would
    // change the pattern the page sees.
    EXPECT_EQ(std::string(LINK_ALLOW_PATTERN).find('`'), std::string::npos);
    EXPECT_EQ(std::string(LINK_ALLOW_PATTERN).find("${"), std::string::npos);
}

TEST(LinkAllowPattern, ABrokenPatternReportsTheAnchoredText) {
    auto compiled = LinkAllowList::compile("(?:unclosed");
    ASSERT_TRUE(std::holds_alternative<std::string>(compiled));
    // The reported text shows that compile wraps the raw pattern as ^(?:unclosed$ before compiling
    // it.
    EXPECT_TRUE(std::get<std::string>(compiled).starts_with("invalid regex ^(?:unclosed$: "))
        << std::get<std::string>(compiled);
    auto fine = LinkAllowList::compile("a|b");
    ASSERT_TRUE(std::holds_alternative<LinkAllowList>(fine));
    // The anchors bind the whole alternation, not only its ends.
    EXPECT_FALSE(std::get<LinkAllowList>(fine).admits("ab"));
}

TEST(SemanticVersion, ParsesTheVersionText) {
    auto version = parseSemanticVersion("2.0.0");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->major, 2u);
    EXPECT_EQ(version->minor, 0u);
    EXPECT_EQ(version->patch, 0u);
    EXPECT_TRUE(version->preRelease.empty());
    EXPECT_TRUE(version->buildMetadata.empty());
    auto full = parseSemanticVersion("1.12.3-rc.1+build.5");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->minor, 12u);
    EXPECT_EQ(full->preRelease, "rc.1");
    EXPECT_EQ(full->buildMetadata, "build.5");
    // Each of these is refused: missing or extra parts, a leading zero, a non-digit, an empty
    // pre-release or build after '-' or '+', a 'v' prefix, and an empty component.
    for (const char* bad : {"", "2", "2.0", "2.0.0.0", "02.0.0", "2.0.x", "2.0.0-", "2.0.0+", "v2.0.0", "2..0"}) {
        EXPECT_FALSE(parseSemanticVersion(bad)) << bad;
    }
}

TEST(ApplicationContext, HoldsTheCompiledInConfiguration) {
    // The PageAssets carries one hash string; the check on /index.html below expects exactly one
    // hash.
    ApplicationContext context = buildApplicationContext(PageAssets({}, {"'sha256-x'"}, {}));
    const ApplicationConfig& config = context.config;
    EXPECT_EQ(config.productName, "Tessel Core Installer");
    EXPECT_EQ(config.version, "2.0.0");
    EXPECT_EQ(config.identifier, generated::BUNDLE_IDENTIFIER);
    ASSERT_EQ(config.windows.size(), 1u);
    const WindowConfig& window = config.windows[0];
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.url, "index.html");
    EXPECT_EQ(window.title, "Tessel Core Installer");
    EXPECT_EQ(window.width, 760.0);
    EXPECT_EQ(window.height, 560.0);
    EXPECT_FALSE(window.x || window.y || window.minWidth || window.maxWidth || window.minHeight || window.maxHeight);
    EXPECT_FALSE(window.centered);
    EXPECT_TRUE(window.resizable && window.visible && window.focused && window.decorations);
    EXPECT_FALSE(window.zoomHotkeysEnabled || window.useHttpsScheme || window.fullscreen);
    EXPECT_EQ(config.security.contentSecurityPolicy, "default-src 'self'");
    EXPECT_FALSE(config.security.developmentContentSecurityPolicy);
    EXPECT_FALSE(config.security.assetProtocolEnabled);
    EXPECT_FALSE(config.withGlobalApi);
    ASSERT_EQ(config.serviceSettings.size(), 1u);
    // The shell's open setting holds the very pattern text that the opener compiles, so both come
    // from one source.
    EXPECT_EQ(config.serviceSettings.at("shell"), (nlohmann::json{{"open", std::string(LINK_ALLOW_PATTERN)}}));

    EXPECT_EQ(context.package.name, "Tessel Core Installer");
    EXPECT_EQ(context.package.packageName, "qvor-core-installer");
    EXPECT_EQ(context.package.version.major, 2u);
    EXPECT_EQ(context.package.authors, "");
    EXPECT_FALSE(context.applicationIcon);
    EXPECT_EQ(context.defaultWindowIcon, &DEFAULT_WINDOW_ICON);
    ASSERT_TRUE(context.assets);
    EXPECT_EQ(context.assets->hashes("/index.html").size(), 1u);
    EXPECT_TRUE(context.extraPageScripts.empty());

    // at() throws if the scope or its first allow entry is missing, and the test then fails with
    // an exception rather than an assertion.
    const auto& spawnScope = context.capability.operationScopes.at(SPAWN_SCOPE).allow.at(0);
    EXPECT_EQ(spawnScope.at("cmd"), workerScriptPath().string());
    EXPECT_EQ(spawnScope.at("name"), "bootstrap");
}

}  // namespace
}  // namespace installer
