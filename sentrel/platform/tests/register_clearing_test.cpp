// Clearing the registers: every register of the file this processor and system have is zero when
// the clearing returns, and so is every general register a call may change. Each case fills the
// registers with a pattern, calls, and reads them back within one routine, so that no code of the
// compiler's touches them in between; one case for each register file the processor has.
#include "sentrel/platform/register_clearing.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace sentrel::platform {
namespace {

#if defined(__x86_64__)

// The processor's feature flags, as the kernel reports what it has enabled.
bool systemReports(const std::string& flag) {
    std::ifstream cpus("/proc/cpuinfo");
    for (std::string line; std::getline(cpus, line);) {
        if (line.rfind("flags", 0) != 0) continue;
        std::istringstream flags(line.substr(line.find(':') + 1));
        for (std::string each; flags >> each;) {
            if (each == flag) return true;
        }
        return false;
    }
    return false;
}

// The registers as the routines below fill and store them: each vector register in 64 bytes of
// its own (as many as its width), the mask registers, then rax, rcx, rdx, rsi, rdi, r8 to r11.
struct RegisterImage {
    unsigned char vectors[32][64];
    std::uint64_t masks[8];
    std::uint64_t general[9];
};
static_assert(offsetof(RegisterImage, masks) == 2048 && offsetof(RegisterImage, general) == 2112);
constexpr const char* GENERAL_NAMES[9] = {"rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11"};

// (pattern, image, call): loads the registers from pattern, calls call, stores the registers
// into image. The stack stays aligned for the call; rbx and r12 are kept as the caller had them.
using AroundCall = void (*)(const RegisterImage*, RegisterImage*, void (*)());

#define REPEAT_16(M) M(0) M(1) M(2) M(3) M(4) M(5) M(6) M(7) M(8) M(9) M(10) M(11) M(12) M(13) M(14) M(15)
#define REPEAT_32(M) \
    REPEAT_16(M) M(16) M(17) M(18) M(19) M(20) M(21) M(22) M(23) M(24) M(25) M(26) M(27) M(28) M(29) M(30) M(31)
#define REPEAT_8(M) M(0) M(1) M(2) M(3) M(4) M(5) M(6) M(7)

#define ENTER                           \
    "push %rbx\n\t"                     \
    "push %r12\n\t"                     \
    "sub $8, %rsp\n\t"                  \
    "mov %rsi, %r12\n\t"                \
    "mov %rdx, %rbx\n\t"
// rdi holds the pattern's address, so it is loaded last.
#define LOAD_GENERAL_AND_CALL           \
    "mov 2112(%rdi), %rax\n\t"          \
    "mov 2120(%rdi), %rcx\n\t"          \
    "mov 2128(%rdi), %rdx\n\t"          \
    "mov 2136(%rdi), %rsi\n\t"          \
    "mov 2152(%rdi), %r8\n\t"           \
    "mov 2160(%rdi), %r9\n\t"           \
    "mov 2168(%rdi), %r10\n\t"          \
    "mov 2176(%rdi), %r11\n\t"          \
    "mov 2144(%rdi), %rdi\n\t"          \
    "call *%rbx\n\t"                    \
    "mov %rax, 2112(%r12)\n\t"          \
    "mov %rcx, 2120(%r12)\n\t"          \
    "mov %rdx, 2128(%r12)\n\t"          \
    "mov %rsi, 2136(%r12)\n\t"          \
    "mov %rdi, 2144(%r12)\n\t"          \
    "mov %r8, 2152(%r12)\n\t"           \
    "mov %r9, 2160(%r12)\n\t"           \
    "mov %r10, 2168(%r12)\n\t"          \
    "mov %r11, 2176(%r12)\n\t"
#define LEAVE                           \
    "add $8, %rsp\n\t"                  \
    "pop %r12\n\t"                      \
    "pop %rbx\n\t"                      \
    "ret\n\t"

#define LOAD_XMM(n) "movdqu " #n "*64(%rdi), %xmm" #n "\n\t"
#define STORE_XMM(n) "movdqu %xmm" #n ", " #n "*64(%r12)\n\t"
#define LOAD_YMM(n) "vmovdqu " #n "*64(%rdi), %ymm" #n "\n\t"
#define STORE_YMM(n) "vmovdqu %ymm" #n ", " #n "*64(%r12)\n\t"
#define LOAD_ZMM(n) "vmovdqu64 " #n "*64(%rdi), %zmm" #n "\n\t"
#define STORE_ZMM(n) "vmovdqu64 %zmm" #n ", " #n "*64(%r12)\n\t"
#define LOAD_MASK_16(n) "kmovw 2048+" #n "*8(%rdi), %k" #n "\n\t"
#define STORE_MASK_16(n) "kmovw %k" #n ", 2048+" #n "*8(%r12)\n\t"
#define LOAD_MASK_64(n) "kmovq 2048+" #n "*8(%rdi), %k" #n "\n\t"
#define STORE_MASK_64(n) "kmovq %k" #n ", 2048+" #n "*8(%r12)\n\t"

[[gnu::naked, gnu::noinline, gnu::noipa]] void aroundCallSse(const RegisterImage*, RegisterImage*, void (*)()) {
    asm(ENTER REPEAT_16(LOAD_XMM) LOAD_GENERAL_AND_CALL REPEAT_16(STORE_XMM) LEAVE);
}

[[gnu::naked, gnu::noinline, gnu::noipa]] void aroundCallAvx(const RegisterImage*, RegisterImage*, void (*)()) {
    asm(ENTER REPEAT_16(LOAD_YMM) LOAD_GENERAL_AND_CALL REPEAT_16(STORE_YMM) "vzeroupper\n\t" LEAVE);
}

[[gnu::naked, gnu::noinline, gnu::noipa]] void aroundCallAvx512(const RegisterImage*, RegisterImage*, void (*)()) {
    asm(ENTER REPEAT_32(LOAD_ZMM) REPEAT_8(LOAD_MASK_16) LOAD_GENERAL_AND_CALL REPEAT_32(STORE_ZMM)
            REPEAT_8(STORE_MASK_16) "vzeroupper\n\t" LEAVE);
}

// With AVX-512BW the mask registers are 64 bits wide.
[[gnu::naked, gnu::noinline, gnu::noipa]] void aroundCallAvx512Bw(const RegisterImage*, RegisterImage*, void (*)()) {
    asm(ENTER REPEAT_32(LOAD_ZMM) REPEAT_8(LOAD_MASK_64) LOAD_GENERAL_AND_CALL REPEAT_32(STORE_ZMM)
            REPEAT_8(STORE_MASK_64) "vzeroupper\n\t" LEAVE);
}

// A call that changes no register at all: what the routines read back after it is what they
// loaded, or they do not see the registers.
[[gnu::naked, gnu::noinline, gnu::noipa]] void changeNothing() { asm("ret\n\t"); }

struct RegisterFileCase {
    const char* name;
    const char* flag;  // "" for what every x86-64 processor has
    const char* vectorName;
    std::size_t vectors;
    std::size_t vectorBytes;
    std::size_t masks;
    std::size_t maskBytes;
    AroundCall aroundCall;
};

void PrintTo(const RegisterFileCase& file, std::ostream* out) { *out << file.name; }

const RegisterFileCase REGISTER_FILES[] = {
    {"sse", "", "xmm", 16, 16, 0, 0, aroundCallSse},
    {"avx", "avx", "ymm", 16, 32, 0, 0, aroundCallAvx},
    {"avx512f", "avx512f", "zmm", 32, 64, 8, 2, aroundCallAvx512},
    {"avx512bw", "avx512bw", "zmm", 32, 64, 8, 8, aroundCallAvx512Bw},
};

std::vector<RegisterFileCase> registerFilesOfThisSystem() {
    std::vector<RegisterFileCase> cases;
    for (const RegisterFileCase& each : REGISTER_FILES) {
        if (*each.flag == '\0' || systemReports(each.flag)) cases.push_back(each);
    }
    return cases;
}

// No byte of it zero, and no two registers alike.
RegisterImage pattern() {
    RegisterImage image{};
    auto* bytes = reinterpret_cast<unsigned char*>(&image);
    for (std::size_t at = 0; at < sizeof image; ++at) bytes[at] = static_cast<unsigned char>(at % 251 + 1);
    return image;
}

// Every register of the case whose bytes in image differ from expected's, with its bytes.
std::string differences(const RegisterFileCase& file, const RegisterImage& image, const RegisterImage& expected) {
    std::ostringstream text;
    for (std::size_t index = 0; index < file.vectors; ++index) {
        if (std::memcmp(image.vectors[index], expected.vectors[index], file.vectorBytes) != 0) {
            text << file.vectorName << index << " ";
        }
    }
    for (std::size_t index = 0; index < file.masks; ++index) {
        if (std::memcmp(&image.masks[index], &expected.masks[index], file.maskBytes) != 0) text << "k" << index << " ";
    }
    for (std::size_t index = 0; index < 9; ++index) {
        if (image.general[index] != expected.general[index]) text << GENERAL_NAMES[index] << " ";
    }
    return text.str();
}

class RegisterClearing : public ::testing::TestWithParam<RegisterFileCase> {};

TEST_P(RegisterClearing, LeavesEveryVectorMaskAndCallerSavedRegisterZero) {
    const RegisterFileCase& file = GetParam();
    const RegisterImage filled = pattern();
    RegisterImage image = filled;
    file.aroundCall(&filled, &image, clearRegisters);
    const RegisterImage zero{};
    EXPECT_EQ(differences(file, image, zero), "") << "these registers still hold something after the clearing";
}

TEST_P(RegisterClearing, TheReadBackSeesWhatACallLeavesInTheRegisters) {
    const RegisterFileCase& file = GetParam();
    const RegisterImage filled = pattern();
    RegisterImage image{};
    file.aroundCall(&filled, &image, changeNothing);
    EXPECT_EQ(differences(file, image, filled), "") << "these registers did not keep their pattern across a call";
}

INSTANTIATE_TEST_SUITE_P(ThisSystem, RegisterClearing, ::testing::ValuesIn(registerFilesOfThisSystem()),
                         [](const ::testing::TestParamInfo<RegisterFileCase>& each) { return std::string(each.param.name); });

TEST(VectorRegisterFile, IsTheWidestOneTheSystemHasEnabled) {
    const VectorRegisterFile expected = systemReports("avx512f") ? VectorRegisterFile::avx512
                                        : systemReports("avx")   ? VectorRegisterFile::avx
                                                                 : VectorRegisterFile::sse;
    EXPECT_EQ(vectorRegisterFile(), expected);
}

#else

TEST(RegisterClearing, ClearsTheRegistersOfThisArchitecture) {
    EXPECT_NE(vectorRegisterFile(), VectorRegisterFile::none)
        << "registers are cleared on x86-64 only: this architecture keeps what its last copies left";
}

#endif

}  // namespace
}  // namespace sentrel::platform
