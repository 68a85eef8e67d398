// The registers of another process as a debugger reads them (ptrace's register sets: the general
// registers, and the whole extended state the kernel saved: x87, xmm/ymm/zmm and the mask
// registers), and the secrets found in them. The Linux- and x86-64-only interfaces this needs
// stay in this file's source; elsewhere reading fails with a message that says so.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "sentrel/tests/support/secret_search.h"

namespace sentrel::testing {

// The shortest run of a secret's bytes that counts as a copy of it in a register: a general
// register's width.
inline constexpr std::size_t SHORTEST_SECRET_RUN_IN_REGISTERS = 8;

// One register's bytes in memory order ("zmm21": 64 bytes; "rax": 8), each vector register as
// wide as the system has made it (zmm where AVX-512 is enabled, else ymm, else xmm).
struct RegisterContents {
    std::string name;
    std::vector<unsigned char> bytes;
};

// Every register of the process's main thread, read while it sleeps in a system call: the process
// is seized, interrupted, read and let go, and its call goes on as if nothing had happened.
// Throws std::runtime_error when it cannot be traced or read (with the reason). Needs the right
// to trace the process, and no other tracer.
[[nodiscard]] std::vector<RegisterContents> registersOf(pid_t pid);

// Where one secret was found: a run of its bytes in one register.
struct SecretInRegister {
    std::string secret;
    std::string reg;
    std::size_t offset = 0;
    std::size_t length = 0;
};

// Every run of SHORTEST_SECRET_RUN_IN_REGISTERS or more bytes of any of the secrets in any
// register of the idle process, as registersOf reads them.
[[nodiscard]] std::vector<SecretInRegister> findSecretsInRegisters(pid_t pid, const std::vector<NamedSecret>& secrets);

// The runs, one a line: "served value of api: 12 bytes at byte 20 of zmm21".
[[nodiscard]] std::string describeRegisterRuns(const std::vector<SecretInRegister>& runs);

}  // namespace sentrel::testing
