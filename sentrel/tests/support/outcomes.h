// What a call under test raised and what it left on disk, for tests that check a writer's every
// way out.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace sentrel::testing {

// The error of type Error that body raised; absent when it raised nothing. Any other error fails
// the test.
template <typename Error>
std::optional<Error> raisedBy(const std::function<void()>& body) {
    try {
        body();
    } catch (const Error& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "unexpected error: " << other.what();
    }
    return std::nullopt;
}

// lstat of path; fails the test when there is nothing there.
struct stat statusOf(const std::string& path);

// The permission bits (07777) of lstat of path; fails the test when there is nothing there.
[[nodiscard]] mode_t modeOf(const std::string& path);

// Whether anything, a dangling symbolic link included, is at path.
[[nodiscard]] bool pathExists(const std::string& path);

// The names in a directory, without "." and "..".
[[nodiscard]] std::set<std::string> namesIn(const std::string& directory);

}  // namespace sentrel::testing
