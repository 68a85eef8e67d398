/*
 * Builds a root-owned directory chain for the policy inside a TempDir and points the process-wide
 * configuration at it. The members are initialized in declaration order, so root_ exists before
 * configuration_ reads its path. writePolicy and namesStartingWith both work inside that tree.
 */
#include "sentrel/tests/support/policy_tree.h"

#include <dirent.h>

#include <algorithm>
#include <stdexcept>

namespace sentrel::testing {

PolicyTree::PolicyTree() : configuration_(configurationUnder(root_.path(), root_.path() + "/home")) {
    // The check runs after configuration_ is set; throwing here destroys it and root_ again.
    if (!runningAsRoot()) throw std::runtime_error(NEEDS_ROOT);
    for (const char* level : {"/usr", "/usr/local", "/usr/local/etc", "/usr/local/etc/sentrel", "/home"}) {
        makeDirectory(root_.path() + level, 0755);
        setOwner(root_.path() + level, 0, 0);
    }
}

void PolicyTree::writePolicy(std::string_view contents, mode_t mode) const {
    writeFile(policyPath(), contents, mode);
    setOwner(policyPath(), 0, 0);
}

std::vector<std::string> PolicyTree::namesStartingWith(std::string_view prefix) const {
    std::vector<std::string> names;
    DIR* listing = opendir(directory().c_str());
    if (listing == nullptr) throw std::runtime_error("opendir " + directory());
    while (const dirent* entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (name.starts_with(prefix)) names.push_back(name);
    }
    closedir(listing);
    // readdir order is unspecified, so sorting makes results comparable; an empty prefix also
    // returns "." and "..".
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace sentrel::testing
