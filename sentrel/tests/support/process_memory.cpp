#include "sentrel/tests/support/process_memory.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "sentrel/platform/unique_fd.h"
#include "sentrel/tests/support/deadlines.h"

namespace sentrel::testing {
namespace {

constexpr std::size_t READ_CHUNK_BYTES = 1 << 20;
constexpr std::size_t PAGE_BYTES = 4096;

// The mapping's bytes; pages that cannot be read are zeros, which no secret holds.
std::vector<unsigned char> contentsOf(int memory, const MemoryMapping& mapping) {
    std::vector<unsigned char> bytes(mapping.end - mapping.start, 0);
    for (std::size_t done = 0; done < bytes.size();) {
        const std::size_t want = std::min(READ_CHUNK_BYTES, bytes.size() - done);
        ssize_t got = ::pread(memory, bytes.data() + done, want, static_cast<off_t>(mapping.start + done));
        if (got > 0) {
            done += static_cast<std::size_t>(got);
        } else {
            // Past a page that cannot be read (a guard page, [vvar]).
            done = (done / PAGE_BYTES + 1) * PAGE_BYTES;
        }
    }
    return bytes;
}

struct WindowOrigin {
    std::size_t secret;
    std::size_t offset;
};

std::uint64_t firstEightBytes(const unsigned char* bytes) {
    std::uint64_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

std::uint16_t firstTwoBytes(const unsigned char* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

// Every window of SHORTEST_SECRET_RUN bytes of every secret, found by its first bytes.
class SecretWindows {
public:
    explicit SecretWindows(const std::vector<NamedSecret>& secrets) : secrets_(secrets) {
        for (std::size_t index = 0; index < secrets.size(); ++index) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(secrets[index].bytes.data());
            for (std::size_t offset = 0; offset + SHORTEST_SECRET_RUN <= secrets[index].bytes.size(); ++offset) {
                starts_.set(firstTwoBytes(bytes + offset));
                windows_[firstEightBytes(bytes + offset)].push_back({index, offset});
            }
        }
    }

    // The secret whose window begins at at, if any.
    [[nodiscard]] std::optional<std::size_t> secretAt(const unsigned char* at) const {
        if (!starts_.test(firstTwoBytes(at))) return std::nullopt;
        auto found = windows_.find(firstEightBytes(at));
        if (found == windows_.end()) return std::nullopt;
        for (const WindowOrigin& origin : found->second) {
            if (std::memcmp(secrets_[origin.secret].bytes.data() + origin.offset, at, SHORTEST_SECRET_RUN) == 0) {
                return origin.secret;
            }
        }
        return std::nullopt;
    }

private:
    const std::vector<NamedSecret>& secrets_;
    std::bitset<65536> starts_;
    std::unordered_map<std::uint64_t, std::vector<WindowOrigin>> windows_;
};

}  // namespace

std::vector<SecretRun> findSecrets(pid_t pid, const std::vector<NamedSecret>& secrets) {
    const SecretWindows windows(secrets);
    UniqueFd memory(::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
    if (!memory) throw std::runtime_error("cannot open the memory of process " + std::to_string(pid));
    std::vector<SecretRun> runs;
    for (const MemoryMapping& mapping : memoryMappings(pid)) {
        if (mapping.permissions.empty() || mapping.permissions[0] != 'r') continue;
        const std::vector<unsigned char> bytes = contentsOf(memory.get(), mapping);
        // A run grows while windows of the same secret keep overlapping it.
        std::optional<SecretRun> open;
        for (std::size_t at = 0; at + SHORTEST_SECRET_RUN <= bytes.size(); ++at) {
            std::optional<std::size_t> secret = windows.secretAt(bytes.data() + at);
            if (!secret) continue;
            const std::uintptr_t address = mapping.start + at;
            if (open && open->secret == secrets[*secret].name && address <= open->address + open->length) {
                open->length = address + SHORTEST_SECRET_RUN - open->address;
                continue;
            }
            if (open) runs.push_back(*open);
            open = SecretRun{secrets[*secret].name, mapping, address, SHORTEST_SECRET_RUN};
        }
        if (open) runs.push_back(*open);
    }
    return runs;
}

std::string describeRuns(const std::vector<SecretRun>& runs) {
    std::ostringstream text;
    for (const SecretRun& run : runs) {
        text << run.secret << ": " << run.length << " bytes at 0x" << std::hex << run.address << std::dec << " in "
             << run.mapping.describe() << "\n";
    }
    return text.str();
}

std::string randomAlphanumeric(std::size_t length) {
    static constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    std::mt19937_64 generator(seed());
    std::uniform_int_distribution<std::size_t> pick(0, ALPHABET.size() - 1);
    std::string text(length, ' ');
    for (char& c : text) c = ALPHABET[pick(generator)];
    return text;
}

bool waitUntilAccepting(pid_t pid) {
    const auto giveUp = std::chrono::steady_clock::now() + GENEROUS_WAIT;
    while (!blockedInAccept(pid)) {
        if (std::chrono::steady_clock::now() >= giveUp || ::kill(pid, 0) != 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace sentrel::testing
