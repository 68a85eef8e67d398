/*
 * Reads the registers of another x86-64 process through ptrace and searches them for secrets.
 * registersOf seizes the process with SeizedProcess and copies two register sets while it is
 * stopped: the general registers and the extended state. It lets the process go when SeizedProcess
 * leaves scope, and only then turns the raw bytes into named RegisterContents. The extended-state
 * layout comes from the processor: enabledComponents says which parts exist and componentOffset
 * says where each one sits. findSecretsInRegisters runs a SecretSearch over every register's
 * bytes, and on other architectures registersOf throws.
 */
#include "sentrel/tests/support/process_registers.h"

#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>

#if defined(__x86_64__)
#include <cpuid.h>
#include <elf.h>
#include <sys/user.h>
#endif

namespace sentrel::testing {
namespace {

#if defined(__x86_64__)

// Reads errno for the message, so errno must still hold the failing call's error when this is
// called.
[[noreturn]] void fail(const std::string& what, pid_t pid) {
    throw std::runtime_error(what + " (process " + std::to_string(pid) + "): " + std::strerror(errno));
}

// Where the kernel puts each part of the extended state in the buffer it hands a tracer: the
// x87 and SSE registers in the legacy area, each later component at the offset the processor
// reports for the standard (uncompacted) layout.
constexpr std::size_t LEGACY_X87_OFFSET = 32;
constexpr std::size_t LEGACY_XMM_OFFSET = 160;
constexpr std::size_t X87_REGISTER_BYTES = 10;  // of 16 in the legacy area
constexpr unsigned YMM_HIGH_HALVES = 2;
constexpr unsigned MASK_REGISTERS = 5;
constexpr unsigned ZMM_HIGH_HALVES = 6;
constexpr unsigned HIGH_ZMM_REGISTERS = 7;
constexpr std::size_t EXTENDED_STATE_BUFFER_BYTES = 64 * 1024;

// The extended-state components the system has enabled (XCR0), or only x87 and SSE without
// XSAVE.
std::uint64_t enabledComponents() {
    // Leaf 1 reports in ecx whether the system has enabled XSAVE; without it xgetbv would fault,
    // so bits 0 and 1 alone are returned.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0) return 0b11;
    std::uint32_t low = 0, high = 0;
    asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

// Leaf 0xD with the component as subleaf gives the component's size in eax and its standard-layout
// offset in ebx; only the offset is kept.
std::size_t componentOffset(unsigned component) {
    unsigned size = 0, offset = 0, ecx = 0, edx = 0;
    __cpuid_count(0xD, component, size, offset, ecx, edx);
    return offset;
}

// The tracee, seized and stopped until it is let go; it goes on with any signal that arrived
// meanwhile.
class SeizedProcess {
public:
    // Seizing sends no stop signal of its own, so the interrupt makes the stop; if the interrupt
    // fails, the tracee is detached and errno is restored for the message.
    explicit SeizedProcess(pid_t pid) : pid_(pid) {
        if (::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) fail("cannot seize", pid);
        if (::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0) {
            const int error = errno;
            (void)::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
            errno = error;
            fail("cannot interrupt", pid);
        }
        int status = 0;
        // An EINTR only repeats the wait; __WALL lets it see the stop whatever kind of task the
        // pid is.
        while (::waitpid(pid, &status, __WALL) != pid) {
            if (errno != EINTR) fail("cannot wait for the stop of", pid);
        }
        if (!WIFSTOPPED(status)) throw std::runtime_error("process " + std::to_string(pid) + " ended while seized");
        // A signal that arrived before the interrupt stops the tracee first; it is handed on.
        if (status >> 16 != PTRACE_EVENT_STOP) pendingSignal_ = WSTOPSIG(status);
    }
    // Detaching resumes the tracee and delivers the signal the wait saw, if any; errors are
    // ignored, since a throw from a destructor would end the program.
    ~SeizedProcess() {
        (void)::ptrace(PTRACE_DETACH, pid_, nullptr, reinterpret_cast<void*>(static_cast<long>(pendingSignal_)));
    }
    SeizedProcess(const SeizedProcess&) = delete;
    SeizedProcess& operator=(const SeizedProcess&) = delete;

    // The register set's bytes, as many as the kernel gave.
    [[nodiscard]] std::vector<unsigned char> registerSet(int set, std::size_t room) const {
        // room is only an upper bound: the kernel lowers iov_len to what it wrote, and the vector
        // is cut to match.
        std::vector<unsigned char> bytes(room, 0);
        iovec buffer{bytes.data(), bytes.size()};
        if (::ptrace(PTRACE_GETREGSET, pid_, reinterpret_cast<void*>(static_cast<long>(set)), &buffer) != 0) {
            fail("cannot read register set " + std::to_string(set) + " of", pid_);
        }
        bytes.resize(buffer.iov_len);
        return bytes;
    }

private:
    pid_t pid_;
    int pendingSignal_ = 0;
};

// Adds 21 named fields of user_regs_struct, each as 8 bytes in the machine's byte order; a set
// shorter than the struct is an error.
void addGeneralRegisters(const std::vector<unsigned char>& set, std::vector<RegisterContents>& registers) {
    user_regs_struct values{};
    if (set.size() < sizeof values) throw std::runtime_error("the general registers came back short");
    std::memcpy(&values, set.data(), sizeof values);
    const std::pair<const char*, unsigned long long> named[] = {
        {"rax", values.rax}, {"rbx", values.rbx}, {"rcx", values.rcx}, {"rdx", values.rdx},
        {"rsi", values.rsi}, {"rdi", values.rdi}, {"rbp", values.rbp}, {"rsp", values.rsp},
        {"r8", values.r8},   {"r9", values.r9},   {"r10", values.r10}, {"r11", values.r11},
        {"r12", values.r12}, {"r13", values.r13}, {"r14", values.r14}, {"r15", values.r15},
        {"rip", values.rip}, {"orig_rax", values.orig_rax}, {"eflags", values.eflags},
        {"fs_base", values.fs_base}, {"gs_base", values.gs_base}};
    for (const auto& [name, value] : named) {
        RegisterContents contents{name, std::vector<unsigned char>(sizeof value)};
        std::memcpy(contents.bytes.data(), &value, sizeof value);
        registers.push_back(std::move(contents));
    }
}

// Adds st0 to st7 (10 bytes each) and 16 vector registers; zmm16 to zmm31 and k0 to k7 are added
// only where AVX-512 is enabled. A vector register joins its pieces from low to high. For zmm3
// that is 16 bytes at 160 + 48 = 208, 16 at the ymm component's offset + 48, then 32 at the zmm
// component's offset + 96: 64 bytes in all.
void addExtendedRegisters(const std::vector<unsigned char>& state, std::vector<RegisterContents>& registers) {
    const std::uint64_t enabled = enabledComponents();
    auto has = [&](unsigned component) { return (enabled >> component & 1) != 0; };
    // Appends length bytes at offset of the state, or fails where the kernel gave fewer.
    auto append = [&](std::vector<unsigned char>& to, std::size_t offset, std::size_t length) {
        if (offset + length > state.size()) throw std::runtime_error("the extended state came back short");
        to.insert(to.end(), state.begin() + static_cast<std::ptrdiff_t>(offset),
                  state.begin() + static_cast<std::ptrdiff_t>(offset + length));
    };
    for (unsigned index = 0; index < 8; ++index) {
        RegisterContents x87{"st" + std::to_string(index), {}};
        append(x87.bytes, LEGACY_X87_OFFSET + 16 * index, X87_REGISTER_BYTES);
        registers.push_back(std::move(x87));
    }
    const bool avx = has(YMM_HIGH_HALVES);
    // All three AVX-512 components must be enabled; with only some of them, the names stay ymm.
    const bool avx512 = has(MASK_REGISTERS) && has(ZMM_HIGH_HALVES) && has(HIGH_ZMM_REGISTERS);
    const char* prefix = avx512 ? "zmm" : avx ? "ymm" : "xmm";
    for (unsigned index = 0; index < 16; ++index) {
        RegisterContents vector{prefix + std::to_string(index), {}};
        append(vector.bytes, LEGACY_XMM_OFFSET + 16 * index, 16);
        if (avx) append(vector.bytes, componentOffset(YMM_HIGH_HALVES) + 16 * index, 16);
        if (avx512) append(vector.bytes, componentOffset(ZMM_HIGH_HALVES) + 32 * index, 32);
        registers.push_back(std::move(vector));
    }
    if (!avx512) return;
    for (unsigned index = 16; index < 32; ++index) {
        RegisterContents vector{prefix + std::to_string(index), {}};
        append(vector.bytes, componentOffset(HIGH_ZMM_REGISTERS) + 64 * (index - 16), 64);
        registers.push_back(std::move(vector));
    }
    for (unsigned index = 0; index < 8; ++index) {
        RegisterContents mask{"k" + std::to_string(index), {}};
        append(mask.bytes, componentOffset(MASK_REGISTERS) + 8 * index, 8);
        registers.push_back(std::move(mask));
    }
}

#endif

}  // namespace

// The sets are read under the seize but parsed after it ends, so the tracee is already running
// again if parsing throws.
std::vector<RegisterContents> registersOf(pid_t pid) {
#if defined(__x86_64__)
    std::vector<RegisterContents> registers;
    std::vector<unsigned char> general, extended;
    {
        const SeizedProcess seized(pid);
        general = seized.registerSet(NT_PRSTATUS, sizeof(user_regs_struct));
        extended = seized.registerSet(NT_X86_XSTATE, EXTENDED_STATE_BUFFER_BYTES);
    }
    addGeneralRegisters(general, registers);
    addExtendedRegisters(extended, registers);
    return registers;
#else
    throw std::runtime_error("reading another process's registers is written for x86-64 only (process " +
                             std::to_string(pid) + ")");
#endif
}

// found.secret indexes secrets, and found.offset counts bytes within the register.
std::vector<SecretInRegister> findSecretsInRegisters(pid_t pid, const std::vector<NamedSecret>& secrets) {
    const SecretSearch search(secrets, SHORTEST_SECRET_RUN_IN_REGISTERS);
    std::vector<SecretInRegister> runs;
    for (const RegisterContents& reg : registersOf(pid)) {
        for (const FoundRun& found : search.runsIn(reg.bytes)) {
            runs.push_back({secrets[found.secret].name, reg.name, found.offset, found.length});
        }
    }
    return runs;
}

std::string describeRegisterRuns(const std::vector<SecretInRegister>& runs) {
    std::ostringstream text;
    for (const SecretInRegister& run : runs) {
        text << run.secret << ": " << run.length << " bytes at byte " << run.offset << " of " << run.reg << "\n";
    }
    return text.str();
}

}  // namespace sentrel::testing
