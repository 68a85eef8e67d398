// A program run with a pseudo-terminal as its controlling terminal, for tests of what is typed
// at a password prompt: what the terminal shows, whether it echoes, and what the program does
// with an interrupt. Standard output and error go to pipes of their own, so the terminal shows
// only what the program writes to the terminal itself (prompts) and what the line discipline
// echoes.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "sentrel/tests/support/child_process.h"

namespace sentrel::testing {

struct TerminalResult {
    int exitCode = -1;          // -1 when a signal ended the program
    int terminatingSignal = 0;  // the signal, when one ended it
    std::string standardOutput;
    std::string standardError;
    std::string terminal;  // everything the terminal showed, from the start
};

class TerminalSession {
public:
    // Starts options.argv (prepare runs after the terminal is in place). Standard input is the
    // terminal, or, when standardInput is given, a pipe that holds exactly those bytes.
    explicit TerminalSession(const ChildOptions& options, std::optional<std::string> standardInput = std::nullopt);
    ~TerminalSession();  // kills and reaps a program still running
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    // Waits until the terminal has shown text since the previous wait; false when the program
    // ends or the timeout passes first.
    [[nodiscard]] bool waitForTerminal(std::string_view text,
                                       std::chrono::milliseconds timeout = GENEROUS_WAIT);

    // The program's process, for a look at it while it waits at a prompt.
    [[nodiscard]] pid_t pid() const { return pid_; }

    // Waits until the program sleeps in a read of the terminal; false when it ends or the timeout
    // passes first. A key that raises a signal (Ctrl-C) waits for this, and not only for the
    // prompt: readpassphrase leaves its loop only when the signal interrupts the read itself, so a
    // signal caught between showing the prompt and starting the read is lost, and the program
    // goes on waiting for a line with echo off.
    [[nodiscard]] bool waitUntilReadingTerminal(std::chrono::milliseconds timeout = GENEROUS_WAIT);

    // Keys typed at the terminal ("\r" is Enter, "\x03" Ctrl-C).
    void type(std::string_view keys);

    // Whether the terminal's line discipline echoes what is typed; still answers after finish.
    [[nodiscard]] bool echoes() const;
    // The terminal's settings as they are now; still answers after finish.
    [[nodiscard]] std::optional<termios> settings() const;

    // Reads everything to the end and waits for the exit (killing the program after timeout).
    TerminalResult finish(std::chrono::milliseconds timeout = 2 * GENEROUS_WAIT);

private:
    bool pump(std::chrono::steady_clock::time_point deadline);
    bool reaped();
    [[nodiscard]] bool readingTerminal() const;

    pid_t pid_ = -1;
    int terminalFd_ = -1;
    int secondaryFd_ = -1;
    dev_t terminalDevice_ = 0;  // the secondary's device number
    int stdoutFd_ = -1;
    int stderrFd_ = -1;
    bool terminalEnded_ = false;
    bool reaped_ = false;
    int status_ = 0;
    std::size_t seen_ = 0;  // how much of the transcript earlier waits consumed
    TerminalResult result_;
    bool finished_ = false;
};

}  // namespace sentrel::testing
