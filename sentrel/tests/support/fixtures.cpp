/*
 * Helpers that build file-system situations for tests and fail by throwing std::runtime_error with
 * errno's text. They make temporary trees, write files with exact modes and owners, add ACL
 * entries, and forge a signed image whose trailer claims a chosen code length. Steps that must run
 * as another user go through runAs, which forks a tied child and switches its ids. Configurations
 * are rebuilt under a temporary root, and ScopedConfiguration swaps the process-wide one for the
 * life of one test.
 */
#include "sentrel/tests/support/fixtures.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sentrel/tests/support/tied_children.h"

namespace sentrel::testing {
namespace {

// Reads errno when called, so it must run straight after the failing call, before anything else
// can change errno.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Plain concatenation, so path must be absolute: root "/tmp/snt.ab12" and "/usr/local/etc/x" give
// "/tmp/snt.ab12/usr/local/etc/x".
std::string moveBelow(const std::string& root, const std::string& path) { return root + path; }

void addAclEntry(const std::string& path, uid_t uid, acl_type_t type) {
    // A default ACL starts from a fresh minimal text ACL, while an access entry is added to the
    // ACL the file already has.
    acl_t acl = type == ACL_TYPE_DEFAULT ? acl_from_text("u::rwx,g::r-x,o::r-x")
                                         : acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    if (acl == nullptr) fail("acl read " + path);
    acl_entry_t entry;
    if (acl_create_entry(&acl, &entry) != 0) fail("acl_create_entry");
    acl_set_tag_type(entry, ACL_USER);
    acl_set_qualifier(entry, &uid);
    acl_permset_t permissions;
    acl_get_permset(entry, &permissions);
    acl_add_perm(permissions, ACL_READ);
    acl_entry_t mask;
    if (acl_create_entry(&acl, &mask) != 0) fail("acl_create_entry mask");
    acl_set_tag_type(mask, ACL_MASK);
    acl_get_permset(mask, &permissions);
    acl_add_perm(permissions, ACL_READ);
    if (acl_valid(acl) != 0) {
        // An access ACL read from the file may already hold a mask; drop the one we added.
        acl_delete_entry(acl, mask);
    }
    if (acl_set_file(path.c_str(), type, acl) != 0) fail("acl_set_file " + path);
    acl_free(acl);
}

}  // namespace

TempDir::TempDir() {
    // mkdtemp creates the directory with mode 0700 and fills in the six X's in place.
    char pattern[] = "/tmp/snt.XXXXXX";
    if (mkdtemp(pattern) == nullptr) fail("mkdtemp");
    path_ = pattern;
    // Root-owned checks look at every directory from the top of the tree down.
    chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() { removeTree(path_); }

void removeTree(const std::string& path) {
    // FTW_DEPTH visits a directory's contents before the directory, so remove() finds it empty;
    // FTW_PHYS removes symbolic links themselves instead of following them. Errors are ignored and
    // the walk always goes on.
    nftw(
        path.c_str(),
        [](const char* name, const struct stat*, int, FTW*) -> int {
            ::remove(name);
            return 0;
        },
        32, FTW_DEPTH | FTW_PHYS);
}

std::string copyRunnableByAnyone(const std::string& program, const std::string& directory) {
    const std::string code = readFile(program);
    if (code.empty()) throw std::runtime_error("no program to copy at " + program);
    // Keeps only the last path component: "/build/bin/tool" copied to "/tmp/snt.x" becomes
    // "/tmp/snt.x/tool".
    const std::string copy = directory + "/" + program.substr(program.rfind('/') + 1);
    writeFile(copy, code, 0755);
    return copy;
}

void writeFile(const std::string& path, std::string_view contents, mode_t mode) {
    // O_NOFOLLOW makes the open fail when path is a symbolic link; the mode here is cut by the
    // umask and applies only to a new file, hence setMode afterwards.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) fail("open " + path);
    std::size_t written = 0;
    while (written < contents.size()) {
        ssize_t n = write(fd, contents.data() + written, contents.size() - written);
        if (n <= 0) fail("write " + path);
        written += static_cast<std::size_t>(n);
    }
    close(fd);
    setMode(path, mode);
}

void writeImageClaimingCodeLength(const std::string& signedProgram, const std::string& path,
                                  std::uint64_t codeLength) {
    // The signed image ends in a trailer of TRAILER_BYTES bytes, and the claimed length occupies
    // eight bytes at LENGTH_OFFSET within it.
    constexpr std::size_t TRAILER_BYTES = 176;
    constexpr std::size_t LENGTH_OFFSET = 160;
    const std::string program = readFile(signedProgram);
    // codeLength may not be below the real code size, since the code is written first and the
    // trailer is placed at codeLength.
    if (program.size() < TRAILER_BYTES || codeLength < program.size() - TRAILER_BYTES) {
        fail("no room for a code length of " + std::to_string(codeLength) + " in " + signedProgram);
    }
    std::string trailer = program.substr(program.size() - TRAILER_BYTES);
    // Stores the length little-endian: 0x0102 becomes bytes 02 01 00 00 00 00 00 00.
    for (std::size_t i = 0; i < 8; ++i) trailer[LENGTH_OFFSET + i] = static_cast<char>(codeLength >> (8 * i));
    writeFile(path, std::string_view(program).substr(0, program.size() - TRAILER_BYTES), 0755);
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) fail("open " + path);
    // ftruncate grows the file to codeLength with a hole of zeros, and pwrite puts the trailer
    // just after it, so the file ends at codeLength plus TRAILER_BYTES.
    const bool written = ftruncate(fd, static_cast<off_t>(codeLength)) == 0 &&
                         pwrite(fd, trailer.data(), trailer.size(), static_cast<off_t>(codeLength)) ==
                             static_cast<ssize_t>(trailer.size());
    close(fd);
    if (!written) fail("extend " + path);
}

std::string readFile(const std::string& path) {
    // A file that cannot be opened yields an empty string rather than an error, which
    // copyRunnableByAnyone treats as no program.
    std::ifstream in(path, std::ios::binary);
    std::stringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

void makeDirectory(const std::string& path, mode_t mode) {
    // An existing directory is accepted, and it still gets the requested mode below; mkdir's own
    // mode is cut by the umask.
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) fail("mkdir " + path);
    setMode(path, mode);
}

void setOwner(const std::string& path, uid_t uid, gid_t gid) {
    // lchown changes a symbolic link itself, never its target.
    if (lchown(path.c_str(), uid, gid) != 0) fail("lchown " + path);
}

void setMode(const std::string& path, mode_t mode) {
    if (chmod(path.c_str(), mode) != 0) fail("chmod " + path);
}

void addUserAclEntry(const std::string& path, uid_t uid) { addAclEntry(path, uid, ACL_TYPE_ACCESS); }

void addDefaultAcl(const std::string& directory, uid_t uid) { addAclEntry(directory, uid, ACL_TYPE_DEFAULT); }

int runAs(uid_t uid, gid_t gid, const std::function<int()>& body) {
    pid_t child = forkTiedChild();
    if (child < 0) fail("fork");
    if (child == 0) {
        // Dropping supplementary groups needs privilege, so a failure stops the child only when it
        // runs as root.
        if (setgroups(0, nullptr) != 0 && getuid() == 0) _exit(120);
        // The group ids are set first, because once the user id is no longer root setresgid would
        // be refused.
        if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) _exit(121);
        if (!tieAgain()) _exit(PARENT_ALREADY_GONE);
        // Distinct exit codes show where the child stopped: 120 groups, 121 ids, 122 body never
        // returned, 123 body threw.
        int rc = 122;
        try {
            rc = body();
        } catch (...) {
            rc = 123;
        }
        // _exit skips stdio's flushing, so buffered output from body is flushed here or lost.
        std::fflush(nullptr);
        _exit(rc);
    }
    int status = 0;
    // Retries a wait interrupted by a signal; any other error throws.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) fail("waitpid");
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Configuration configurationUnder(const std::string& root, const std::string& home) {
    Configuration c = fixedConfiguration(home);
    c.POLICY_JSON = moveBelow(root, c.POLICY_JSON);
    for (auto* list : {&c.POLICY_PROTECTED_DIRECTORIES, &c.OP_SOURCE_CANDIDATES, &c.OP_ANCHOR_DIRECTORIES,
                       &c.OP_MANAGED_DIRECTORIES}) {
        // The home passed in is left where it is; only the root-owned paths move below root.
        for (std::string& path : *list) path = moveBelow(root, path);
    }
    c.FROZEN_OP_PATH = moveBelow(root, c.FROZEN_OP_PATH);
    c.CODE_SIGNING_ANCHORS = moveBelow(root, c.CODE_SIGNING_ANCHORS);
    return c;
}

// The current configuration is copied before the swap, so nested scopes restore in reverse order.
ScopedConfiguration::ScopedConfiguration(Configuration replacement) : saved_(config) {
    config = std::move(replacement);
}

ScopedConfiguration::~ScopedConfiguration() { config = saved_; }

bool runningAsRoot() { return geteuid() == 0; }

uid_t unusedId(uid_t first) {
    // An id is free only when it is absent from both databases, so the same number can serve as
    // uid and gid.
    for (uid_t id = first; id < first + 1000; ++id) {
        if (getpwuid(id) == nullptr && getgrgid(id) == nullptr) return id;
    }
    // 0 is root, which always exists, so it cannot be a real result and marks that none was found.
    return 0;
}

}  // namespace sentrel::testing
