#include "sentrel/platform/register_clearing.h"

#include <cstdint>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace sentrel::platform {
namespace {

#if defined(__x86_64__)

// The register state components an operating system enables in XCR0.
constexpr std::uint64_t SSE_STATE = 1u << 1;
constexpr std::uint64_t AVX_STATE = 1u << 2;
constexpr std::uint64_t AVX512_STATE = 0b111u << 5;  // mask registers, zmm0-15's upper halves, zmm16-31

VectorRegisterFile findVectorRegisterFile() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0 || (ecx & bit_AVX) == 0) {
        return VectorRegisterFile::sse;
    }
    std::uint32_t low = 0, high = 0;
    asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    const std::uint64_t enabled = (static_cast<std::uint64_t>(high) << 32) | low;
    if ((enabled & (SSE_STATE | AVX_STATE)) != (SSE_STATE | AVX_STATE)) return VectorRegisterFile::sse;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ebx & bit_AVX512F) != 0 &&
        (enabled & AVX512_STATE) == AVX512_STATE) {
        return VectorRegisterFile::avx512;
    }
    return VectorRegisterFile::avx;
}

// Each register file is cleared by a routine written out whole: no code of the compiler's runs
// between the clearing and the return, so nothing can be left in a caller-saved register on the
// way out. noipa keeps the compiler from assuming anything about these calls beyond the calling
// convention (it cannot see the registers their text names, and would otherwise take them for
// calls that change none).
#define SENTREL_CLEAR_CALLER_SAVED_AND_RETURN \
    "xorl %eax, %eax\n\t"                     \
    "xorl %ecx, %ecx\n\t"                     \
    "xorl %edx, %edx\n\t"                     \
    "xorl %esi, %esi\n\t"                     \
    "xorl %edi, %edi\n\t"                     \
    "xorl %r8d, %r8d\n\t"                     \
    "xorl %r9d, %r9d\n\t"                     \
    "xorl %r10d, %r10d\n\t"                   \
    "xorl %r11d, %r11d\n\t"                   \
    "ret\n\t"

[[gnu::naked, gnu::noinline, gnu::noipa]] void clearSseRegisters() {
    asm("pxor %xmm0, %xmm0\n\t"
        "pxor %xmm1, %xmm1\n\t"
        "pxor %xmm2, %xmm2\n\t"
        "pxor %xmm3, %xmm3\n\t"
        "pxor %xmm4, %xmm4\n\t"
        "pxor %xmm5, %xmm5\n\t"
        "pxor %xmm6, %xmm6\n\t"
        "pxor %xmm7, %xmm7\n\t"
        "pxor %xmm8, %xmm8\n\t"
        "pxor %xmm9, %xmm9\n\t"
        "pxor %xmm10, %xmm10\n\t"
        "pxor %xmm11, %xmm11\n\t"
        "pxor %xmm12, %xmm12\n\t"
        "pxor %xmm13, %xmm13\n\t"
        "pxor %xmm14, %xmm14\n\t"
        "pxor %xmm15, %xmm15\n\t" SENTREL_CLEAR_CALLER_SAVED_AND_RETURN);
}

// vzeroall zeroes ymm0-15 whole (zmm0-15 whole where AVX-512 is enabled) and leaves their upper
// halves clean, so that later SSE code pays no transition.
[[gnu::naked, gnu::noinline, gnu::noipa]] void clearAvxRegisters() {
    asm("vzeroall\n\t" SENTREL_CLEAR_CALLER_SAVED_AND_RETURN);
}

// zmm16-31 only EVEX code reaches, so vzeroall leaves them as they were; the 512-bit form needs
// AVX-512F alone. kxorw needs AVX-512F alone as well, and like every mask write it zeroes the
// bits above the ones it writes, so it clears a 64-bit mask register (AVX-512BW) whole too,
// where kxorq would fault on a processor without AVX-512BW.
[[gnu::naked, gnu::noinline, gnu::noipa]] void clearAvx512Registers() {
    asm("vpxord %zmm16, %zmm16, %zmm16\n\t"
        "vpxord %zmm17, %zmm17, %zmm17\n\t"
        "vpxord %zmm18, %zmm18, %zmm18\n\t"
        "vpxord %zmm19, %zmm19, %zmm19\n\t"
        "vpxord %zmm20, %zmm20, %zmm20\n\t"
        "vpxord %zmm21, %zmm21, %zmm21\n\t"
        "vpxord %zmm22, %zmm22, %zmm22\n\t"
        "vpxord %zmm23, %zmm23, %zmm23\n\t"
        "vpxord %zmm24, %zmm24, %zmm24\n\t"
        "vpxord %zmm25, %zmm25, %zmm25\n\t"
        "vpxord %zmm26, %zmm26, %zmm26\n\t"
        "vpxord %zmm27, %zmm27, %zmm27\n\t"
        "vpxord %zmm28, %zmm28, %zmm28\n\t"
        "vpxord %zmm29, %zmm29, %zmm29\n\t"
        "vpxord %zmm30, %zmm30, %zmm30\n\t"
        "vpxord %zmm31, %zmm31, %zmm31\n\t"
        "kxorw %k0, %k0, %k0\n\t"
        "kxorw %k1, %k1, %k1\n\t"
        "kxorw %k2, %k2, %k2\n\t"
        "kxorw %k3, %k3, %k3\n\t"
        "kxorw %k4, %k4, %k4\n\t"
        "kxorw %k5, %k5, %k5\n\t"
        "kxorw %k6, %k6, %k6\n\t"
        "kxorw %k7, %k7, %k7\n\t"
        "vzeroall\n\t" SENTREL_CLEAR_CALLER_SAVED_AND_RETURN);
}

#undef SENTREL_CLEAR_CALLER_SAVED_AND_RETURN

#else

VectorRegisterFile findVectorRegisterFile() { return VectorRegisterFile::none; }

#endif

}  // namespace

VectorRegisterFile vectorRegisterFile() {
    static const VectorRegisterFile file = findVectorRegisterFile();
    return file;
}

void clearRegisters() {
#if defined(__x86_64__)
    switch (vectorRegisterFile()) {
        case VectorRegisterFile::avx512: return clearAvx512Registers();
        case VectorRegisterFile::avx: return clearAvxRegisters();
        case VectorRegisterFile::sse:
        case VectorRegisterFile::none: return clearSseRegisters();
    }
#endif
}

}  // namespace sentrel::platform
