// Opening without following a symbolic link anywhere in the path, through openat2 and through the
// walk that stands in for it where openat2 is missing: both must give the same answers.
#include "sentrel/platform/symlink_free_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sentrel/platform/unique_fd.h"
#include "sentrel/tests/support/fixtures.h"
#include "sentrel/tests/support/process.h"
#include "sentrel/tests/support/root_owned_tree.h"

namespace sentrel::platform {
namespace {

using namespace sentrel::testing;

// A tree whose own path holds no link, with links in the places the cases name.
class LinkTree {
public:
    LinkTree() {
        char* resolved = ::realpath(temp_.path().c_str(), nullptr);
        root_ = resolved;
        std::free(resolved);
        makeDirectory(root_ + "/a");
        makeDirectory(root_ + "/a/b");
        writeFile(root_ + "/a/b/file", "bytes", 0644);
        link("a", "/link-to-a");
        link("file", "/a/b/link-to-file");
        link("nowhere", "/a/b/dangling");
        link(root_ + "/a/b", "/a/absolute-link-to-b");
    }
    [[nodiscard]] const std::string& root() const { return root_; }

private:
    void link(const std::string& target, const std::string& at) const {
        ASSERT_EQ(::symlink(target.c_str(), (root_ + at).c_str()), 0) << std::strerror(errno);
    }
    TempDir temp_;
    std::string root_;
};

// What one open gave, as text that a child process can hand back: "opened" when the descriptor
// names the file that path names (followed normally) and is close-on-exec, else the errno.
std::string outcomeOf(const std::string& path, int flags) {
    UniqueFd fd(openWithoutSymlinks(path.c_str(), flags | O_CLOEXEC));
    if (!fd) return std::string("errno ") + strerrorname_np(errno);
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd.get(), &opened) != 0 || ::stat(path.c_str(), &named) != 0) return "stat failed";
    if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) return "another file";
    if ((::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC) == 0) return "not close-on-exec";
    return "opened";
}

struct OpenCase {
    const char* name;
    std::string below;  // the path below the tree's root ("" for the root itself)
    int flags;
    std::string outcome;
};

void PrintTo(const OpenCase& c, std::ostream* out) { *out << c.name; }

class OpenWithoutSymlinks : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenWithoutSymlinks, RefusesALinkInAnyComponentWithOrWithoutOpenat2) {
    const OpenCase& c = GetParam();
    LinkTree tree;
    const std::string path = tree.root() + c.below;
    EXPECT_EQ(outcomeOf(path, c.flags), c.outcome) << "through openat2";
    EXPECT_EQ(runWithoutOpenat2([&] { return outcomeOf(path, c.flags); }), c.outcome) << "walking the path";
}

INSTANTIATE_TEST_SUITE_P(
    Paths, OpenWithoutSymlinks,
    ::testing::Values(OpenCase{"regular_file", "/a/b/file", O_RDONLY, "opened"},
                      OpenCase{"repeated_slashes", "//a///b//file", O_RDONLY, "opened"},
                      OpenCase{"dot_and_dot_dot", "/a/./b/../b/file", O_RDONLY, "opened"},
                      OpenCase{"directory", "/a/b", O_RDONLY | O_DIRECTORY, "opened"},
                      OpenCase{"directory_with_a_trailing_slash", "/a/b/", O_RDONLY, "opened"},
                      OpenCase{"link_as_the_last_component", "/a/b/link-to-file", O_RDONLY, "errno ELOOP"},
                      OpenCase{"dangling_link_as_the_last_component", "/a/b/dangling", O_RDONLY, "errno ELOOP"},
                      OpenCase{"link_as_the_first_component", "/link-to-a/b/file", O_RDONLY, "errno ELOOP"},
                      OpenCase{"absolute_link_in_the_middle", "/a/absolute-link-to-b/file", O_RDONLY,
                               "errno ELOOP"},
                      OpenCase{"link_to_a_directory_with_a_trailing_slash", "/link-to-a/", O_RDONLY,
                               "errno ELOOP"},
                      OpenCase{"file_as_a_directory", "/a/b/file/more", O_RDONLY, "errno ENOTDIR"},
                      OpenCase{"missing_directory", "/a/missing/file", O_RDONLY, "errno ENOENT"},
                      OpenCase{"file_where_a_directory_is_required", "/a/b/file", O_RDONLY | O_DIRECTORY,
                               "errno ENOTDIR"}),
    [](const auto& instance) { return std::string(instance.param.name); });

TEST(OpenWithoutSymlinks, TheRootAndARelativePathOpenToo) {
    EXPECT_EQ(outcomeOf("/", O_RDONLY | O_DIRECTORY), "opened");
    EXPECT_EQ(runWithoutOpenat2([] { return outcomeOf("/", O_RDONLY | O_DIRECTORY); }), "opened");
    LinkTree tree;
    // Relative paths start at the working directory, which the child changes for itself.
    const auto fromTree = [&](const std::string& relative) {
        if (::chdir(tree.root().c_str()) != 0) return std::string("chdir failed");
        return outcomeOf(relative, O_RDONLY);
    };
    EXPECT_EQ(runWithoutOpenat2([&] { return fromTree("a/b/file"); }), "opened");
    EXPECT_EQ(runWithoutOpenat2([&] { return fromTree("link-to-a/b/file"); }), "errno ELOOP");
    EXPECT_EQ(runCaptured([&] { return fromTree("a/b/file") == "opened" ? 0 : 1; }).exitCode, 0);
}

// The walk is reached only because openat2 is refused: the child really lacks the call.
TEST(OpenWithoutSymlinks, TheChildWithoutOpenat2LacksTheCall) {
    const std::string seen = runWithoutOpenat2([] {
        const long fd = ::syscall(SYS_openat2, AT_FDCWD, "/", nullptr, 0);
        return fd < 0 ? std::string(strerrorname_np(errno)) : std::string("openat2 ran");
    });
    EXPECT_EQ(seen, "ENOSYS");
}

}  // namespace
}  // namespace sentrel::platform
