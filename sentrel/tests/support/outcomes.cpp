/*
 * Wraps lstat and readdir in gtest-reporting helpers; statusOf and modeOf record a failure when
 * nothing is at the path but still return, with a zeroed status.
 */
#include "sentrel/tests/support/outcomes.h"

#include <dirent.h>

namespace sentrel::testing {

struct stat statusOf(const std::string& path) {
    struct stat status {};
    // lstat describes a symbolic link itself, not its target; on failure status stays zeroed, so
    // modeOf then gives 0.
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status;
}

mode_t modeOf(const std::string& path) { return statusOf(path).st_mode & 07777; }

bool pathExists(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

std::set<std::string> namesIn(const std::string& directory) {
    std::set<std::string> names;
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) {
        ADD_FAILURE() << "cannot list " << directory;
        return names;
    }
    while (dirent* entry = readdir(listing)) {
        std::string name = entry->d_name;
        // The result comes out in set order, not directory order.
        if (name != "." && name != "..") names.insert(name);
    }
    closedir(listing);
    return names;
}

}  // namespace sentrel::testing
