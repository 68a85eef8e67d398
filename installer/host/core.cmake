# The installer's platform-independent core: compiled-in configuration, embedded page assets,
# permissions and scopes, scoped file access and the liveness command. Included by
# installer/CMakeLists.txt; everything here is relative to this file, so it works from any includer.
#
# Build settings (cache variables):
#   INSTALLER_SITE_HOST          the maker's install-site host; enters the link allow-list of both
#                                the host and the page
#   INSTALLER_BUNDLE_IDENTIFIER  the application's reverse-DNS identifier
#   INSTALLER_PAGE_DIST_DIR      where the page build leaves index.html and assets/index-Cb6voLJo.js
#                                (default: installer/ui/dist in the source tree)
#
# Results for the includer:
#   installer_core           static library (link it; include paths are the project root)
#   installer_page_assets    static library defining embeddedPageAssets() from the page build
#   INSTALLER_LINK_PATTERN_JS   generated ES module exporting LINK_ALLOW_PATTERN (unanchored text),
#                               LINK_ALLOW_REGEX (anchored RegExp) and INSTALL_SITE_HOST, from
#                               which the page builds the links it offers; the page build offers it
#                               to the page as the module '@installer/link-allow-pattern'
#   INSTALLER_GENERATED_DIR     directory of the generated files

set(INSTALLER_HOST_DIR ${CMAKE_CURRENT_LIST_DIR})
set(INSTALLER_GENERATED_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${INSTALLER_GENERATED_DIR})

set(INSTALLER_SITE_HOST "install.tessel-core.example" CACHE STRING
    "Host name of the maker's install site, admitted by the link allow-list")
set(INSTALLER_BUNDLE_IDENTIFIER "example.tessel-core.qvor-core-installer" CACHE STRING
    "Reverse-DNS identifier of the installer application")
set(INSTALLER_PAGE_DIST_DIR "${INSTALLER_HOST_DIR}/../ui/dist" CACHE PATH
    "Directory holding the page build's index.html and assets/index-Cb6voLJo.js")

# A host name of letters, digits, hyphens and dots only, so that it can enter a regular expression
# with nothing but its dots escaped.
set(host_label "[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?")
if(NOT INSTALLER_SITE_HOST MATCHES "^${host_label}(\\.${host_label})+$")
  message(FATAL_ERROR "INSTALLER_SITE_HOST is not a plain host name: '${INSTALLER_SITE_HOST}'")
endif()
if(NOT INSTALLER_BUNDLE_IDENTIFIER MATCHES "^[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+$")
  message(FATAL_ERROR "INSTALLER_BUNDLE_IDENTIFIER is not a reverse-DNS name")
endif()

# The link allow-list, written once here for the host's header and the page's module.
string(REPLACE "." "\\." site_host_escaped "${INSTALLER_SITE_HOST}")
string(CONCAT INSTALLER_LINK_ALLOW_PATTERN
  "(?:https://" "${site_host_escaped}"
  "/(?:onboarding\\?path=restore&restore=(?:core-stack|owner-restore|contractor-va-workstation|client-operator-machine)"
  "&bootstrap=complete&done=1&step=3"
  "|qvor-core/prompts/(?:CLAUDE-CODE-AI-STACK-SETUP-PROMPT\\.template\\.md|PELLAM-POST-INSTALL-AUDIT-PROMPT\\.template\\.md))"
  "|x-apple\\.systempreferences:com\\.apple\\.Software-Update-Settings\\.extension)")
file(CONFIGURE OUTPUT ${INSTALLER_GENERATED_DIR}/link_allow_pattern.h @ONLY CONTENT
"// Generated from the build settings INSTALLER_SITE_HOST and INSTALLER_BUNDLE_IDENTIFIER; do not edit.
#pragma once
#include <string_view>
namespace installer::generated {
inline constexpr std::string_view LINK_ALLOW_PATTERN = R\"lap(@INSTALLER_LINK_ALLOW_PATTERN@)lap\";
inline constexpr std::string_view BUNDLE_IDENTIFIER = \"@INSTALLER_BUNDLE_IDENTIFIER@\";
}
")
file(CONFIGURE OUTPUT ${INSTALLER_GENERATED_DIR}/link_allow_pattern.js @ONLY CONTENT
"// Generated from the build setting INSTALLER_SITE_HOST; do not edit.
export const LINK_ALLOW_PATTERN = String.raw`@INSTALLER_LINK_ALLOW_PATTERN@`;
export const LINK_ALLOW_REGEX = new RegExp(\"^\" + LINK_ALLOW_PATTERN + \"$\");
export const INSTALL_SITE_HOST = \"@INSTALLER_SITE_HOST@\";
")
set(INSTALLER_LINK_PATTERN_JS ${INSTALLER_GENERATED_DIR}/link_allow_pattern.js)

pkg_check_modules(INSTALLER_BROTLI REQUIRED IMPORTED_TARGET libbrotlidec)

add_library(installer_core STATIC
  ${INSTALLER_HOST_DIR}/app_config.cpp
  ${INSTALLER_HOST_DIR}/boot_time.cpp
  ${INSTALLER_HOST_DIR}/liveness.cpp
  ${INSTALLER_HOST_DIR}/page_assets.cpp
  ${INSTALLER_HOST_DIR}/permissions.cpp
  ${INSTALLER_HOST_DIR}/scoped_files.cpp)
target_include_directories(installer_core PUBLIC ${PROJECT_SOURCE_DIR})
target_include_directories(installer_core PRIVATE ${INSTALLER_GENERATED_DIR})
target_link_libraries(installer_core PUBLIC
  PkgConfig::INSTALLER_BROTLI OpenSSL::Crypto nlohmann_json::nlohmann_json)

# The page build's output, compressed and hashed into the executable.
set(INSTALLER_PAGE_DOCUMENT ${INSTALLER_PAGE_DIST_DIR}/index.html)
set(INSTALLER_PAGE_SCRIPT ${INSTALLER_PAGE_DIST_DIR}/assets/index-Cb6voLJo.js)
embed_page_assets(
  OUTPUT ${INSTALLER_GENERATED_DIR}/embedded_page_assets.cpp
  FUNCTION embeddedPageAssets
  SCRIPT_HASH_KEY /assets/index-Cb6voLJo.js
  ASSETS "/assets/index-Cb6voLJo.js=${INSTALLER_PAGE_SCRIPT}" "/index.html=${INSTALLER_PAGE_DOCUMENT}")
add_library(installer_page_assets STATIC ${INSTALLER_GENERATED_DIR}/embedded_page_assets.cpp)
target_link_libraries(installer_page_assets PUBLIC installer_core)

# Unit tests of the core. Listed by name, so that other tests in installer/host/tests/ stay the
# includer's to register.
set(INSTALLER_CORE_TESTS
  app_config_test
  liveness_test
  page_assets_test
  permissions_test
  scoped_files_test)
embed_page_assets(
  OUTPUT ${INSTALLER_GENERATED_DIR}/fixture_page_assets.cpp
  FUNCTION fixturePageAssets
  SCRIPT_HASH_KEY /assets/index-Cb6voLJo.js
  ASSETS
    "/assets/index-Cb6voLJo.js=${INSTALLER_HOST_DIR}/tests/fixtures/page/assets/index-Cb6voLJo.js"
    "/index.html=${INSTALLER_HOST_DIR}/tests/fixtures/page/index.html"
    "/guide/index.html=${INSTALLER_HOST_DIR}/tests/fixtures/page/guide/index.html"
    "/about.html=${INSTALLER_HOST_DIR}/tests/fixtures/page/about.html")
foreach(name ${INSTALLER_CORE_TESTS})
  set(source ${INSTALLER_HOST_DIR}/tests/${name}.cpp)
  if(NOT EXISTS ${source})
    message(FATAL_ERROR "installer core test ${name} has no source ${source}")
  endif()
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE installer_core GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${INSTALLER_GENERATED_DIR})
  if(name STREQUAL "app_config_test")
    target_compile_definitions(${name} PRIVATE INSTALLER_LINK_PATTERN_JS="${INSTALLER_LINK_PATTERN_JS}")
  endif()
  if(name STREQUAL "page_assets_test")
    target_sources(${name} PRIVATE ${INSTALLER_GENERATED_DIR}/fixture_page_assets.cpp)
    # The installer's own page as well, to check what the build embedded.
    target_link_libraries(${name} PRIVATE installer_page_assets)
    target_compile_definitions(${name} PRIVATE
      INSTALLER_FIXTURE_PAGE_DIR="${INSTALLER_HOST_DIR}/tests/fixtures/page")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endforeach()
