// Opening without following a symbolic link anywhere in the path, through openat2 and through the
// walk that stands in for it where openat2 is missing: both must give the same answers.
#include "sentrel/platform/symlink_free_open.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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
        makeDirectory(root_ + "/a/b/c");
        writeFile(root_ + "/a/b/file", "bytes", 0644);
        writeFile(root_ + "/a/b/c/file", "more bytes", 0644);
        EXPECT_EQ(::mkfifo((root_ + "/a/fifo").c_str(), 0600), 0) << std::strerror(errno);
        link("a", "/link-to-a");
        link("file", "/a/b/link-to-file");
        link("nowhere", "/a/b/dangling");
        link("..", "/a/b/up");
        link(root_ + "/a/b", "/a/absolute-link-to-b");
        // For another user: a file only its owner reads, a directory it may neither read nor
        // search, and one it may read but not search.
        writeFile(root_ + "/a/b/secret", "bytes", 0600);
        for (const char* directory : {"/a/closed", "/a/unsearchable"}) {
            makeDirectory(root_ + directory);
            writeFile(root_ + directory + "/file", "bytes", 0644);
            link("file", std::string(directory) + "/link");
        }
        setMode(root_ + "/a/closed", 0700);
        setMode(root_ + "/a/unsearchable", 0744);
    }
    [[nodiscard]] const std::string& root() const { return root_; }

    // text with its first "{tree}" replaced by the tree's root.
    [[nodiscard]] std::string expand(std::string text) const {
        const std::size_t at = text.find("{tree}");
        if (at != std::string::npos) text.replace(at, 6, root_);
        return text;
    }

private:
    void link(const std::string& target, const std::string& at) const {
        ASSERT_EQ(::symlink(target.c_str(), (root_ + at).c_str()), 0) << std::strerror(errno);
    }
    TempDir temp_;
    std::string root_;
};

// What one open gave, as text that a child process can hand back: the errno, or "opened" when
// the descriptor names the file that path names (followed normally) and carries what flags asked
// for: reading only, close-on-exec and non-blocking exactly when asked. statusFlags, when given,
// receives the descriptor's status flags (F_GETFL), which the two ways must agree on.
std::string outcomeOf(const std::string& path, int flags, int* statusFlags = nullptr) {
    UniqueFd fd(openWithoutSymlinks(path.c_str(), flags));
    if (!fd) return std::string("errno ") + strerrorname_np(errno);
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd.get(), &opened) != 0 || ::stat(path.c_str(), &named) != 0) return "stat failed";
    if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) return "another file";
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (statusFlags != nullptr) *statusFlags = status;
    if ((status & O_ACCMODE) != O_RDONLY) return "not read-only";
    if (((status & O_NONBLOCK) != 0) != ((flags & O_NONBLOCK) != 0)) return "O_NONBLOCK not as asked";
    if (((::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC) != 0) != ((flags & O_CLOEXEC) != 0)) {
        return "close-on-exec not as asked";
    }
    return "opened";
}

// outcomeOf, followed for a descriptor by its status flags: the text two ways must agree on.
std::string outcomeWithStatusFlagsOf(const std::string& path, int flags) {
    int statusFlags = -1;
    std::string outcome = outcomeOf(path, flags, &statusFlags);
    if (outcome == "opened") outcome += " with status flags " + std::to_string(statusFlags);
    return outcome;
}

// The two ways of opening, each run in a child of its own, so that a case may change its
// working directory or its session and hand back what it saw.
std::string inAChild(const std::function<std::string()>& body) {
    const ProcessResult result = runCaptured([&] {
        const std::string text = body();
        return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0 ? 0 : 1;
    });
    if (result.exitCode != 0) return "the child ended with status " + std::to_string(result.exitCode);
    return result.standardOutput;
}

struct Way {
    const char* name;
    std::string (*run)(const std::function<std::string()>&);
};

const Way WAYS[] = {{"through openat2", inAChild}, {"walking the path", runWithoutOpenat2}};

struct OpenCase {
    const char* name;
    std::string path;  // "{tree}" stands for the tree's root, "{pid}" for the opening process; a
                       // relative path starts at the tree's root
    int flags;
    std::string outcome;
};

void PrintTo(const OpenCase& c, std::ostream* out) { *out << c.name; }

constexpr int PLAIN = O_RDONLY | O_CLOEXEC;
// The freeze opens its source with these.
constexpr int GUARDED = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Which user opens: the suite's own, or one with no rights beyond those of any user.
enum class Opener { SUITE, ANOTHER_USER };

bool becomeAnotherUser() {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(OTHER_GID, OTHER_GID, OTHER_GID) == 0 &&
           ::setresuid(OTHER_UID, OTHER_UID, OTHER_UID) == 0;
}

// Opens the case's path both ways, each from the tree's root in a child of its own: each gives
// the case's outcome, and a descriptor with the same status flags as the other way's.
void expectOneAnswerBothWays(const OpenCase& c, Opener opener) {
    LinkTree tree;
    const std::string path = tree.expand(c.path);
    std::vector<std::string> statusFlags;
    for (const Way& way : WAYS) {
        const std::string answer = way.run([&] {
            if (::chdir(tree.root().c_str()) != 0) return std::string("chdir failed");
            if (opener == Opener::ANOTHER_USER && !becomeAnotherUser()) return std::string("changing user failed");
            std::string own = path;
            if (const std::size_t at = own.find("{pid}"); at != std::string::npos) {
                own.replace(at, 5, std::to_string(::getpid()));
            }
            int status = -1;
            const std::string outcome = outcomeOf(own, c.flags, &status);
            return outcome + "\n" + std::to_string(status);
        });
        const std::size_t end = answer.find('\n');
        EXPECT_EQ(answer.substr(0, end), c.outcome) << way.name;
        statusFlags.push_back(end == std::string::npos ? "" : answer.substr(end + 1));
    }
    EXPECT_EQ(statusFlags.front(), statusFlags.back()) << "the status flags (F_GETFL) through openat2, then walking";
}

class OpenWithoutSymlinks : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenWithoutSymlinks, GivesOneAnswerBothWays) { expectOneAnswerBothWays(GetParam(), Opener::SUITE); }

INSTANTIATE_TEST_SUITE_P(
    Paths, OpenWithoutSymlinks,
    ::testing::Values(
        OpenCase{"regular_file", "{tree}/a/b/file", PLAIN, "opened"},
        OpenCase{"regular_file_with_the_freezes_flags", "{tree}/a/b/file", GUARDED, "opened"},
        OpenCase{"regular_file_left_open_across_exec", "{tree}/a/b/file", O_RDONLY, "opened"},
        OpenCase{"repeated_slashes", "/{tree}//a///b//file", PLAIN, "opened"},
        OpenCase{"dot_and_dot_dot", "{tree}/a/./b/../b/file", PLAIN, "opened"},
        OpenCase{"dot_dot_above_the_root", "/../..{tree}/a/b/file", PLAIN, "opened"},
        OpenCase{"dot_last", "{tree}/a/b/.", PLAIN, "opened"},
        OpenCase{"dot_dot_last", "{tree}/a/b/..", PLAIN | O_DIRECTORY, "opened"},
        OpenCase{"directory", "{tree}/a/b", PLAIN | O_DIRECTORY, "opened"},
        OpenCase{"directory_with_O_NOFOLLOW", "{tree}/a/b", GUARDED | O_DIRECTORY, "opened"},
        OpenCase{"directory_with_a_trailing_slash", "{tree}/a/b/", PLAIN, "opened"},
        OpenCase{"directory_with_trailing_slashes", "{tree}/a/b//", GUARDED, "opened"},
        OpenCase{"the_root", "/", PLAIN | O_DIRECTORY, "opened"},
        OpenCase{"the_root_named_twice", "//", PLAIN, "opened"},
        OpenCase{"the_roots_parent", "/..", PLAIN, "opened"},
        OpenCase{"fifo_without_blocking", "{tree}/a/fifo", GUARDED, "opened"},
        OpenCase{"fifo_as_a_directory", "{tree}/a/fifo", PLAIN | O_DIRECTORY, "errno ENOTDIR"},
        OpenCase{"fifo_with_a_trailing_slash", "{tree}/a/fifo/", PLAIN, "errno ENOTDIR"},
        OpenCase{"relative", "a/b/file", PLAIN, "opened"},
        OpenCase{"relative_from_dot", "./a/b/file", GUARDED, "opened"},
        OpenCase{"relative_dot", ".", PLAIN | O_DIRECTORY, "opened"},
        OpenCase{"relative_up_and_down", "a/b/../../a/b/c/file", PLAIN, "opened"},
        OpenCase{"relative_through_a_link", "link-to-a/b/file", PLAIN, "errno ELOOP"},
        OpenCase{"relative_link_last", "a/b/link-to-file", GUARDED, "errno ELOOP"},
        OpenCase{"empty", "", PLAIN, "errno ENOENT"},
        OpenCase{"link_last", "{tree}/a/b/link-to-file", PLAIN, "errno ELOOP"},
        OpenCase{"link_last_with_O_NOFOLLOW", "{tree}/a/b/link-to-file", GUARDED, "errno ELOOP"},
        OpenCase{"link_last_with_O_DIRECTORY", "{tree}/a/b/link-to-file", PLAIN | O_DIRECTORY, "errno ELOOP"},
        OpenCase{"link_last_with_O_NOFOLLOW_and_O_DIRECTORY", "{tree}/a/b/link-to-file", GUARDED | O_DIRECTORY,
                 "errno ELOOP"},
        OpenCase{"link_to_a_directory_last", "{tree}/link-to-a", PLAIN, "errno ELOOP"},
        OpenCase{"link_to_a_directory_last_with_O_NOFOLLOW_and_O_DIRECTORY", "{tree}/link-to-a",
                 GUARDED | O_DIRECTORY, "errno ELOOP"},
        OpenCase{"link_to_a_directory_with_a_trailing_slash", "{tree}/link-to-a/", PLAIN, "errno ELOOP"},
        OpenCase{"link_to_a_directory_with_a_trailing_slash_and_O_NOFOLLOW", "{tree}/link-to-a/", GUARDED,
                 "errno ELOOP"},
        OpenCase{"link_to_a_file_with_a_trailing_slash", "{tree}/a/b/link-to-file/", GUARDED, "errno ELOOP"},
        OpenCase{"link_to_the_parent_then_dot_dot", "{tree}/a/b/up/..", PLAIN, "errno ELOOP"},
        OpenCase{"link_to_the_parent_last_with_dot", "{tree}/a/b/up/.", PLAIN, "errno ELOOP"},
        OpenCase{"dangling_link_last", "{tree}/a/b/dangling", PLAIN, "errno ELOOP"},
        OpenCase{"dangling_link_with_O_DIRECTORY", "{tree}/a/b/dangling", GUARDED | O_DIRECTORY, "errno ELOOP"},
        OpenCase{"link_first", "{tree}/link-to-a/b/file", PLAIN, "errno ELOOP"},
        OpenCase{"absolute_link_in_the_middle", "{tree}/a/absolute-link-to-b/file", PLAIN, "errno ELOOP"},
        OpenCase{"link_in_the_path_to_the_tree", "/proc/self/cwd/a/b/file", PLAIN, "errno ELOOP"},
        OpenCase{"magic_link_in_the_middle", "/proc/{pid}/cwd/a/b/file", PLAIN, "errno ELOOP"},
        OpenCase{"magic_link_last", "/proc/{pid}/cwd", PLAIN | O_DIRECTORY, "errno ELOOP"},
        OpenCase{"magic_link_to_a_descriptor_last", "/proc/{pid}/fd/1", GUARDED, "errno ELOOP"},
        OpenCase{"the_directory_of_the_magic_links", "/proc/{pid}/fd/", GUARDED, "opened"},
        OpenCase{"file_as_a_directory", "{tree}/a/b/file/more", PLAIN, "errno ENOTDIR"},
        OpenCase{"file_then_dot", "{tree}/a/b/file/.", PLAIN, "errno ENOTDIR"},
        OpenCase{"file_then_dot_dot", "{tree}/a/b/file/..", PLAIN, "errno ENOTDIR"},
        OpenCase{"file_with_a_trailing_slash", "{tree}/a/b/file/", GUARDED, "errno ENOTDIR"},
        OpenCase{"file_where_a_directory_is_required", "{tree}/a/b/file", PLAIN | O_DIRECTORY, "errno ENOTDIR"},
        OpenCase{"missing_last", "{tree}/a/b/missing", GUARDED, "errno ENOENT"},
        OpenCase{"missing_last_with_a_trailing_slash", "{tree}/a/b/missing/", PLAIN, "errno ENOENT"},
        OpenCase{"missing_directory", "{tree}/a/missing/file", PLAIN, "errno ENOENT"},
        OpenCase{"missing_directory_then_dot_dot", "{tree}/a/missing/../b/file", PLAIN, "errno ENOENT"},
        OpenCase{"missing_before_a_link", "{tree}/missing/link-to-a/b/file", PLAIN, "errno ENOENT"},
        OpenCase{"link_before_a_missing_name", "{tree}/link-to-a/missing", PLAIN, "errno ELOOP"}),
    [](const auto& instance) { return std::string(instance.param.name); });

// Permissions are met alike both ways: a directory its user may read but not search opens
// itself, with or without a trailing slash, but lets nothing be looked up in it, "." and ".."
// included; a closed directory hides what is in it, links too.
class OpenWithoutSymlinksAsAnotherUser : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenWithoutSymlinksAsAnotherUser, MeetsThePermissionsBothWays) {
    ASSERT_TRUE(runningAsRoot()) << NEEDS_ROOT;
    expectOneAnswerBothWays(GetParam(), Opener::ANOTHER_USER);
}

INSTANTIATE_TEST_SUITE_P(
    Permissions, OpenWithoutSymlinksAsAnotherUser,
    ::testing::Values(
        OpenCase{"readable_file", "{tree}/a/b/file", GUARDED, "opened"},
        OpenCase{"unreadable_file", "{tree}/a/b/secret", GUARDED, "errno EACCES"},
        OpenCase{"unreadable_file_relative", "a/b/secret", GUARDED, "errno EACCES"},
        OpenCase{"closed_directory", "{tree}/a/closed", GUARDED | O_DIRECTORY, "errno EACCES"},
        OpenCase{"closed_directory_with_a_trailing_slash", "{tree}/a/closed/", GUARDED, "errno EACCES"},
        OpenCase{"file_in_a_closed_directory", "{tree}/a/closed/file", GUARDED, "errno EACCES"},
        OpenCase{"link_in_a_closed_directory", "{tree}/a/closed/link", GUARDED, "errno EACCES"},
        OpenCase{"missing_name_in_a_closed_directory", "{tree}/a/closed/missing", GUARDED, "errno EACCES"},
        OpenCase{"unsearchable_directory", "{tree}/a/unsearchable", GUARDED | O_DIRECTORY, "opened"},
        OpenCase{"unsearchable_directory_with_a_trailing_slash", "{tree}/a/unsearchable/", GUARDED, "opened"},
        OpenCase{"dot_in_an_unsearchable_directory", "{tree}/a/unsearchable/.", GUARDED, "errno EACCES"},
        OpenCase{"dot_dot_in_an_unsearchable_directory", "{tree}/a/unsearchable/..", GUARDED, "errno EACCES"},
        OpenCase{"file_in_an_unsearchable_directory", "{tree}/a/unsearchable/file", GUARDED, "errno EACCES"},
        OpenCase{"link_in_an_unsearchable_directory", "{tree}/a/unsearchable/link", GUARDED, "errno EACCES"}),
    [](const auto& instance) { return std::string(instance.param.name); });

// Lengths at the kernel's limits: a whole path of PATH_MAX bytes or more, and a component longer
// than NAME_MAX, however far along the path the walk would have got.
struct LengthCase {
    const char* name;
    std::size_t pathLength;  // slashes after the root pad the path to this length; 0: no padding
    std::string below;
    std::string outcome;
};

void PrintTo(const LengthCase& c, std::ostream* out) { *out << c.name; }

class OpenWithoutSymlinksAtLengths : public ::testing::TestWithParam<LengthCase> {};

TEST_P(OpenWithoutSymlinksAtLengths, GivesOneAnswerBothWays) {
    const LengthCase& c = GetParam();
    LinkTree tree;
    std::string path = tree.root() + "/" + c.below;
    if (c.pathLength != 0) {
        ASSERT_GT(c.pathLength, path.size()) << "the tree's root is too long for this case";
        path.insert(tree.root().size(), c.pathLength - path.size(), '/');
        ASSERT_EQ(path.size(), c.pathLength);
    }
    for (const Way& way : WAYS) EXPECT_EQ(way.run([&] { return outcomeOf(path, GUARDED); }), c.outcome) << way.name;
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, OpenWithoutSymlinksAtLengths,
    ::testing::Values(LengthCase{"one_byte_under_PATH_MAX", PATH_MAX - 1, "a/b/file", "opened"},
                      LengthCase{"PATH_MAX", PATH_MAX, "a/b/file", "errno ENAMETOOLONG"},
                      LengthCase{"over_PATH_MAX", PATH_MAX + 100, "a/b/file", "errno ENAMETOOLONG"},
                      LengthCase{"PATH_MAX_to_a_missing_file", PATH_MAX, "a/b/missing", "errno ENAMETOOLONG"},
                      LengthCase{"PATH_MAX_through_a_link", PATH_MAX, "link-to-a/b/file", "errno ENAMETOOLONG"},
                      LengthCase{"one_byte_under_PATH_MAX_through_a_link", PATH_MAX - 1, "link-to-a/b/file",
                                 "errno ELOOP"},
                      LengthCase{"component_of_NAME_MAX_bytes", 0, "a/" + std::string(NAME_MAX, 'x'), "errno ENOENT"},
                      LengthCase{"component_over_NAME_MAX", 0, "a/" + std::string(NAME_MAX + 1, 'x'),
                                 "errno ENAMETOOLONG"},
                      LengthCase{"component_over_NAME_MAX_in_the_middle", 0,
                                 "a/" + std::string(NAME_MAX + 1, 'x') + "/file", "errno ENAMETOOLONG"}),
    [](const auto& instance) { return std::string(instance.param.name); });

// Flags outside what the function takes are refused before anything is looked up or made: the
// same EINVAL on a file, on a link and on a missing name, and nothing created or truncated.
struct RefusedFlagsCase {
    const char* name;
    int flags;
};

void PrintTo(const RefusedFlagsCase& c, std::ostream* out) { *out << c.name; }

class OpenWithoutSymlinksRefusing : public ::testing::TestWithParam<RefusedFlagsCase> {};

TEST_P(OpenWithoutSymlinksRefusing, TheFlagsBothWays) {
    const RefusedFlagsCase& c = GetParam();
    LinkTree tree;
    for (const std::string below : {"/a/b/file", "/a/b/link-to-file", "/a/b/new", "/a/b/"}) {
        const std::string path = tree.root() + below;
        for (const Way& way : WAYS) {
            EXPECT_EQ(way.run([&] { return outcomeOf(path, c.flags | O_CLOEXEC); }), "errno EINVAL")
                << way.name << ", " << below;
        }
    }
    EXPECT_EQ(readFile(tree.root() + "/a/b/file"), "bytes");
    EXPECT_EQ(namesStartingWith(tree.root() + "/a/b", "new"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Flags, OpenWithoutSymlinksRefusing,
    ::testing::Values(RefusedFlagsCase{"writing", O_WRONLY}, RefusedFlagsCase{"reading_and_writing", O_RDWR},
                      RefusedFlagsCase{"the_fourth_access_mode", O_ACCMODE},
                      RefusedFlagsCase{"creating", O_WRONLY | O_CREAT},
                      RefusedFlagsCase{"creating_read_only", O_CREAT},
                      RefusedFlagsCase{"creating_exclusively", O_CREAT | O_EXCL},
                      RefusedFlagsCase{"truncating", O_TRUNC}, RefusedFlagsCase{"appending", O_APPEND},
                      RefusedFlagsCase{"a_path_descriptor", O_PATH},
                      RefusedFlagsCase{"a_path_descriptor_of_a_link", O_PATH | O_NOFOLLOW},
                      RefusedFlagsCase{"an_unnamed_file", O_TMPFILE | O_WRONLY},
                      RefusedFlagsCase{"no_access_time", O_NOATIME}, RefusedFlagsCase{"direct", O_DIRECT},
                      RefusedFlagsCase{"synchronous", O_SYNC}, RefusedFlagsCase{"signal_driven", O_ASYNC},
                      RefusedFlagsCase{"a_bit_no_flag_uses", 1 << 30}),
    [](const auto& instance) { return std::string(instance.param.name); });

// O_NOCTTY reaches the open both ways: a session leader without a terminal that opens one keeps
// none with it and takes it as its controlling terminal without it.
struct TerminalCase {
    const char* name;
    int flags;
    std::string outcome;
};

void PrintTo(const TerminalCase& c, std::ostream* out) { *out << c.name; }

class OpenWithoutSymlinksOfATerminal : public ::testing::TestWithParam<TerminalCase> {};

TEST_P(OpenWithoutSymlinksOfATerminal, TakesItAsTheControllingTerminalOnlyWhenAsked) {
    const TerminalCase& c = GetParam();
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(master) << "posix_openpt: " << std::strerror(errno);
    ASSERT_EQ(::grantpt(master.get()), 0) << std::strerror(errno);
    ASSERT_EQ(::unlockpt(master.get()), 0) << std::strerror(errno);
    char name[128];
    ASSERT_EQ(::ptsname_r(master.get(), name, sizeof name), 0) << std::strerror(errno);
    const std::string terminal = name;
    for (const Way& way : WAYS) {
        EXPECT_EQ(way.run([&] {
            if (::setsid() < 0) return std::string("setsid failed");
            UniqueFd fd(openWithoutSymlinks(terminal.c_str(), c.flags));
            if (!fd) return std::string("errno ") + strerrorname_np(errno);
            return std::string(::tcgetsid(fd.get()) == ::getsid(0) ? "controlling" : "not controlling");
        }),
                  c.outcome)
            << way.name << ", " << terminal;
    }
}

INSTANTIATE_TEST_SUITE_P(Terminals, OpenWithoutSymlinksOfATerminal,
                         ::testing::Values(TerminalCase{"with_O_NOCTTY", GUARDED, "not controlling"},
                                           TerminalCase{"without_O_NOCTTY", GUARDED & ~O_NOCTTY, "controlling"}),
                         [](const auto& instance) { return std::string(instance.param.name); });

// Every path of up to three components drawn from the tree's names, links, "." and ".." (and
// an empty one, for a doubled slash), with and without a trailing slash, under each of the flag
// sets that change how a last component is opened: the walk must answer as openat2 does. The
// paths start two levels down, so that none reaches further up than the tree's parent.
TEST(OpenWithoutSymlinks, AnswersAsOpenat2DoesForEveryShortPathInTheTree) {
    LinkTree tree;
    const std::vector<std::string> names = {
        "a", "b", "c", "file", "missing", "link-to-a", "link-to-file", "dangling", "up", "absolute-link-to-b",
        ".", "..", ""};
    std::vector<std::string> paths;
    std::vector<std::string> level = {tree.root() + "/a/b"};
    for (int depth = 1; depth <= 3; ++depth) {
        std::vector<std::string> next;
        for (const std::string& stem : level) {
            for (const std::string& name : names) next.push_back(stem + "/" + name);
        }
        for (const std::string& path : next) {
            paths.push_back(path);
            paths.push_back(path + "/");
        }
        level = std::move(next);
    }
    // O_NONBLOCK and O_NOCTTY always: nothing the paths reach may block or take a terminal.
    const int flagSets[] = {GUARDED, GUARDED | O_DIRECTORY, GUARDED & ~O_NOFOLLOW,
                            (GUARDED & ~O_NOFOLLOW) | O_DIRECTORY};
    const auto answers = [&] {
        std::string text;
        for (const std::string& path : paths) {
            for (const int flags : flagSets) text += outcomeWithStatusFlagsOf(path, flags) + "\n";
        }
        return text;
    };
    const std::string resolved = inAChild(answers);
    const std::string walked = runWithoutOpenat2(answers);
    std::istringstream resolvedLines(resolved);
    std::istringstream walkedLines(walked);
    std::size_t differences = 0;
    std::size_t count = 0;
    std::map<std::string, std::size_t> seen;
    for (const std::string& path : paths) {
        for (const int flags : flagSets) {
            std::string fromOpenat2;
            std::string fromTheWalk;
            std::getline(resolvedLines, fromOpenat2);
            std::getline(walkedLines, fromTheWalk);
            ++count;
            ++seen[fromOpenat2];
            if (fromOpenat2 != fromTheWalk && ++differences <= 10) {
                ADD_FAILURE() << path << " with flags " << std::hex << flags << ": " << fromOpenat2
                              << " through openat2, " << fromTheWalk << " walking the path";
            }
        }
    }
    EXPECT_EQ(differences, 0U) << "of " << count << " opens";
    EXPECT_EQ(count, paths.size() * std::size(flagSets));
    // The paths meet every answer a path in the tree can get.
    for (const char* answer : {"opened", "errno ELOOP", "errno ENOTDIR", "errno ENOENT"}) {
        std::size_t times = 0;
        for (const auto& [text, opens] : seen) {
            if (text.starts_with(answer)) times += opens;
        }
        EXPECT_GT(times, 0U) << answer;
    }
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
