/*
 * Converts each state of a root-owned executable or its directories to its reported text and back,
 * through one table, and checks a single directory for protection. protectedDirectoryFailure looks
 * at the path with lstat, opens it, and compares what it opened with what the path showed. Every
 * later check (owner, group, write bits, ACL) is then made on that opened object, and the first
 * check to fail decides the state. protectedDirectoryError only turns that state into its text.
 */
#include "sentrel/trust/root_owned.h"

#include "sentrel/platform/unique_fd.h"
#include "sentrel/trust/config.h"
#include "sentrel/trust/file_protection.h"
#include "sentrel/trust/system_calls.h"
#include "sentrel/trust/text_table.h"

namespace sentrel {
namespace {

// The one table of states and their texts, in the enumeration's order.
constexpr auto STATE_TEXTS = textTable<OpBinaryState>({
    {OpBinaryState::ready, "ready"},
    {OpBinaryState::missing, "missing"},
    {OpBinaryState::not_regular, "not_regular"},
    {OpBinaryState::wrong_owner, "wrong_owner"},
    {OpBinaryState::wrong_group, "wrong_group"},
    {OpBinaryState::unsafe_permissions, "unsafe_permissions"},
    {OpBinaryState::not_executable, "not_executable"},
    {OpBinaryState::multiple_links, "multiple_links"},
    {OpBinaryState::acl_untrusted, "acl_untrusted"},
    {OpBinaryState::directory_missing, "directory_missing"},
    {OpBinaryState::directory_not_directory, "directory_not_directory"},
    {OpBinaryState::directory_wrong_owner, "directory_wrong_owner"},
    {OpBinaryState::directory_wrong_group, "directory_wrong_group"},
    {OpBinaryState::directory_unsafe_permissions, "directory_unsafe_permissions"},
    {OpBinaryState::directory_acl_untrusted, "directory_acl_untrusted"},
    {OpBinaryState::changed, "changed"},
    {OpBinaryState::signature_invalid, "signature_invalid"},
});
// Stops the build when the table and the enumeration's cases are not listed in the same order, so
// toText and fromText cannot drift from the enumeration.
static_assert(STATE_TEXTS.listsCasesInOrder());

}  // namespace

std::string_view opBinaryStateText(OpBinaryState state) { return STATE_TEXTS.toText(state); }

std::optional<OpBinaryState> opBinaryStateFromText(std::string_view text) { return STATE_TEXTS.fromText(text); }

std::optional<OpBinaryState> protectedDirectoryFailure(const std::string& directory) {
    struct stat named {};
    // lstat, not stat, is used, so a symbolic link at the path counts as not a directory. Any
    // lstat failure, not only a missing name, gives directory_missing.
    if (sys::lstat(directory.c_str(), &named) != 0) return OpBinaryState::directory_missing;
    if (!S_ISDIR(named.st_mode)) return OpBinaryState::directory_not_directory;

    UniqueFd opened(sys::open(directory.c_str(), OPEN_DIRECTORY_FLAGS));
    if (!opened) return OpBinaryState::directory_not_directory;
    struct stat status {};
    if (sys::fstat(opened.get(), &status) != 0) return OpBinaryState::directory_not_directory;
    // If the name was replaced between the lstat and the open, the opened object is not the one
    // checked above, and it is refused as not_directory.
    if (!sameFile(status, named)) return OpBinaryState::directory_not_directory;
    if (!S_ISDIR(status.st_mode)) return OpBinaryState::directory_not_directory;

    // These checks use the descriptor's stat, not the path's, so they judge the object that was
    // opened.
    if (status.st_uid != config.requiredFrozenOwnerUID) return OpBinaryState::directory_wrong_owner;
    if (status.st_gid != config.requiredFrozenGroupGID) return OpBinaryState::directory_wrong_group;
    // The sticky bit does not excuse a writable directory: anyone who may create a name in it
    // may create the names a later check looks for.
    if ((status.st_mode & GROUP_OR_OTHER_WRITE) != 0) return OpBinaryState::directory_unsafe_permissions;
    // Any state other than none counts as untrusted, even when owner, group and mode all passed.
    if (extendedACLState(opened.get()) != ExtendedACLState::none) return OpBinaryState::directory_acl_untrusted;
    return std::nullopt;
}

// For example, a directory with the wrong owner gives the text "directory_wrong_owner".
std::optional<std::string> protectedDirectoryError(const std::string& directory) {
    auto failure = protectedDirectoryFailure(directory);
    if (!failure) return std::nullopt;
    return std::string(opBinaryStateText(*failure));
}

}  // namespace sentrel
