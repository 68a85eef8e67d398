#include "sentrel/daemon/provider_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "sentrel/platform/deadlines.h"
#include "sentrel/platform/process_exit.h"
#include "sentrel/platform/process_start.h"
#include "sentrel/platform/process_tree.h"
#include "sentrel/platform/secure_memory.h"
#include "sentrel/platform/unique_fd.h"
#include "sentrel/trust/canonical_text.h"
#include "sentrel/trust/config.h"
#include "sentrel/trust/text_table.h"

namespace sentrel {
namespace {

constexpr auto PROVIDER_STATES = textTable<ProviderExecutionState>({
    {ProviderExecutionState::ready, "ready"},
    {ProviderExecutionState::providerTimeout, "provider_timeout"},
    {ProviderExecutionState::providerOutputTooLarge, "provider_output_too_large"},
    {ProviderExecutionState::lookupFailed, "lookup_failed"},
});
static_assert(PROVIDER_STATES.listsCasesInOrder());

constexpr std::size_t READ_CHUNK_BYTES = 65536;
constexpr int LONGEST_POLL_MILLISECONDS = 100;
// Between two checks of a child that should be ending, at most this long; the wait ends the
// moment the child exits, so a child that closed its output while exiting costs no fixed sleep.
constexpr int EXIT_WAIT_STEP_MILLISECONDS = 10;
constexpr const char* PROVIDER_PATH = "/usr/bin:/bin:/usr/sbin:/sbin";

// The strings a spawn hands to the child, wiped once the child has its own copies: the token
// travels in one of them.
class SpawnStrings {
public:
    explicit SpawnStrings(std::vector<std::string> strings) : strings_(std::move(strings)) {
        pointers_.reserve(strings_.size() + 1);
        for (std::string& text : strings_) pointers_.push_back(text.data());
        pointers_.push_back(nullptr);
    }
    ~SpawnStrings() {
        for (std::string& text : strings_) platform::wipeString(text);
    }
    SpawnStrings(const SpawnStrings&) = delete;
    SpawnStrings& operator=(const SpawnStrings&) = delete;

    [[nodiscard]] char* const* pointers() { return pointers_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

[[nodiscard]] std::vector<std::string> environmentStrings(std::string_view token) {
    std::map<std::string, std::string> variables = providerEnvironment(token);
    std::vector<std::string> strings;
    strings.reserve(variables.size());
    for (auto& [name, value] : variables) {
        std::string entry;
        entry.reserve(name.size() + 1 + value.size());
        entry.append(name).append("=").append(value);
        strings.push_back(std::move(entry));
        platform::wipeString(value);
    }
    return strings;
}

// A pipe end that stays clear of descriptors 0 to 2, so that the spawn's dup2 onto standard
// output never meets the pipe's own number (where close-on-exec would survive the exec).
[[nodiscard]] bool moveAboveStandardStreams(UniqueFd& end) {
    if (end.get() > STDERR_FILENO) return true;
    int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return false;
    end.reset(moved);
    return true;
}

// One started child, everything it started, and what the run knows about them. The child's end
// is noticed without reaping it: until it is reaped, its pid and its process group's ID can name
// no other process, so the group can still be signalled once the child has gone. Once reaped it
// is never signalled again.
class ProviderChild {
public:
    explicit ProviderChild(platform::BoundChild child)
        : child_(std::move(child)), exitWatch_(platform::openProcessExitWatch(child_.pid)) {}
    ProviderChild(const ProviderChild&) = delete;
    ProviderChild& operator=(const ProviderChild&) = delete;

    // True once the child has ended (or cannot be waited for); it is not reaped here.
    [[nodiscard]] bool ended() {
        if (ended_) return true;
        for (;;) {
            siginfo_t end{};
            if (::waitid(P_PID, static_cast<id_t>(child_.pid), &end, WEXITED | WNOHANG | WNOWAIT) == 0) {
                ended_ = end.si_pid == child_.pid;
                return ended_;
            }
            if (errno == EINTR) continue;
            // Nothing to wait for (reaped by the kernel where SIGCHLD is ignored): count it as
            // ended with an unknown (failed) status, and signal nothing more, since its pid may
            // already name another process.
            lost_ = true;
            ended_ = true;
            return true;
        }
    }

    // SIGTERM to the child and its group, as platform::askChildTreeToEnd does.
    void askToEnd() {
        if (!lost_ && !reaped_) platform::askChildTreeToEnd(child_);
    }

    // Ends whatever of the run is left, the child included, and reaps the child: after this no
    // process of the run runs, as far as the child's confinement reaches (process_start.h), and
    // nothing is left to write to its output but a copy handed to a process outside the run.
    void endTheRun() {
        if (!lost_ && !reaped_) platform::killChildTree(child_);
        while (!lost_ && !reaped_) {
            if (::waitpid(child_.pid, &status_, 0) == child_.pid) {
                reaped_ = true;
            } else if (errno != EINTR) {
                lost_ = true;
            }
        }
        ended_ = true;
        platform::endOrphansOfRun(child_);
    }

    // Up to one exit-wait step, shorter when the child exits meanwhile.
    void awaitExitStep() const { platform::waitForProcessExit(exitWatch_, EXIT_WAIT_STEP_MILLISECONDS); }

    // Readable once the child has ended; invalid where the kernel offers no such descriptor.
    [[nodiscard]] const UniqueFd& exitWatch() const { return exitWatch_; }

    [[nodiscard]] bool exitedWithZero() const {
        return reaped_ && !lost_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
    }

private:
    platform::BoundChild child_;
    UniqueFd exitWatch_;
    int status_ = 0;
    bool ended_ = false;
    bool reaped_ = false;
    bool lost_ = false;
};

// SIGTERM, up to the grace period for the child to go, then the end of everything left of the
// run (SIGKILL) and the reaping; then the collected bytes are zeroed and the given state is the
// run's result.
[[nodiscard]] ProviderExecution terminateAndReap(ProviderChild& child, SecretBytes& output,
                                                 ProviderExecutionState state) {
    if (!child.ended()) child.askToEnd();
    const double graceStart = platform::monotonicSeconds();
    while (!child.ended() && platform::monotonicSeconds() - graceStart < PROVIDER_TERMINATION_GRACE_SECONDS) {
        child.awaitExitStep();
    }
    child.endTheRun();
    output.wipe();
    return ProviderExecution{state, SecretBytes()};
}

// What one pass of reading the output pipe came to.
enum class Collected {
    more,         // nothing more for now; the pipe is still open
    endOfOutput,  // every writer has closed it
    tooLarge,     // more than MAX_PROVIDER_OUTPUT_BYTES in all
    failed,       // a read error
};

// Reads what the pipe holds now, without waiting, onto output.
[[nodiscard]] Collected collectAvailable(int readEnd, SecretBytes& output,
                                         std::array<std::uint8_t, READ_CHUNK_BYTES>& chunk) {
    for (;;) {
        ssize_t count = ::read(readEnd, chunk.data(), chunk.size());
        if (count > 0) {
            const auto received = static_cast<std::size_t>(count);
            if (output.size() > static_cast<std::size_t>(MAX_PROVIDER_OUTPUT_BYTES) - received) {
                platform::wipeMemory(chunk.data(), received);
                return Collected::tooLarge;
            }
            output.append(chunk.data(), received);
            platform::wipeMemory(chunk.data(), received);
        } else if (count == 0) {
            return Collected::endOfOutput;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return Collected::more;
        } else {
            return Collected::failed;
        }
    }
}

[[nodiscard]] int pollMilliseconds(double remainingSeconds) {
    double milliseconds = std::max(1.0, remainingSeconds * 1000.0);
    return static_cast<int>(std::min(static_cast<double>(LONGEST_POLL_MILLISECONDS), milliseconds));
}

// Spawns FROZEN_OP_PATH with standard output on outputEnd; absent when the launch failed.
[[nodiscard]] std::optional<platform::BoundChild> spawnProvider(const std::vector<std::string>& arguments,
                                                                std::string_view token, int outputEnd) {
    std::vector<std::string> argv;
    argv.reserve(arguments.size() + 1);
    argv.push_back(config.FROZEN_OP_PATH);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    SpawnStrings argumentStrings(std::move(argv));
    SpawnStrings environment(environmentStrings(token));

    // Not a plain spawn: the child, and whatever it starts, must die with the run and with the
    // daemon, since they hold the token in their environment and would otherwise run unbounded.
    return platform::startChildBoundToThisProcess(config.FROZEN_OP_PATH.c_str(), argumentStrings.pointers(),
                                                  environment.pointers(), outputEnd);
}

}  // namespace

std::string_view providerExecutionStateText(ProviderExecutionState state) { return PROVIDER_STATES.toText(state); }

std::optional<ProviderExecutionState> providerExecutionStateFromText(std::string_view text) {
    return PROVIDER_STATES.fromText(text);
}

std::map<std::string, std::string> providerEnvironment(std::string_view token) {
    // Each value made in its place: a braced list would first copy the token into a temporary.
    std::map<std::string, std::string> variables;
    variables.try_emplace("OP_SERVICE_ACCOUNT_TOKEN", token);
    variables.try_emplace("OP_BIOMETRIC_UNLOCK_ENABLED", "false");
    variables.try_emplace("HOME", config.HOME);
    variables.try_emplace("PATH", PROVIDER_PATH);
    variables.try_emplace("TMPDIR", "/tmp");
    variables.try_emplace("LANG", "C.UTF-8");
    return variables;
}

ProviderExecution runProvider(const std::vector<std::string>& arguments, std::string_view token,
                              std::optional<double> absoluteDeadline) {
    const double now = platform::monotonicSeconds();
    const double deadline = std::min(absoluteDeadline.value_or(now + PROVIDER_TIMEOUT_SECONDS),
                                     now + PROVIDER_TIMEOUT_SECONDS);
    if (!(now < deadline)) return ProviderExecution{ProviderExecutionState::providerTimeout, SecretBytes()};

    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) return ProviderExecution{ProviderExecutionState::lookupFailed, SecretBytes()};
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    if (!moveAboveStandardStreams(readEnd) || !moveAboveStandardStreams(writeEnd)) {
        return ProviderExecution{ProviderExecutionState::lookupFailed, SecretBytes()};
    }

    std::optional<platform::BoundChild> started = spawnProvider(arguments, token, writeEnd.get());
    // Only the run's processes may hold the write end: end of output is seen when they close it.
    writeEnd.reset();
    if (!started) return ProviderExecution{ProviderExecutionState::lookupFailed, SecretBytes()};
    ProviderChild child(std::move(*started));
    SecretBytes output;

    int flags = ::fcntl(readEnd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(readEnd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return terminateAndReap(child, output, ProviderExecutionState::lookupFailed);
    }

    std::array<std::uint8_t, READ_CHUNK_BYTES> chunk{};
    Collected collected = Collected::more;
    for (;;) {
        if (collected == Collected::more) collected = collectAvailable(readEnd.get(), output, chunk);
        if (collected == Collected::tooLarge) {
            return terminateAndReap(child, output, ProviderExecutionState::providerOutputTooLarge);
        }
        if (collected == Collected::failed) {
            return terminateAndReap(child, output, ProviderExecutionState::lookupFailed);
        }

        // The run ends with the child: what it started is ended with it rather than waited for,
        // even while it holds the output open, and only what is in the pipe by then is taken.
        if (child.ended()) {
            child.endTheRun();
            if (collected == Collected::more) collected = collectAvailable(readEnd.get(), output, chunk);
            ProviderExecutionState state = ProviderExecutionState::ready;
            if (collected == Collected::tooLarge) {
                state = ProviderExecutionState::providerOutputTooLarge;
            } else if (collected == Collected::failed || !child.exitedWithZero()) {
                state = ProviderExecutionState::lookupFailed;
            }
            if (state == ProviderExecutionState::ready) return ProviderExecution{state, std::move(output)};
            output.wipe();
            return ProviderExecution{state, SecretBytes()};
        }
        const double clock = platform::monotonicSeconds();
        if (clock >= deadline) return terminateAndReap(child, output, ProviderExecutionState::providerTimeout);

        // Wait for output or for the child's end, whichever comes first.
        std::array<pollfd, 2> watched{};
        nfds_t count = 0;
        if (collected == Collected::more) watched[count++] = pollfd{readEnd.get(), POLLIN, 0};
        if (child.exitWatch().valid()) watched[count++] = pollfd{child.exitWatch().get(), POLLIN, 0};
        int milliseconds = pollMilliseconds(deadline - clock);
        // Nothing to tell the child's end by: check it in short steps.
        if (!child.exitWatch().valid() && collected != Collected::more) {
            milliseconds = std::min(milliseconds, EXIT_WAIT_STEP_MILLISECONDS);
        }
        if (::poll(watched.data(), count, milliseconds) < 0 && errno != EINTR) {
            return terminateAndReap(child, output, ProviderExecutionState::lookupFailed);
        }
    }
}

std::optional<SecretBytes> providerValue(const SecretBytes& from) {
    std::size_t length = from.size();
    if (length > 0 && from.data()[length - 1] == '\n') --length;
    if (length == 0) return std::nullopt;
    SecretBytes value(from.data(), length);
    if (!isValidUtf8(value.view())) return std::nullopt;
    return value;
}

std::string providerErrorMessage(std::string_view reason) {
    std::string message(reason);
    std::replace(message.begin(), message.end(), '_', ' ');
    return message;
}

std::optional<std::string> opReferenceSegment(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             c == ' ' || c == '-' || c == '.' || c == '_';
        if (!allowed) return std::nullopt;
    }
    return std::string(text);
}

}  // namespace sentrel
