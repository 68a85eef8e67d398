// Reading and writing text files inside the page's file scopes, with an open that cannot be steered
// out of the scope by a link swapped in between the check and the open.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "installer/host/permissions.h"

namespace installer {

struct FileOutcome {
    bool ok = false;
    std::string text;   // the file's contents, for a read
    std::string error;  // the text the page receives on failure
};

// The largest file a read hands to the page: the worker's documents are a few kilobytes, and a
// larger file is refused rather than sent, so that no read holds the page up for long.
inline constexpr std::size_t MAX_READ_BYTES = 4 * 1024 * 1024;

// Both check the path with checkFilePath and then open the matched path relative to the scope's
// directory without following any symbolic link and without leaving that directory; a link met on
// the way gives "forbidden path: <path>". Only a regular file is read or written: anything else (a
// FIFO, a device, a directory) is refused without waiting on it, as is a read of a file larger than
// MAX_READ_BYTES. The contents are passed as bytes, unchanged. A write replaces the file whole: the
// new contents go to a hidden file beside it (".<name>.new-..."), which takes the file's mode and is
// renamed over it, so the path holds the old contents or the new ones, never a part or a mixture; a
// write that fails removes its hidden file, one killed before its rename leaves it behind.
[[nodiscard]] FileOutcome readTextFileInScope(std::string_view path, const FileScopes& scopes,
                                              const std::string& home);
[[nodiscard]] FileOutcome writeTextFileInScope(std::string_view path, std::string_view contents,
                                               const FileScopes& scopes, const std::string& home);

// The second half of the above, for a path checkFilePath already allowed: the open that follows no
// link. Refuses a verdict that was not allowed.
[[nodiscard]] FileOutcome readCheckedFile(const FilePathVerdict& verdict);
[[nodiscard]] FileOutcome writeCheckedFile(const FilePathVerdict& verdict, std::string_view contents);

// The effective user's home directory from the user database (never $HOME); empty when the
// database has no absolute home for the user.
[[nodiscard]] std::string userHomeDirectory();

}  // namespace installer
