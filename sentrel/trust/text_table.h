// One table per enumeration whose cases have fixed texts, read in both directions, so that no
// text is ever typed a second time.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace sentrel {

template <typename Case, std::size_t N>
class TextTable {
public:
    using Entry = std::pair<Case, std::string_view>;

    constexpr explicit TextTable(const Entry (&entries)[N]) {
        for (std::size_t index = 0; index < N; ++index) entries_[index] = entries[index];
    }

    // The case's text; empty for a value outside the table.
    [[nodiscard]] constexpr std::string_view toText(Case value) const {
        for (const auto& [candidate, text] : entries_) {
            if (candidate == value) return text;
        }
        return {};
    }

    // The case whose text this is exactly; absent for any other text.
    [[nodiscard]] constexpr std::optional<Case> fromText(std::string_view text) const {
        for (const auto& [value, candidate] : entries_) {
            if (candidate == text) return value;
        }
        return std::nullopt;
    }

    // True when the entries list the enumeration's cases in declaration order, from the first,
    // each once: an enumeration of exactly N cases starting at 0 is then covered whole.
    [[nodiscard]] constexpr bool listsCasesInOrder() const {
        for (std::size_t index = 0; index < N; ++index) {
            if (static_cast<std::size_t>(entries_[index].first) != index) return false;
        }
        return true;
    }

private:
    std::array<Entry, N> entries_{};
};

// Deduces the size: textTable<PolicyState>({{PolicyState::valid, "valid"}, ...}).
template <typename Case, std::size_t N>
[[nodiscard]] constexpr TextTable<Case, N> textTable(const std::pair<Case, std::string_view> (&entries)[N]) {
    return TextTable<Case, N>(entries);
}

}  // namespace sentrel
