// A root-owned temporary tree standing in for /usr/local with the configuration pointed at it,
// helpers that trust the build's test anchor and place the build's stand-ins for the op tool in
// it, and a way to replace a file at the exact moment something opens it, which reaches the
// broker's "the path no longer names the file that was checked" branches deterministically.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sentrel/tests/support/fixtures.h"
#ifdef SENTREL_BINARY_DIR
#include "sentrel/tests/support/signed_fixtures.h"
#endif
#include "sentrel/trust/config.h"

namespace sentrel::testing {

// The build's stand-ins for op (see signed_fixtures.h), by fixture name.
inline constexpr const char* SIGNED_OP = "op/signed";
inline constexpr const char* OTHER_TEAM_OP = "op/other-team";
inline constexpr const char* UNTRUSTED_KEY_OP = "op/untrusted-key";
inline constexpr const char* TAMPERED_OP = "op/tampered";
inline constexpr const char* UNSIGNED_OP = "unsigned/fake-op";

class RootOwnedTree {
public:
    // Makes <root>/usr/local, /usr/local/etc and /usr/local/etc/sentrel, root-owned, 0755, and
    // sets the process-wide configuration to the tree for the fixture's lifetime.
    RootOwnedTree();

    [[nodiscard]] const std::string& root() const { return root_.path(); }
    // A production path moved into the tree: at("/usr/local/libexec").
    [[nodiscard]] std::string at(std::string_view productionPath) const;
    [[nodiscard]] std::string frozenDirectory() const { return at("/usr/local/libexec/sentrel"); }
    [[nodiscard]] std::string policyDirectory() const { return at("/usr/local/etc/sentrel"); }
    // A path inside the policy directory.
    [[nodiscard]] std::string inPolicyDirectory(std::string_view name) const {
        return policyDirectory() + "/" + std::string(name);
    }
    [[nodiscard]] const std::string& policyPath() const { return config.POLICY_JSON; }

    // Writes the policy file at POLICY_JSON, root-owned, with this mode.
    void writePolicy(std::string_view contents, mode_t mode = 0644) const;

    // Makes /usr/local/libexec and /usr/local/libexec/sentrel as freezing would leave them.
    void makeManagedDirectories() const;

private:
    TempDir root_;
    ScopedConfiguration configuration_;
};

// A copy of the file at source placed at path, owned by uid:gid with mode.
void installFile(const std::string& source, const std::string& path, mode_t mode = 0755, uid_t uid = 0,
                 gid_t gid = 0);

// Writes the anchors file at CODE_SIGNING_ANCHORS exactly (root-owned, 0644).
void writeAnchorsFile(std::string_view contents);

#ifdef SENTREL_BINARY_DIR
// (Only where test programs are compiled: the fixtures' place is known there.)
inline void install(const std::string& fixture, const std::string& path, mode_t mode = 0755, uid_t uid = 0,
                    gid_t gid = 0) {
    installFile(fixturePath(fixture), path, mode, uid, gid);
}
inline void trustTestAnchor() { writeAnchorsFile(testAnchorPublicKeyHex() + "\n"); }
#endif

// Returns once the file system's clock has passed the last change of the file at path, so that
// the next change moves its change time even where time stamps are taken at the clock tick
// (before Linux 6.13, two changes within one tick may carry the same time).
void waitUntilChangeTimeCanMove(const std::string& path);

// Writes contents over the file at path in place, as `cp` onto an existing file does (the same
// inode, truncated and written), then puts its access and modification times back, so that with
// contents as long as the file only the change time tells. Waits first as
// waitUntilChangeTimeCanMove does. Fails the test when contents differ in length from the file,
// or when the inode, size or modification time did not stay.
void rewriteInPlaceKeepingSizeAndTimes(const std::string& path, std::string_view contents);
// The same with one byte in the middle of the file changed: a signed program's signature no
// longer validates, while the program still looks, by size and times, as it did.
void rewriteOneByteInPlace(const std::string& path);

// Runs action while the opener of the file now at path waits, at the nth open of that file (1
// based, counted from construction), then lets the open go ahead. Needs root (fanotify
// permission events); the constructor fails the test when they are unavailable. The action runs
// on the listener thread and must not open that file itself, or the open would wait on itself.
class ActOnOpen {
public:
    ActOnOpen(const std::string& path, int nth, std::function<void()> action);
    ~ActOnOpen();
    ActOnOpen(const ActOnOpen&) = delete;
    ActOnOpen& operator=(const ActOnOpen&) = delete;

    [[nodiscard]] bool acted() const { return acted_.load(); }

private:
    void listen(int nth, std::function<void()> action);

    int notifications_ = -1;
    int stop_[2] = {-1, -1};
    std::atomic<bool> acted_{false};
    std::thread listener_;
};

// Run body in a child process in which every attempt to remove (or to read) an extended
// attribute fails with EIO, through a seccomp filter on fremovexattr (or fgetxattr): clearing
// (or reading) an ACL then fails as on a file system that refuses it. They return what body
// returned and fail the test when the child cannot install the filter or ends otherwise.
[[nodiscard]] std::string runWhereAclsCannotBeCleared(const std::function<std::string()>& body);
[[nodiscard]] std::string runWhereAclsCannotBeRead(const std::function<std::string()>& body);

// The same, in a child process in which openat2 fails with ENOSYS, as on a kernel before 5.6 or
// in a sandbox that does not know the call.
[[nodiscard]] std::string runWithoutOpenat2(const std::function<std::string()>& body);

// Names in directory that begin with prefix, sorted; none when the directory cannot be listed.
[[nodiscard]] std::vector<std::string> namesStartingWith(const std::string& directory, std::string_view prefix);

}  // namespace sentrel::testing
