// The user's daemon unit that ships with the program: it must start the installed program's
// daemon, and must not give the daemon namespaces of its own, from which it would admit no client.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sentrel/tests/support/fixtures.h"

namespace sentrel {
namespace {

using Settings = std::multimap<std::string, std::string>;

// "Key=Value" lines per section, comments and blank lines left out.
std::map<std::string, Settings> readUnit(const std::string& path) {
    std::map<std::string, Settings> sections;
    std::istringstream lines(testing::readFile(path));
    std::string section;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
            continue;
        }
        std::size_t equals = line.find('=');
        EXPECT_NE(equals, std::string::npos) << "not a setting: " << line;
        if (equals != std::string::npos) sections[section].emplace(line.substr(0, equals), line.substr(equals + 1));
    }
    return sections;
}

const std::string UNIT = std::string(SENTREL_SOURCE_DIR) + "/sentrel/sentrel.service";

TEST(DaemonUnit, StartsTheInstalledDaemonForTheLoggedInUser) {
    auto unit = readUnit(UNIT);
    const Settings& service = unit["Service"];
    ASSERT_EQ(service.count("ExecStart"), 1u);
    EXPECT_EQ(service.find("ExecStart")->second, "/usr/local/bin/sentrel serve");
    EXPECT_EQ(service.count("User"), 0u) << "a user unit runs as its user";
    EXPECT_EQ(unit["Install"].find("WantedBy")->second, "default.target");
}

// Each of these gives the daemon a mount or user namespace of its own (or one its clients lack).
TEST(DaemonUnit, GivesTheDaemonNoNamespaceOfItsOwn) {
    const std::vector<std::string> namespacing = {
        "PrivateTmp", "PrivateDevices", "PrivateUsers", "PrivateNetwork", "PrivateMounts", "ProtectSystem",
        "ProtectHome", "ProtectKernelTunables", "ProtectKernelModules", "ProtectControlGroups", "ProtectProc",
        "ProcSubset", "ReadOnlyPaths", "ReadWritePaths", "InaccessiblePaths", "TemporaryFileSystem",
        "BindPaths", "BindReadOnlyPaths", "RootDirectory", "RootImage", "MountAPIVFS", "DynamicUser",
        "PrivateIPC", "NetworkNamespacePath", "IPCNamespacePath", "RestrictNamespaces"};
    for (const auto& [section, settings] : readUnit(UNIT)) {
        for (const std::string& key : namespacing) EXPECT_EQ(settings.count(key), 0u) << section << ": " << key;
    }
}

}  // namespace
}  // namespace sentrel
