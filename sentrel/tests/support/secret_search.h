// Finding copies of known secrets in a block of bytes (a process's mapping, a register), for
// tests that read another process from outside. A copy counts wherever enough of a secret's
// bytes stand in a row: a partial copy (a buffer's tail, a register's worth of a copy) is found as
// well as a whole one, and a secret shorter than that counts when it stands whole.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace sentrel::testing {

// The fewest bytes any search looks for: a secret must be at least this long.
inline constexpr std::size_t SHORTEST_SEARCHED_BYTES = 8;

struct NamedSecret {
    std::string name;
    std::string bytes;  // at least SHORTEST_SEARCHED_BYTES bytes
};

// One run of a secret's bytes in a searched block, as long as it extends.
struct FoundRun {
    std::size_t secret = 0;  // index into the secrets searched for
    std::size_t offset = 0;  // in the block
    std::size_t length = 0;
};

class SecretSearch {
public:
    // A run of shortestRun bytes of a secret counts (the whole secret where it is shorter);
    // shortestRun is at least SHORTEST_SEARCHED_BYTES. Throws std::invalid_argument for a
    // secret or run shorter than that. The secrets must outlive the search.
    SecretSearch(const std::vector<NamedSecret>& secrets, std::size_t shortestRun);

    // Every run in bytes, in order; runs of one secret that overlap or touch are one.
    [[nodiscard]] std::vector<FoundRun> runsIn(std::span<const unsigned char> bytes) const;

private:
    struct WindowOrigin {
        std::size_t secret;
        std::size_t offset;
    };

    // The secret whose window begins at at (with room for the longest window before end), if any.
    [[nodiscard]] const WindowOrigin* windowAt(const unsigned char* at, const unsigned char* end) const;
    [[nodiscard]] std::size_t windowOf(std::size_t secret) const;

    const std::vector<NamedSecret>& secrets_;
    std::size_t shortestRun_;
    std::bitset<65536> startsWith_;  // by a window's first two bytes
    std::unordered_map<std::uint64_t, std::vector<WindowOrigin>> windows_;  // by a window's first eight bytes
};

}  // namespace sentrel::testing
