#include "sentrel/tests/support/process_memory.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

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

}  // namespace

std::vector<SecretRun> findSecrets(pid_t pid, const std::vector<NamedSecret>& secrets) {
    const SecretSearch search(secrets, SHORTEST_SECRET_RUN);
    UniqueFd memory(::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
    if (!memory) throw std::runtime_error("cannot open the memory of process " + std::to_string(pid));
    std::vector<SecretRun> runs;
    for (const MemoryMapping& mapping : memoryMappings(pid)) {
        if (mapping.permissions.empty() || mapping.permissions[0] != 'r') continue;
        const std::vector<unsigned char> bytes = contentsOf(memory.get(), mapping);
        for (const FoundRun& found : search.runsIn(bytes)) {
            runs.push_back({secrets[found.secret].name, mapping, mapping.start + found.offset, found.length});
        }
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
