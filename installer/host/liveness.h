// The host's own command is_pid_alive: strict decoding of its JSON arguments and the liveness check
// that ties a process id to the boot in which it was recorded. Also the host's command handler, the
// one entry through which the bridge hands over every page call that names no service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace installer {

inline constexpr std::string_view IS_PID_ALIVE_COMMAND = "is_pid_alive";

// A page call as the bridge hands it over: the arguments either as the JSON text the page sent
// (carried as text, never as a script value, so that 5 and 5.0 stay distinguishable) or as a raw
// byte body.
struct HostCommandArguments {
    std::string jsonText;
    bool rawBody = false;
};

// What the handler did with a call. When `handled` is false the call was not answered and the
// bridge rejects it as not found. When handled, `ok` tells a result (`replyJson`, a JSON literal)
// from a rejection (`rejection`, a text for the page).
struct HostCommandOutcome {
    bool handled = false;
    bool ok = false;
    std::string replyJson;
    std::string rejection;
};

struct LivenessArguments {
    std::int32_t pid = 0;
    std::int64_t bootTime = 0;
};

// Decoded arguments, or the name of the first member that did not decode ("pid" or "bootTime").
struct LivenessDecode {
    std::optional<LivenessArguments> arguments;
    std::string invalidMember;
};

// Decodes "pid" (signed 32-bit) and "bootTime" (signed 64-bit) from the arguments object text. A
// member decodes only from a JSON integer token within range; a float token (5.0, 1e3), a text, a
// boolean, null, an absent member or text that is not a JSON object does not. Other members are
// ignored. "pid" is looked at first.
[[nodiscard]] LivenessDecode decodeLivenessArguments(std::string_view jsonText);

// True only when pid >= 1, bootTime equals the machine's boot time (0 when it cannot be read) and
// signal 0 can be sent to pid. Makes no system call for pid < 1.
[[nodiscard]] bool isPidAlive(std::int32_t pid, std::int64_t bootTime);

// The same check with the machine's boot time read through `readBootTime` (called once, and not at
// all for pid < 1), so that an unreadable boot time can be shown to count as 0.
using BootTimeReader = std::optional<std::int64_t> (*)();
[[nodiscard]] bool isPidAlive(std::int32_t pid, std::int64_t bootTime, BootTimeReader readBootTime);

// The command handler: serves "is_pid_alive" (exact bytes) and leaves every other name unhandled.
// Runs synchronously; the invalid-arguments rejection names the member and the command.
[[nodiscard]] HostCommandOutcome handleHostCommand(std::string_view command,
                                                   const HostCommandArguments& arguments);

}  // namespace installer
