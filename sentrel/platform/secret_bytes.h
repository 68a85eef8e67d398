// Secret bytes (passwords, keys, tokens, provider output) that wipe themselves when they go.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "sentrel/platform/secure_memory.h"

namespace sentrel {

// Owns its bytes in a vector, and zeroes the whole capacity before any buffer goes back to the
// allocator through assignment, growth or destruction, so freed memory keeps no copy.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : bytes_(size, 0) {}
    SecretBytes(const std::uint8_t* data, std::size_t size) : bytes_(data, data + size) {}
    explicit SecretBytes(std::string_view text)
        : bytes_(reinterpret_cast<const std::uint8_t*>(text.data()),
                 reinterpret_cast<const std::uint8_t*>(text.data()) + text.size()) {}
    SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
    SecretBytes& operator=(const SecretBytes& other) {
        if (this != &other) {
            // Wiping first zeroes the old buffer before the copy can replace it with a larger one.
            wipe();
            bytes_ = other.bytes_;
        }
        return *this;
    }
    // The other object is left empty, so its later wipe and destructor touch nothing this one now
    // owns.
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            wipe();
            bytes_ = std::move(other.bytes_);
            other.bytes_.clear();
        }
        return *this;
    }
    ~SecretBytes() { wipe(); }

    // Zeroes the bytes in place and empties the buffer.
    void wipe() {
        // The whole capacity is zeroed, not just the size, because bytes past the end may still
        // hold earlier contents: size 3 with capacity 8 zeroes all 8.
        platform::wipeMemory(bytes_.data(), bytes_.capacity());
        bytes_.clear();
    }

    // Grows or shrinks without leaving a copy behind in freed memory.
    void resize(std::size_t size) {
        if (size <= bytes_.capacity()) {
            // Within capacity the buffer stays where it is, and a shrink from 10 to 4 bytes zeroes
            // bytes 4 to 9 first.
            if (size < bytes_.size()) platform::wipeMemory(bytes_.data() + size, bytes_.size() - size);
            bytes_.resize(size, 0);
            return;
        }
        std::vector<std::uint8_t> bigger;
        // Reserving the exact size keeps assign and resize from reallocating, and the old buffer
        // is wiped only after its bytes are copied.
        bigger.reserve(size);
        bigger.assign(bytes_.begin(), bytes_.end());
        bigger.resize(size, 0);
        wipe();
        bytes_ = std::move(bigger);
    }

    void append(const std::uint8_t* data, std::size_t size) {
        std::size_t old = bytes_.size();
        if (old + size > bytes_.capacity()) {
            std::vector<std::uint8_t> bigger;
            // Doubling means repeated appends seldom move the bytes: with size 10 and capacity 16,
            // appending 10 reserves max(20, 32) = 32.
            bigger.reserve(std::max(old + size, bytes_.capacity() * 2));
            bigger.assign(bytes_.begin(), bytes_.end());
            wipe();
            bytes_ = std::move(bigger);
        }
        // Capacity now suffices, so insert never reallocates and leaves no unwiped buffer behind.
        bytes_.insert(bytes_.end(), data, data + size);
    }

    [[nodiscard]] std::uint8_t* data() { return bytes_.data(); }
    [[nodiscard]] const std::uint8_t* data() const { return bytes_.data(); }
    [[nodiscard]] std::size_t size() const { return bytes_.size(); }
    [[nodiscard]] bool empty() const { return bytes_.empty(); }
    [[nodiscard]] std::string_view view() const {
        return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
    }
    bool operator==(const SecretBytes& other) const { return bytes_ == other.bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace sentrel
