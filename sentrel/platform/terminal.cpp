#include "sentrel/platform/terminal.h"

#include <bsd/readpassphrase.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>

#include "sentrel/platform/run_time_libraries.h"
#include "sentrel/platform/shared_library.h"
#include "sentrel/platform/unicode.h"

namespace sentrel::platform {
namespace {

// libbsd's readpassphrase, loaded by the commands that prompt. The header gives only its type;
// naming the function directly would make the program link the library again.
decltype(&::readpassphrase) readpassphraseCall() {
    static const auto call = [] {
        decltype(&::readpassphrase) found = nullptr;
        SharedLibrary::required(PASSWORD_PROMPT_DEPENDENCY.soname).require("readpassphrase", found);
        return found;
    }();
    return call;
}

// What ends or stops a process waiting at its terminal: the keys of the terminal, its hang-up,
// a kill, and a background read or mode change.
constexpr int WAIT_ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU};

volatile std::sig_atomic_t caughtSignal = 0;

extern "C" void noteSignal(int signal) { caughtSignal = signal; }

bool stopsTheProcess(int signal) { return signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU; }

// A terminal opened for reading only (as "< /dev/pts/N" opens it) takes no output: the text goes
// to standard error then, where that is a terminal.
void writeToTerminal(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno == EBADF && fd != STDERR_FILENO && ::isatty(STDERR_FILENO) == 1) {
            fd = STDERR_FILENO;
            continue;
        }
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// For one hidden read: the signals above noted rather than acted on, so that the terminal's mode
// is put back before they take their course, and the terminal's echo off. Each is put back as it
// was found when this goes, the terminal first, with what was typed and not yet read discarded
// when a signal cut the read short.
class HiddenEcho {
public:
    explicit HiddenEcho(int fd) : fd_(fd) {
        caughtSignal = 0;
        sigemptyset(&caught_);
        struct sigaction note {};
        note.sa_handler = noteSignal;  // no SA_RESTART: a signal ends the wait
        sigemptyset(&note.sa_mask);
        for (std::size_t i = 0; i < std::size(WAIT_ENDING_SIGNALS); ++i) {
            const int signal = WAIT_ENDING_SIGNALS[i];
            if (::sigaction(signal, nullptr, &before_[i]) != 0) continue;
            if ((before_[i].sa_flags & SA_SIGINFO) == 0 && before_[i].sa_handler == SIG_IGN) continue;
            if (::sigaction(signal, &note, nullptr) == 0) {
                replaced_[i] = true;
                sigaddset(&caught_, signal);
            }
        }
        if (::tcgetattr(fd_, &saved_) != 0) return;
        termios hidden = saved_;
        hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
        // A line, ended by Enter, whatever mode the terminal was left in.
        hidden.c_lflag |= ICANON;
        hidden.c_iflag |= ICRNL;
        hidden.c_iflag &= ~static_cast<tcflag_t>(IGNCR | INLCR);
        // A background process's change is refused with SIGTTOU, noted above.
        if (::tcsetattr(fd_, TCSAFLUSH, &hidden) != 0) return;
        changed_ = true;
        termios now {};
        hidden_ = ::tcgetattr(fd_, &now) == 0 && (now.c_lflag & ECHO) == 0;
    }

    ~HiddenEcho() {
        // Held back meanwhile: the mode goes back even from the background (a held-back SIGTTOU
        // lets the change through), and a signal that comes now meets the dispositions found.
        sigset_t outside;
        ::sigprocmask(SIG_BLOCK, &caught_, &outside);
        if (changed_) (void)::tcsetattr(fd_, caughtSignal != 0 ? TCSAFLUSH : TCSANOW, &saved_);
        for (std::size_t i = 0; i < std::size(WAIT_ENDING_SIGNALS); ++i) {
            if (replaced_[i]) (void)::sigaction(WAIT_ENDING_SIGNALS[i], &before_[i], nullptr);
        }
        ::sigprocmask(SIG_SETMASK, &outside, nullptr);
    }

    HiddenEcho(const HiddenEcho&) = delete;
    HiddenEcho& operator=(const HiddenEcho&) = delete;

    [[nodiscard]] bool hidden() const { return hidden_; }
    [[nodiscard]] const sigset_t& caught() const { return caught_; }

private:
    int fd_;
    termios saved_ {};
    bool changed_ = false;
    bool hidden_ = false;
    sigset_t caught_ {};
    struct sigaction before_[std::size(WAIT_ENDING_SIGNALS)] {};
    bool replaced_[std::size(WAIT_ENDING_SIGNALS)] {};
};

// Reads into line until its line feed or the end of the input: absent then, else the signal
// that cut the read short. The noted signals are held back between the look at what was noted
// and the wait, and let through only during the wait itself, so that none is lost in between.
std::optional<int> readUntilLineEnd(int fd, const sigset_t& caught, InputLine& line) {
    SecretBytes chunk(TERMINAL_LINE_CAP + 1);  // a whole line of the terminal's, its line feed included
    for (;;) {
        sigset_t outside;
        ::sigprocmask(SIG_BLOCK, &caught, &outside);
        int ready = 0;
        if (caughtSignal == 0) {
            pollfd readable{fd, POLLIN, 0};
            ready = ::ppoll(&readable, 1, nullptr, &outside);
        }
        const int pollError = errno;
        ::sigprocmask(SIG_SETMASK, &outside, nullptr);
        if (caughtSignal != 0) return static_cast<int>(caughtSignal);
        if (ready < 0 && pollError == EINTR) continue;
        if (ready < 0) return std::nullopt;
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        line.anyByte = true;
        const auto length = static_cast<std::size_t>(got);
        const auto* end = static_cast<const std::uint8_t*>(::memchr(chunk.data(), '\n', length));
        const std::size_t kept = end != nullptr ? static_cast<std::size_t>(end - chunk.data()) : length;
        line.bytes.append(chunk.data(), kept);
        platform::wipeMemory(chunk.data(), chunk.size());
        if (end != nullptr) {
            line.lineFeed = true;
            return std::nullopt;
        }
    }
}

}  // namespace

InputLine readHiddenLine(int fd, std::string_view prompt) {
    for (;;) {
        InputLine line;
        std::optional<int> signal;
        {
            HiddenEcho echo(fd);
            if (caughtSignal != 0) {
                signal = static_cast<int>(caughtSignal);
            } else if (!echo.hidden()) {
                return InputLine{};
            } else {
                writeToTerminal(fd, prompt);
                signal = readUntilLineEnd(fd, echo.caught(), line);
                // Enter was not echoed: the terminal's next output starts on a line of its own.
                if (!signal) writeToTerminal(fd, "\n");
            }
        }
        if (!signal) return line;
        line.bytes.wipe();
        // The mode and the dispositions are back as they were found: the signal acts as it would
        // have without this read, ending the process, stopping it, or running the caller's handler.
        ::raise(*signal);
        if (!stopsTheProcess(*signal)) return InputLine{};
        // Resumed after a stop: the read starts again, prompt and all.
    }
}

bool hasControllingTerminal() {
    // Read-only and no other flag: only whether a controlling terminal exists is asked.
    int fd = ::open("/dev/tty", O_RDONLY);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::optional<SecretBytes> readPassphrase(const char* prompt, std::size_t capacity) {
    const auto readpassphrase = readpassphraseCall();
    SecretBytes buffer(capacity);  // zero-filled, wiped when it goes
    char* text = reinterpret_cast<char*>(buffer.data());
    if (readpassphrase(prompt, text, capacity, RPP_REQUIRE_TTY) == nullptr) return std::nullopt;
    SecretBytes line(buffer.data(), ::strnlen(text, capacity));
    return secretUtf8WithReplacement(line);
}

SecretBytes secretUtf8WithReplacement(const SecretBytes& bytes) {
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 3)) return SecretBytes();
    SecretBytes text(bytes.size() * 3);
    const std::optional<std::size_t> length = utf8WithReplacementInto(
        bytes.view(), reinterpret_cast<char*>(text.data()), text.size());
    if (!length) return SecretBytes();
    text.resize(*length);
    return text;
}

}  // namespace sentrel::platform
