// The commands a user runs without root: provision seals a token into the token file; unlock,
// lock, status, get, meta and run each send one request to the running daemon and print or use
// its reply. Each takes the process's whole argument list (program path first, then the command
// word) and reads its own arguments by position. Failures end the process through die with the
// command's message and exit code; a command that finishes returns 0 (run never returns).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sentrel/platform/secret_bytes.h"

namespace sentrel {

using Arguments = std::vector<std::string>;

// The message of every command that needs a password and finds no controlling terminal.
inline constexpr std::string_view NO_TERMINAL_MESSAGE =
    "refusing to read a password with no controlling terminal (never argv, never a GUI dialog a VNC viewer can read)";

// The size of the terminal read buffer; one byte is kept for the terminating NUL, so at most
// 1,023 bytes of a typed line are kept.
inline constexpr std::size_t PASSWORD_BUFFER_BYTES = 1024;

// text and a line feed on standard output, flushed before it returns, so that it comes before
// anything written later to standard error or by a child. When the line cannot be written (a
// full disk, a closed descriptor, a pipe whose reader has gone) the process ends: "could not
// write to standard output: " and the system's reason, exit 1.
void printLine(std::string_view text);

// The only way the broker reads a password: from the controlling terminal, with echo off, never
// from the arguments, the environment or standard input. Without a controlling terminal the
// process ends (exit 2). Absent when the read fails or the password is empty.
[[nodiscard]] std::optional<SecretBytes> readPasswordFromTTY(const char* prompt);

// The first line of standard input without its line end (a line feed, or a carriage return and
// a line feed), as UTF-8 text. Read one byte at a time, so that not a byte after the line feed is
// taken from the input. Absent when the input ends before any byte.
[[nodiscard]] std::optional<SecretBytes> readStandardInputLine();

// The prompt for a token typed at the terminal.
inline constexpr const char* TOKEN_PROMPT = "Service-account token: ";

// The token's line for provision: from a pipe or a file as readStandardInputLine reads it, with
// no prompt; from a terminal, after TOKEN_PROMPT, with echo off and the terminal's mode put back
// on every way out, a signal's included. A terminal line as long as the terminal keeps of a line
// may have been cut: the process ends then (exit 2) rather than seal part of a token.
[[nodiscard]] std::optional<SecretBytes> readTokenLine();

struct DaemonControlResponse {
    std::string raw;  // the reply as received
    nlohmann::json object;
};

// The reply check of unlock, lock and status: returns only when the reply is a JSON object whose
// "ok" is true. No reply, or no object: exit 3; "ok" not true: exit 4 with the reply's "error",
// followed by the line explainRefusal gives, when it is given and gives one.
[[nodiscard]] DaemonControlResponse requireDaemonControlResponse(
    const std::optional<std::string>& response, std::string_view operation,
    const std::function<std::optional<std::string>()>& explainRefusal = nullptr);

int commandProvision(const Arguments& args);
int commandUnlock(const Arguments& args);
int commandLock(const Arguments& args);
int commandStatus(const Arguments& args);
int commandGet(const Arguments& args);
int commandMeta(const Arguments& args);
[[noreturn]] void commandRun(const Arguments& args);

}  // namespace sentrel
