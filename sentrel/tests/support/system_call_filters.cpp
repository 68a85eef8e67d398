/*
 * Builds classic BPF seccomp programs that make one system call, or one getsockopt option, fail
 * with a chosen errno, and installs them on the calling thread. refuseSystemCall installs its
 * filter at once. refuseSocketOption returns a step that builds and installs its filter only when
 * called, so a child can run it. preparedInTurn chains two such steps. Both programs first compare
 * the architecture, so calls made through another ABI pass unchanged.
 */
#include "sentrel/tests/support/system_call_filters.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace sentrel::testing {
namespace {

#if defined(__x86_64__)
// Compared with seccomp_data.arch, because the call numbers below mean this architecture's calls
// only.
constexpr std::uint32_t NATIVE_AUDIT_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t NATIVE_AUDIT_ARCH = AUDIT_ARCH_AARCH64;
#else
#error "add this architecture's AUDIT_ARCH_ value"
#endif

// The low half of a system call's argument, where an int argument lies on a little-endian machine.
constexpr std::uint32_t argumentOffset(int index) {
    // Each args entry is 64 bits, so index 1 lies 8 bytes past the start of args; BPF_W then loads
    // only its low 32 bits.
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + static_cast<std::size_t>(index) * 8);
}

constexpr std::uint32_t errnoReturn(int error) {
    // Masked to SECCOMP_RET_DATA so an error value cannot spill into the action bits; 1 gives
    // SECCOMP_RET_ERRNO with data 1.
    return SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA);
}

template <std::size_t N>
bool install(sock_filter (&program)[N]) {
    // N counts instructions, which is what sock_fprog's length holds.
    sock_fprog filter{static_cast<unsigned short>(N), program};
    // The kernel refuses a filter from a thread without CAP_SYS_ADMIN unless no_new_privs is set
    // first; && skips the second prctl when the first fails, leaving errno from the failed call.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

}  // namespace

bool refuseSystemCall(long call, int error) {
    // A foreign arch falls through to ALLOW; a native one skips it. A matching number falls
    // through to the errno return; any other jumps one past it to ALLOW.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_AUDIT_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, errnoReturn(error)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return install(program);
}

std::function<std::string()> refuseSocketOption(int level, int option, int error) {
    // Captures by value, so the step stays valid after this call returns. Arguments 1 and 2 of
    // getsockopt are level and optname. For example, the arch test sits at index 1, and its false
    // offset 7 lands on index 9, the final ALLOW.
    return [=]() -> std::string {
        // Every test jumps to the last instruction, which allows, unless all of them match.
        sock_filter program[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_AUDIT_ARCH, 0, 7),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(SYS_getsockopt), 0, 5),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argumentOffset(1)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(level), 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argumentOffset(2)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(option), 0, 1),
            BPF_STMT(BPF_RET | BPF_K, errnoReturn(error)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        // A non-empty message is how a prepare step reports failure; errno comes from whichever
        // prctl failed.
        if (!install(program)) return std::string("cannot install the seccomp filter: ") + std::strerror(errno);
        return "";
    };
}

std::function<std::string()> preparedInTurn(std::function<std::string()> first, std::function<std::string()> second) {
    // An empty std::function counts as a step that succeeded.
    return [first = std::move(first), second = std::move(second)]() -> std::string {
        if (first) {
            // first's problem is returned as is, and second never runs.
            if (std::string problem = first(); !problem.empty()) return problem;
        }
        return second ? second() : std::string();
    };
}

}  // namespace sentrel::testing
