/*
 * Reads the effective user's record through getpwuid_r and copies the chosen field into a string
 * while the scratch buffer still lives. The two public calls differ only in the field they pick.
 */
#include "sentrel/platform/user_database.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace sentrel::platform {
namespace {

// The effective user's record, handed to read while its buffer lives; absent when there is none.
template <typename Read>
std::optional<std::string> fieldOfEffectiveUser(Read read) {
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no suggestion, and then 16384 bytes are used.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    for (;;) {
        passwd record{};
        passwd* found = nullptr;
        int rc = getpwuid_r(geteuid(), &record, buffer.data(), buffer.size(), &found);
        // ERANGE means the buffer was too small, so it doubles and retries. From 16384 it reaches
        // 1048576 after six doublings, and an ERANGE there ends as absent.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // A uid with no record returns 0 with found left null.
        if (rc != 0 || found == nullptr) return std::nullopt;
        const char* field = read(record);
        if (field == nullptr) return std::nullopt;
        return std::string(field);
    }
}

}  // namespace

std::optional<std::string> homeDirectoryOfEffectiveUser() {
    return fieldOfEffectiveUser([](const passwd& record) { return record.pw_dir; });
}

std::optional<std::string> nameOfEffectiveUser() {
    return fieldOfEffectiveUser([](const passwd& record) { return record.pw_name; });
}

}  // namespace sentrel::platform
