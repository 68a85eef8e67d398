#include "sentrel/platform/user_database.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace sentrel::platform {

std::optional<std::string> homeDirectoryOfEffectiveUser() {
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    for (;;) {
        passwd record{};
        passwd* found = nullptr;
        int rc = getpwuid_r(geteuid(), &record, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || record.pw_dir == nullptr) return std::nullopt;
        return std::string(record.pw_dir);
    }
}

}  // namespace sentrel::platform
