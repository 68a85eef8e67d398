// The one place the broker starts the frozen op copy: a child with a fixed argument vector and a
// fixed six-variable environment, its output collected under a hard deadline and a size cap, and
// the small text helpers the lookups build on. Output of every run that fails is zeroed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sentrel/daemon/socket_transport.h"
#include "sentrel/platform/secret_bytes.h"

namespace sentrel {

// The longest an op run may take, and the time a child that has to be stopped is given to end
// after SIGTERM before whatever is left gets SIGKILL (runProvider).
inline constexpr double PROVIDER_TIMEOUT_SECONDS = 15.0;
inline constexpr double PROVIDER_TERMINATION_GRACE_SECONDS = 1.0;
// Cap on the output collected from one provider run: one byte more than any reply may carry, so
// that an oversized output is seen as such rather than cut to a plausible length.
inline constexpr std::int64_t MAX_PROVIDER_OUTPUT_BYTES = MAX_RESPONSE_BYTES + 1;

enum class ProviderExecutionState {
    ready,
    providerTimeout,
    providerOutputTooLarge,
    lookupFailed,
};

// "ready", "provider_timeout", "provider_output_too_large", "lookup_failed".
[[nodiscard]] std::string_view providerExecutionStateText(ProviderExecutionState state);
// Exactly those four texts give their state.
[[nodiscard]] std::optional<ProviderExecutionState> providerExecutionStateFromText(std::string_view text);

struct ProviderExecution {
    ProviderExecutionState state = ProviderExecutionState::lookupFailed;
    // The child's whole standard output when state is ready; empty in every other outcome.
    SecretBytes output;
};

// The result of fetching one value: a value (valid UTF-8, wiped when dropped) only with the
// reason "ready".
struct ProviderValueResult {
    std::optional<SecretBytes> value;
    std::string reason;
};

// The result of fetching an item's metadata: an object of texts, Booleans and a list of flat
// field objects, never a field value, only with the reason "ready".
struct ProviderMetadataResult {
    std::optional<nlohmann::json> metadata;
    std::string reason;
};

// The exact environment of an op run: the token, "OP_BIOMETRIC_UNLOCK_ENABLED", HOME (the
// broker's, from the user database), a fixed PATH, TMPDIR and LANG. Nothing is inherited.
[[nodiscard]] std::map<std::string, std::string> providerEnvironment(std::string_view token);

// Runs FROZEN_OP_PATH with arguments and the token's environment, standard output to a pipe,
// standard input and standard error on the null device, and no other descriptor. The run ends
// when the child ends: whatever it started is killed then, even while it holds the output open,
// and only the output already in the pipe is taken. It ends at the latest at
// min(absoluteDeadline, start + PROVIDER_TIMEOUT_SECONDS) on the monotonic clock, plus
// PROVIDER_TERMINATION_GRACE_SECONDS for a child that has to be stopped (SIGTERM to it and its
// process group, then SIGKILL to all that is left); the child is always reaped before this
// returns. No process of the run outlives it, nor the daemon, as far as the child's confinement
// reaches (platform/process_start.h): in a PID namespace of its own, none at all; in a session
// of its own, what left the child's process group only while this process is a child subreaper
// and still alive. No child is started unless the deadline lies after the start. The caller
// must not have SIGCHLD ignored (the daemon resets it at start): the child's status would be
// lost and every run would fail.
[[nodiscard]] ProviderExecution runProvider(const std::vector<std::string>& arguments, std::string_view token,
                                            std::optional<double> absoluteDeadline = std::nullopt);

// The value in a run's output: one trailing line feed removed (only a line feed, only one);
// absent when nothing remains or the bytes are not UTF-8.
[[nodiscard]] std::optional<SecretBytes> providerValue(const SecretBytes& from);

// A reason worded for a reply: every "_" becomes a space.
[[nodiscard]] std::string providerErrorMessage(std::string_view reason);

// The text unchanged when it is non-empty and made only of ASCII letters, digits, space, "-",
// "." and "_", so that it cannot change the shape of an "op://" reference.
[[nodiscard]] std::optional<std::string> opReferenceSegment(std::string_view text);

}  // namespace sentrel
