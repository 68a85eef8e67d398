/*
 * Indexes every window of each secret by its first eight bytes, with a bitset of first byte pairs
 * as a cheap pre-filter, then slides over a block one byte at a time. Each candidate is confirmed
 * by comparing the whole window, and matches of one secret that overlap or touch are merged into
 * one run. The secrets vector is held by reference, so it must outlive the search.
 */
#include "sentrel/tests/support/secret_search.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace sentrel::testing {
namespace {

// memcpy reads the eight bytes at any alignment; the value follows host byte order, which is
// harmless because building and lookup both use this function.
std::uint64_t firstEightBytes(const unsigned char* bytes) {
    std::uint64_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

std::uint16_t firstTwoBytes(const unsigned char* bytes) {
    // Packs two bytes into one of 65536 values, the index into startsWith_.
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

}  // namespace

SecretSearch::SecretSearch(const std::vector<NamedSecret>& secrets, std::size_t shortestRun)
    : secrets_(secrets), shortestRun_(shortestRun) {
    if (shortestRun < SHORTEST_SEARCHED_BYTES) throw std::invalid_argument("a searched run is too short");
    for (std::size_t index = 0; index < secrets.size(); ++index) {
        if (secrets[index].bytes.size() < SHORTEST_SEARCHED_BYTES) {
            throw std::invalid_argument("the secret \"" + secrets[index].name + "\" is too short to search for");
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(secrets[index].bytes.data());
        // A window is shortestRun bytes, or the whole secret when it is shorter. With shortestRun
        // 16, a 20-byte secret gives windows at offsets 0 to 4 and a 10-byte secret gives one
        // window at offset 0.
        const std::size_t window = windowOf(index);
        for (std::size_t offset = 0; offset + window <= secrets[index].bytes.size(); ++offset) {
            startsWith_.set(firstTwoBytes(bytes + offset));
            // Several origins can share an eight-byte key, so windowAt compares the full window
            // before accepting one.
            windows_[firstEightBytes(bytes + offset)].push_back({index, offset});
        }
    }
}

std::size_t SecretSearch::windowOf(std::size_t secret) const {
    return std::min(shortestRun_, secrets_[secret].bytes.size());
}

const SecretSearch::WindowOrigin* SecretSearch::windowAt(const unsigned char* at, const unsigned char* end) const {
    // At least eight bytes must remain before firstEightBytes can be read; the bitset test rejects
    // most positions before any hashing.
    if (end - at < static_cast<std::ptrdiff_t>(SHORTEST_SEARCHED_BYTES) || !startsWith_.test(firstTwoBytes(at))) {
        return nullptr;
    }
    auto found = windows_.find(firstEightBytes(at));
    if (found == windows_.end()) return nullptr;
    for (const WindowOrigin& origin : found->second) {
        const std::size_t window = windowOf(origin.secret);
        // A window may be longer than what remains of the block, so the length is checked before
        // memcmp. The first matching origin in list order wins.
        if (static_cast<std::size_t>(end - at) >= window &&
            std::memcmp(secrets_[origin.secret].bytes.data() + origin.offset, at, window) == 0) {
            return &origin;
        }
    }
    return nullptr;
}

std::vector<FoundRun> SecretSearch::runsIn(std::span<const unsigned char> bytes) const {
    std::vector<FoundRun> runs;
    // A run grows while windows of the same secret keep overlapping it.
    std::optional<FoundRun> open;
    const unsigned char* end = bytes.data() + bytes.size();
    for (std::size_t at = 0; at + SHORTEST_SEARCHED_BYTES <= bytes.size(); ++at) {
        const WindowOrigin* origin = windowAt(bytes.data() + at, end);
        if (origin == nullptr) continue;
        const std::size_t window = windowOf(origin->secret);
        // A match that starts at or before the open run's end overlaps or touches it. With 16-byte
        // windows matching at 0 and 16, 16 <= 0 + 16, so the length becomes max(16, 16 + 16 - 0) =
        // 32.
        if (open && open->secret == origin->secret && at <= open->offset + open->length) {
            open->length = std::max(open->length, at + window - open->offset);
            continue;
        }
        // A different secret or a gap closes the open run before a new one starts.
        if (open) runs.push_back(*open);
        open = FoundRun{origin->secret, at, window};
    }
    if (open) runs.push_back(*open);
    return runs;
}

}  // namespace sentrel::testing
