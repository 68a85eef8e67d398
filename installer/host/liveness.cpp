/*
 * Serves the host's is_pid_alive command by decoding the argument text strictly into a pid and a
 * boot time. It then reports the pid alive only while the recorded boot time equals the machine's
 * and the process accepts signal 0. handleHostCommand is the entry; it calls
 * decodeLivenessArguments, and on success isPidAlive.
 */
#include "installer/host/liveness.h"

#include <signal.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "installer/host/boot_time.h"
#include "installer/host/permissions.h"

namespace installer {
namespace {

// Only an integer token counts: nlohmann keeps the token kind, so 5.0 and 1e3 arrive as floats.
template <typename Integer>
std::optional<Integer> integerMember(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    // nlohmann stores a non-negative integer token as unsigned, so that case comes first;
    // is_number_integer alone would also be true for it.
    if (found->is_number_unsigned()) {
        auto value = found->get<std::uint64_t>();
        // A pid of 3000000000 arrives unsigned and exceeds the int32 maximum, so it does not
        // decode; for int64, anything above its maximum is refused the same way.
        if (value > static_cast<std::uint64_t>(std::numeric_limits<Integer>::max())) {
            return std::nullopt;
        }
        return static_cast<Integer>(value);
    }
    // A negative token such as -1 decodes when in range; isPidAlive then refuses it as pid < 1.
    if (found->is_number_integer()) {
        auto value = found->get<std::int64_t>();
        if (value < std::numeric_limits<Integer>::min() ||
            value > std::numeric_limits<Integer>::max()) {
            return std::nullopt;
        }
        return static_cast<Integer>(value);
    }
    return std::nullopt;
}

}  // namespace

LivenessDecode decodeLivenessArguments(std::string_view jsonText) {
    // With exceptions off, malformed text yields a discarded value, which is not an object, so bad
    // syntax is reported against "pid".
    nlohmann::json object = nlohmann::json::parse(jsonText, nullptr, /*allow_exceptions=*/false);
    if (!object.is_object()) return {std::nullopt, "pid"};
    auto pid = integerMember<std::int32_t>(object, "pid");
    if (!pid) return {std::nullopt, "pid"};
    auto bootTime = integerMember<std::int64_t>(object, "bootTime");
    if (!bootTime) return {std::nullopt, "bootTime"};
    return {LivenessArguments{*pid, *bootTime}, {}};
}

bool isPidAlive(std::int32_t pid, std::int64_t bootTime) {
    return isPidAlive(pid, bootTime, &machineBootTime);
}

bool isPidAlive(std::int32_t pid, std::int64_t bootTime, BootTimeReader readBootTime) {
    if (pid < 1) return false;
    // An unreadable boot time counts as 0, so that a worker that recorded 0 is judged by the probe.
    if (bootTime != readBootTime().value_or(0)) return false;
    // kill with signal 0 sends nothing and only tests delivery; a process that exists but cannot
    // be signalled gives -1 (EPERM) and counts as not alive.
    return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

HostCommandOutcome handleHostCommand(std::string_view command,
                                     const HostCommandArguments& arguments) {
    // The default outcome has handled false, so the bridge answers any other name as not found.
    if (command != IS_PID_ALIVE_COMMAND) return {};
    // A raw body carries no members, so the first member is the one that fails.
    LivenessDecode decoded = arguments.rawBody ? LivenessDecode{std::nullopt, "pid"}
                                               : decodeLivenessArguments(arguments.jsonText);
    if (!decoded.arguments) {
        return {.handled = true, .ok = false, .replyJson = {},
                .rejection = invalidArgsRejection(decoded.invalidMember, IS_PID_ALIVE_COMMAND,
                                                  "expected an integer in range")};
    }
    bool alive = isPidAlive(decoded.arguments->pid, decoded.arguments->bootTime);
    // The reply is a bare JSON literal, not a quoted string.
    return {.handled = true, .ok = true, .replyJson = alive ? "true" : "false", .rejection = {}};
}

}  // namespace installer
