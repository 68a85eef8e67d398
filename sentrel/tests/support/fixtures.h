// Fixtures that build the exact situations the broker's checks are about: temporary trees, objects
// owned by someone else, ACL entries, links, and steps run as another user.
#pragma once

#include <sys/types.h>

#include <functional>
#include <cstdint>
#include <string>
#include <string_view>

#include "sentrel/trust/config.h"

namespace sentrel::testing {

// An unused uid/gid for "another user" (no entry in the user database is needed).
inline constexpr uid_t OTHER_UID = 4242;
inline constexpr gid_t OTHER_GID = 4242;

// The first id from first on that names neither a user nor a group in this machine's user
// database (0 when none of the thousand from first on is free): an id for a user the test makes
// up, which must not be one the machine knows.
[[nodiscard]] uid_t unusedId(uid_t first);

// A fresh directory under /tmp (short, so socket paths stay well under 103 bytes), removed with
// everything below it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

void removeTree(const std::string& path);

// A copy of the program, mode 0755, in directory, which every user must be able to enter (as a
// TempDir can): what another user runs may not lie in the build tree, which can sit below a
// directory only its owner may enter (a checkout in /root or in a mode-0700 temporary one).
[[nodiscard]] std::string copyRunnableByAnyone(const std::string& program, const std::string& directory);

// Writes a file exactly (creating or truncating it) and sets its mode; fails the test on error.
void writeFile(const std::string& path, std::string_view contents, mode_t mode = 0600);
[[nodiscard]] std::string readFile(const std::string& path);

// A copy at path (mode 0755) of a signed program whose signature trailer claims codeLength bytes
// of code: the program's code, then a hole of zeros up to codeLength (no disk space), then its
// trailer with that length. It still runs, since the loader ignores what follows the program's
// segments; its signature no longer validates, but only hashing all codeLength bytes shows it.
void writeImageClaimingCodeLength(const std::string& signedProgram, const std::string& path,
                                  std::uint64_t codeLength);
void makeDirectory(const std::string& path, mode_t mode = 0755);
void setOwner(const std::string& path, uid_t uid, gid_t gid);
void setMode(const std::string& path, mode_t mode);

// Adds a named-user entry to the access ACL (so the object carries an extended ACL).
void addUserAclEntry(const std::string& path, uid_t uid);
// Gives a directory a default ACL, which objects made inside it inherit.
void addDefaultAcl(const std::string& directory, uid_t uid);

// Runs body in a forked child under the given real, effective and saved ids; returns the
// child's exit status (body's return value), or -1 when it died by a signal. Tests use it for
// steps that must run as an ordinary user while the suite itself runs as root.
int runAs(uid_t uid, gid_t gid, const std::function<int()>& body);

// The fixed configuration with every root-owned path moved below root and the home at home:
// the same shape as production, in a temporary tree.
[[nodiscard]] Configuration configurationUnder(const std::string& root, const std::string& home);

// Sets the process-wide configuration for one test and restores the previous one afterwards.
class ScopedConfiguration {
public:
    explicit ScopedConfiguration(Configuration replacement);
    ~ScopedConfiguration();
    ScopedConfiguration(const ScopedConfiguration&) = delete;
    ScopedConfiguration& operator=(const ScopedConfiguration&) = delete;

private:
    Configuration saved_;
};

// True when the suite runs as root, which the tests of foreign owners and root-owned trees need.
// Tests that need it fail with this message rather than skip.
[[nodiscard]] bool runningAsRoot();
inline constexpr const char* NEEDS_ROOT = "this test needs root (CI runs as root) to build foreign-owned objects";

}  // namespace sentrel::testing
