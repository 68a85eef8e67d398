// The installer's whole configuration, compiled in: identity and package information, the one
// window, the security settings with the content security policy, the service settings with the
// link allow-list, and the ApplicationContext that the shell is built from.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "installer/host/page_assets.h"
#include "installer/host/permissions.h"

namespace installer {

inline constexpr std::string_view PRODUCT_NAME = "Tessel Core Installer";
inline constexpr std::string_view PRODUCT_VERSION = "2.0.0";
inline constexpr std::string_view PACKAGE_NAME = "qvor-core-installer";
inline constexpr std::string_view PACKAGE_DESCRIPTION =
    "Tessel Core Installer wizard \u2014 renders ~/.qvor-core/state.json; spawns bootstrap.sh via "
    "scoped shell plugin";
inline constexpr std::string_view CONTENT_SECURITY_POLICY = "default-src 'self'";

// The link allow-list without anchors, generated from the build setting INSTALLER_SITE_HOST (the
// page's copy comes from the same setting). Defined in the generated link_allow_pattern.h.
extern const std::string_view LINK_ALLOW_PATTERN;
// The bundle identifier, from the build setting INSTALLER_BUNDLE_IDENTIFIER.
extern const std::string_view BUNDLE_IDENTIFIER;

// A compiled link allow-list: admits a link only when the whole link matches the pattern.
class LinkAllowList {
public:
    // The pattern compiled as "^" + pattern + "$"; on failure the error is
    // "invalid regex " + the anchored pattern + ": " + the compiler's text.
    [[nodiscard]] static std::variant<LinkAllowList, std::string> compile(std::string_view pattern);
    [[nodiscard]] bool admits(std::string_view link) const;

private:
    explicit LinkAllowList(std::shared_ptr<const std::regex> expression)
        : expression_(std::move(expression)) {}
    std::shared_ptr<const std::regex> expression_;
};

struct SemanticVersion {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;
    std::string preRelease;
    std::string buildMetadata;
};

// Parses "MAJOR.MINOR.PATCH[-pre][+build]"; nothing when the text is not of that form.
[[nodiscard]] std::optional<SemanticVersion> parseSemanticVersion(std::string_view text);

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string packageName;
};

// Every window setting the installer sets; anything absent here holds the shell's default.
struct WindowConfig {
    std::string label;
    std::string url;  // relative to the local-page scheme's root
    std::string title;
    double width = 0;
    double height = 0;
    std::optional<double> x, y;
    std::optional<double> minWidth, minHeight, maxWidth, maxHeight;
    bool centered = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool visible = true;
    bool focused = true;
    bool focusable = true;
    bool decorations = true;
    bool shadow = true;
    bool transparent = false;
    bool alwaysOnTop = false;
    bool alwaysOnBottom = false;
    bool visibleOnAllWorkspaces = false;
    bool contentProtected = false;
    bool skipTaskbar = false;
    bool acceptFirstMouse = false;
    bool dragDropEnabled = true;
    bool incognito = false;
    bool zoomHotkeysEnabled = false;
    bool browserExtensionsEnabled = false;
    bool useHttpsScheme = false;
    bool javascriptDisabled = false;
    bool linkPreviews = true;
    bool formAutofill = true;
    std::optional<std::string> userAgent;
    std::optional<std::string> proxyUrl;
    std::optional<std::string> additionalBrowserArgs;
    std::optional<std::string> backgroundColor;
    std::optional<std::string> theme;  // none: follow the system's light or dark setting
};

struct SecurityConfig {
    std::string contentSecurityPolicy;
    std::optional<std::string> developmentContentSecurityPolicy;
    bool policyModifiableByShell = true;  // nonces and hashes added when a page is served
    bool freezePrototype = false;
    bool assetProtocolEnabled = false;
    std::vector<std::string> assetProtocolScope;
    bool isolatedIpc = false;
    std::map<std::string, std::string> extraHeaders;
};

struct ApplicationConfig {
    std::string productName;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    std::string frontendDist;   // "../dist": informational, never used at run time
    bool withGlobalApi = false;
    // Service name -> its settings; only "shell": {"open": LINK_ALLOW_PATTERN}.
    std::map<std::string, nlohmann::json, std::less<>> serviceSettings;
};

// The one record the shell is built from. Owns everything in it; nothing changes after building.
struct ApplicationContext {
    ApplicationConfig config;
    PackageInfo package;
    std::optional<RawImage> applicationIcon;  // none
    const RawImage* defaultWindowIcon = nullptr;  // DEFAULT_WINDOW_ICON, used in place
    std::unique_ptr<const PageAssets> assets;
    PageCapability capability;
    std::vector<std::string> extraPageScripts;  // none
};

// Builds the context around the page assets the host passes in. Side-effect free apart from
// locating the worker script beside the executable.
[[nodiscard]] ApplicationContext buildApplicationContext(PageAssets assets);

}  // namespace installer
