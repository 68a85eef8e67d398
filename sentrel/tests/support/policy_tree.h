// A root-owned temporary tree standing in for /usr/local with the policy directories in place,
// and the process-wide configuration pointed at it for the life of the object.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "sentrel/tests/support/fixtures.h"

namespace sentrel::testing {

class PolicyTree {
public:
    // Makes <root>/usr/local/etc/sentrel, every level root-owned with mode 0755. Needs root.
    PolicyTree();

    [[nodiscard]] const std::string& root() const { return root_.path(); }
    [[nodiscard]] const std::string& policyPath() const { return config.POLICY_JSON; }
    [[nodiscard]] std::string directory() const { return root_.path() + "/usr/local/etc/sentrel"; }
    // A path inside the policy directory.
    [[nodiscard]] std::string inDirectory(std::string_view name) const { return directory() + "/" + std::string(name); }

    // Writes the policy file, root-owned, with this mode.
    void writePolicy(std::string_view contents, mode_t mode = 0644) const;

    // The names in the policy directory that begin with prefix, sorted.
    [[nodiscard]] std::vector<std::string> namesStartingWith(std::string_view prefix) const;

private:
    TempDir root_;
    ScopedConfiguration configuration_;
};

}  // namespace sentrel::testing
