// Watches one directory for the names made in it, so that a test can see the short-lived files
// a writer makes and removes again (its stage file, its backup link) after the writer returns.
#pragma once

#include <string>
#include <vector>

namespace sentrel::testing {

class DirectoryWatch {
public:
    // Fails the test when the directory cannot be watched.
    explicit DirectoryWatch(const std::string& directory);
    ~DirectoryWatch();
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;

    // The names created in the directory, or renamed or linked into it, since the watch began
    // or since the last call, in the order they appeared.
    [[nodiscard]] std::vector<std::string> madeNames();

private:
    int fd_ = -1;
};

}  // namespace sentrel::testing
