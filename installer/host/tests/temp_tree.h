// A temporary directory tree for the installer's tests: a unique root removed with everything below
// it, and helpers that build files, directories and links inside it.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace installer::testing {

// Owns one unique directory for its whole life: the constructor makes it and the destructor
// removes it with everything below it. Copying is deleted so that exactly one object removes a
// given root. Every helper takes a path relative to that root.
class TempTree {
public:
    TempTree() {
        // mkdtemp replaces the trailing XXXXXX in place, which is why the string's own buffer is
        // passed to it.
        std::string pattern = (std::filesystem::temp_directory_path() / "installer-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        // canonical gives an absolute path with no symlinks in it, so paths built from root()
        // match paths that the code under test resolves.
        root_ = std::filesystem::canonical(pattern);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;
    ~TempTree() {
        // The error_code overload keeps the destructor from throwing; anything it cannot remove is
        // left behind.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    [[nodiscard]] const std::filesystem::path& root() const { return root_; }
    [[nodiscard]] std::string path(const std::string& relative) const { return (root_ / relative).string(); }

    std::string directory(const std::string& relative) const {
        std::filesystem::create_directories(root_ / relative);
        return path(relative);
    }
    // Parent directories are made first because ofstream does not create them. Binary mode writes
    // the contents byte for byte. The temporary stream is closed at the end of the statement, and
    // a failed open passes silently.
    std::string file(const std::string& relative, const std::string& contents) const {
        std::filesystem::create_directories((root_ / relative).parent_path());
        std::ofstream(root_ / relative, std::ios::binary) << contents;
        return path(relative);
    }
    // The target is stored as given, so a relative target is resolved against the link's own
    // directory. create_symlink throws if something already exists at the link's path.
    std::string link(const std::string& relative, const std::string& target) const {
        std::filesystem::create_directories((root_ / relative).parent_path());
        std::filesystem::create_symlink(target, root_ / relative);
        return path(relative);
    }
    // If the file is missing or unreadable, the result is an empty string rather than an error.
    [[nodiscard]] std::string contents(const std::string& relative) const {
        std::ifstream in(root_ / relative, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    std::filesystem::path root_;
};

}  // namespace installer::testing
