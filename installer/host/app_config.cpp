/*
 * Compiles the link allow-list, parses version text and assembles the ApplicationContext the shell
 * starts from. LinkAllowList::compile turns a regex compile error into a returned message instead
 * of an exception, and admits then accepts a link only when the whole text matches.
 * parseSemanticVersion strips the build part after the first '+', then the pre-release part after
 * the first '-', and requires three dotted numbers in what remains. buildApplicationContext fills
 * the context from compiled-in constants and takes its package version from parseSemanticVersion.
 */
#include "installer/host/app_config.h"

#include <charconv>

#include "link_allow_pattern.h"

namespace installer {

const std::string_view LINK_ALLOW_PATTERN = generated::LINK_ALLOW_PATTERN;
const std::string_view BUNDLE_IDENTIFIER = generated::BUNDLE_IDENTIFIER;

std::variant<LinkAllowList, std::string> LinkAllowList::compile(std::string_view pattern) {
    std::string anchored = "^" + std::string(pattern) + "$";
    try {
        return LinkAllowList(std::make_shared<const std::regex>(anchored, std::regex::ECMAScript));
    } catch (const std::regex_error& error) {
        return "invalid regex " + anchored + ": " + error.what();
    }
}

bool LinkAllowList::admits(std::string_view link) const {
    try {
        // regex_match succeeds only if the whole link matches, so a link that merely contains an
        // admitted address is refused.
        return std::regex_match(link.begin(), link.end(), *expression_);
    } catch (const std::regex_error&) {
        // The library may throw at match time, for example when matching grows too complex.
        return false;  // a link too complex to match is not one of the admitted texts
    }
}

namespace {

// A numeric identifier: digits only, no leading zero unless it is "0".
std::optional<unsigned> numericPart(std::string_view text) {
    // "0" passes and "07" fails here. from_chars then rejects a sign, any text beyond what fits in
    // unsigned, and trailing characters: "1x" stops with end short of the text.
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool validIdentifiers(std::string_view text) {
    if (text.empty()) return false;
    size_t start = 0;
    // After the last part, start becomes size + 1 and the loop ends. A leading, trailing or
    // doubled dot gives an empty part, so "rc..1" and "rc." fail while "rc.1" passes.
    while (start <= text.size()) {
        size_t end = text.find('.', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view part = text.substr(start, end - start);
        if (part.empty()) return false;
        for (char c : part) {
            bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           c == '-';
            if (!allowed) return false;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace

std::optional<SemanticVersion> parseSemanticVersion(std::string_view text) {
    SemanticVersion version;
    // The build part is cut first, so in "1.0.0+build-7" the '-' stays inside the metadata and is
    // not read as a pre-release marker.
    size_t plus = text.find('+');
    if (plus != std::string_view::npos) {
        version.buildMetadata = std::string(text.substr(plus + 1));
        if (!validIdentifiers(version.buildMetadata)) return std::nullopt;
        text = text.substr(0, plus);
    }
    // Only the first '-' splits, and hyphens are allowed in identifiers, so "1.0.0-rc-1" gives the
    // pre-release "rc-1".
    size_t minus = text.find('-');
    if (minus != std::string_view::npos) {
        version.preRelease = std::string(text.substr(minus + 1));
        if (!validIdentifiers(version.preRelease)) return std::nullopt;
        text = text.substr(0, minus);
    }
    size_t first = text.find('.');
    size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    auto major = numericPart(text.substr(0, first));
    auto minor = numericPart(text.substr(first + 1, second - first - 1));
    auto patch = numericPart(text.substr(second + 1));
    if (!major || !minor || !patch) return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

ApplicationContext buildApplicationContext(PageAssets assets) {
    ApplicationContext context;
    ApplicationConfig& config = context.config;
    config.productName = std::string(PRODUCT_NAME);
    config.version = std::string(PRODUCT_VERSION);
    config.identifier = std::string(BUNDLE_IDENTIFIER);

    WindowConfig window;
    window.label = std::string(MAIN_WINDOW_LABEL);
    window.url = "index.html";
    window.title = std::string(PRODUCT_NAME);
    window.width = 760.0;
    window.height = 560.0;
    config.windows.push_back(std::move(window));

    config.security.contentSecurityPolicy = std::string(CONTENT_SECURITY_POLICY);
    config.frontendDist = "../dist";
    config.withGlobalApi = false;
    config.serviceSettings.emplace(std::string(SHELL_SERVICE),
                                   nlohmann::json{{"open", std::string(LINK_ALLOW_PATTERN)}});

    context.package.name = std::string(PRODUCT_NAME);
    // The version text is a constant of ours; should it ever fail to parse, value() throws and
    // start-up reports the failed context build.
    context.package.version = parseSemanticVersion(PRODUCT_VERSION).value();
    context.package.authors = "";
    context.package.description = std::string(PACKAGE_DESCRIPTION);
    context.package.packageName = std::string(PACKAGE_NAME);

    // The capability is built from the worker script's path at build time, so the script's
    // location is fixed for the context's lifetime.
    context.capability = buildPageCapability(workerScriptPath());
    context.applicationIcon = std::nullopt;
    context.defaultWindowIcon = &DEFAULT_WINDOW_ICON;
    // The assets are moved onto the heap, so the context owns them and they keep one address when
    // the context itself is moved.
    context.assets = std::make_unique<const PageAssets>(std::move(assets));
    return context;
}

}  // namespace installer
