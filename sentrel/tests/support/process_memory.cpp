#include "sentrel/tests/support/process_memory.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "sentrel/platform/unique_fd.h"
#include "sentrel/tests/support/child_process.h"
#include "sentrel/tests/support/deadlines.h"
#include "sentrel/tests/support/tied_children.h"

namespace sentrel::testing {
namespace {

// The most bytes held from one mapping at a time, whatever its size (a sanitizer's shadow spans
// terabytes), and the most pages whose state one read of the page map gives.
constexpr std::size_t READ_CHUNK_BYTES = 1 << 20;
constexpr std::size_t PAGE_MAP_ENTRIES = 1 << 16;
// A piece read after another begins this many bytes before the other ended, so that a window of
// a secret cut by the border lies whole in one of them; runs are joined afterwards.
constexpr std::size_t PIECE_OVERLAP = SHORTEST_SECRET_RUN - 1;
// The page map's entry bits: the page is in memory, or in swap.
constexpr std::uint64_t PAGE_PRESENT = std::uint64_t{1} << 63;
constexpr std::uint64_t PAGE_SWAPPED = std::uint64_t{1} << 62;

std::uintptr_t pageBytes() { return static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)); }

// The address ranges of a private mapping whose pages are in memory or in swap: a page the
// process never touched holds nothing it wrote, and reading it through /proc/<pid>/mem would make
// the kernel map it (page tables for terabytes, for a sanitizer's shadow). A shared mapping, whose
// pages others may have written, is taken whole; so is any mapping when the page map cannot be read.
std::vector<std::pair<std::uintptr_t, std::uintptr_t>> populatedRanges(int pageMap, const MemoryMapping& mapping) {
    if (mapping.populatedKilobytes == 0 && mapping.permissions.find('s') == std::string::npos) return {};
    if (pageMap < 0 || mapping.permissions.find('s') != std::string::npos) return {{mapping.start, mapping.end}};
    const std::uintptr_t page = pageBytes();
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;
    std::vector<std::uint64_t> entries(PAGE_MAP_ENTRIES);
    for (std::uintptr_t at = mapping.start; at < mapping.end;) {
        const std::size_t pages = std::min<std::uintptr_t>(PAGE_MAP_ENTRIES, (mapping.end - at) / page);
        const ssize_t got = ::pread(pageMap, entries.data(), pages * sizeof(std::uint64_t),
                                    static_cast<off_t>(at / page * sizeof(std::uint64_t)));
        const std::size_t read = got > 0 ? static_cast<std::size_t>(got) / sizeof(std::uint64_t) : 0;
        if (read == 0) return {{mapping.start, mapping.end}};
        // Most of a reserved mapping was never touched: a block of it, whose entries are then all
        // alike, is passed over at once.
        if ((entries[0] & (PAGE_PRESENT | PAGE_SWAPPED)) == 0 &&
            std::memcmp(entries.data(), entries.data() + 1, (read - 1) * sizeof(std::uint64_t)) == 0) {
            at += read * page;
            continue;
        }
        for (std::size_t index = 0; index < read; ++index, at += page) {
            if ((entries[index] & (PAGE_PRESENT | PAGE_SWAPPED)) == 0) continue;
            if (!ranges.empty() && ranges.back().second == at) {
                ranges.back().second = at + page;
            } else {
                ranges.emplace_back(at, at + page);
            }
        }
    }
    return ranges;
}

// Every run in [start, end) of the memory, read in pieces of at most READ_CHUNK_BYTES; a page
// that cannot be read (a guard page, [vvar]) is passed over.
void searchRange(int memory, std::uintptr_t start, std::uintptr_t end, const SecretSearch& search,
                 std::vector<std::pair<std::uintptr_t, FoundRun>>& found) {
    const std::uintptr_t page = pageBytes();
    std::vector<unsigned char> piece(PIECE_OVERLAP + READ_CHUNK_BYTES);
    std::size_t kept = 0;  // bytes at the piece's front carried over from the one before
    for (std::uintptr_t at = start; at < end;) {
        const std::size_t want = std::min<std::uintptr_t>(READ_CHUNK_BYTES, end - at);
        const ssize_t got = ::pread(memory, piece.data() + kept, want, static_cast<off_t>(at));
        if (got <= 0) {
            at = (at / page + 1) * page;
            kept = 0;
            continue;
        }
        const std::size_t length = kept + static_cast<std::size_t>(got);
        const std::uintptr_t pieceStart = at - kept;
        for (const FoundRun& run : search.runsIn(std::span<const unsigned char>(piece.data(), length))) {
            found.emplace_back(pieceStart + run.offset, run);
        }
        at += static_cast<std::uintptr_t>(got);
        kept = std::min(PIECE_OVERLAP, length);
        std::memmove(piece.data(), piece.data() + length - kept, kept);
    }
}

}  // namespace

std::vector<SecretRun> findSecrets(pid_t pid, const std::vector<NamedSecret>& secrets) {
    const SecretSearch search(secrets, SHORTEST_SECRET_RUN);
    const std::string process = "/proc/" + std::to_string(pid);
    UniqueFd memory(::open((process + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
    if (!memory) throw std::runtime_error("cannot open the memory of process " + std::to_string(pid));
    const UniqueFd pageMap(::open((process + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<SecretRun> runs;
    for (const MemoryMapping& mapping : memoryMappings(pid)) {
        if (mapping.permissions.empty() || mapping.permissions[0] != 'r') continue;
        std::vector<std::pair<std::uintptr_t, FoundRun>> found;  // by address
        for (const auto& [start, end] : populatedRanges(pageMap ? pageMap.get() : -1, mapping)) {
            searchRange(memory.get(), start, end, search, found);
        }
        // Pieces overlap, and a run may go on from one into the next: runs of one secret that
        // overlap or touch are one.
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
            return std::pair(a.second.secret, a.first) < std::pair(b.second.secret, b.first);
        });
        std::vector<SecretRun> joined;
        std::size_t lastSecret = secrets.size();
        for (const auto& [address, run] : found) {
            if (!joined.empty() && run.secret == lastSecret && address <= joined.back().address + joined.back().length) {
                joined.back().length = std::max(joined.back().length, address + run.length - joined.back().address);
                continue;
            }
            joined.push_back({secrets[run.secret].name, mapping, address, run.length});
            lastSecret = run.secret;
        }
        std::sort(joined.begin(), joined.end(), [](const SecretRun& a, const SecretRun& b) { return a.address < b.address; });
        runs.insert(runs.end(), joined.begin(), joined.end());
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

namespace {

// The next stop or end of a traced child; false when waiting failed.
bool waitForChild(pid_t child, int& status) {
    while (::waitpid(child, &status, __WALL) < 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// Lets a traced child go on from a stop, handing on the signal that stopped it (none for a
// stop of the trace's own).
bool resume(pid_t child, int signal) {
    return ::ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(static_cast<long>(signal))) == 0;
}

// Ends a child that could not be followed to its exit, and reaps it.
std::string abandon(pid_t child, const std::string& problem) {
    ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, __WALL) == child && !WIFEXITED(status) && !WIFSIGNALED(status)) {
    }
    return problem;
}

}  // namespace

StoppedAtExit runStoppedAtExit(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                               const std::string& output, const std::function<void(pid_t)>& atExit) {
    StoppedAtExit result;
    if (argv.empty()) {
        result.problem = "no program to run";
        return result;
    }
    const UniqueFd sink(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!sink) {
        result.problem = "cannot create " + output + ": " + std::strerror(errno);
        return result;
    }
    std::vector<char*> arguments = execveVector(argv);
    std::vector<char*> variables = execveVector(environment);
    const pid_t child = forkTiedChild();
    if (child < 0) {
        result.problem = std::string("fork: ") + std::strerror(errno);
        return result;
    }
    if (child == 0) {
        // Stopped before the program starts, so that the trace is in place for all of its run.
        if (::dup2(sink.get(), STDOUT_FILENO) < 0 || ::dup2(sink.get(), STDERR_FILENO) < 0 ||
            ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || ::raise(SIGSTOP) != 0) {
            _exit(126);
        }
        ::execve(arguments[0], arguments.data(), variables.data());
        _exit(127);
    }
    int status = 0;
    if (!waitForChild(child, status) || !WIFSTOPPED(status) || WSTOPSIG(status) != SIGSTOP) {
        result.problem = abandon(child, "the child did not stop before its program");
        return result;
    }
    // The exit stop comes at exit_group, before the kernel takes the memory away; a tracer that
    // dies takes the child with it.
    const long options = PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (::ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(options)) != 0 || !resume(child, 0)) {
        result.problem = abandon(child, std::string("cannot trace the child: ") + std::strerror(errno));
        return result;
    }
    bool stoppedAtExit = false;
    for (;;) {
        if (!waitForChild(child, status)) {
            result.problem = std::string("waitpid: ") + std::strerror(errno);
            return result;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) break;
        int signal = WSTOPSIG(status);
        const int event = status >> 16;
        if (event == PTRACE_EVENT_EXIT && !stoppedAtExit) {
            stoppedAtExit = true;
            atExit(child);
        }
        // A stop of the trace's own (the exec, the exit) hands on no signal.
        if (event != 0) signal = 0;
        if (!resume(child, signal)) {
            result.problem = abandon(child, std::string("cannot resume the child: ") + std::strerror(errno));
            return result;
        }
    }
    if (WIFSIGNALED(status)) {
        result.problem = std::string("the program ended by signal ") + strsignal(WTERMSIG(status));
    } else if (!stoppedAtExit) {
        result.problem = "the program ended without the stop at its exit";
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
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
