// Clearing the processor's registers of what the last piece of work left in them: the C library's
// copy and compare routines move secrets through the widest vector registers there are, and
// nothing else ever overwrites the upper ones, so the bytes last copied stay there, and in the
// register state the kernel saves while the process sleeps, for any tracer to read.
#pragma once

namespace sentrel::platform {

// The vector registers this process can use, as the processor and the operating system report
// them (an operating system enables each register file for its processes).
enum class VectorRegisterFile {
    none,    // an architecture this layer does not clear: clearRegisters clears nothing
    sse,     // xmm0 to xmm15
    avx,     // ymm0 to ymm15 (their xmm halves included)
    avx512,  // zmm0 to zmm31 (ymm and xmm included) and the mask registers k0 to k7
};

// Found once, at the first call.
[[nodiscard]] VectorRegisterFile vectorRegisterFile();

// Zeroes every register of vectorRegisterFile() whole, and every general register a call may
// change (on x86-64: rax, rcx, rdx, rsi, rdi, r8 to r11), just before it returns. The general
// registers a call must preserve are left alone: they hold what the caller had in them, and
// each function that used them has put back what it found there.
void clearRegisters();

}  // namespace sentrel::platform
