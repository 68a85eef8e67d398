// Texts from the policy file and from requests: kept exactly as written, compared as Unicode
// text under canonical equivalence (a precomposed letter equals the same letter followed by its
// combining mark), case-sensitively. Bytes that are not valid UTF-8 are never text here: they
// have no canonical form and equal nothing, because decoding them with replacement characters
// would make different byte strings compare equal.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sentrel {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool isValidUtf8(std::string_view bytes);

// The NFC form, which two texts share exactly when they are canonically equivalent; absent for
// bytes that are not valid UTF-8.
[[nodiscard]] std::optional<std::string> canonicalForm(std::string_view text);

// Both valid UTF-8 and canonically equivalent.
[[nodiscard]] bool canonicallyEqual(std::string_view a, std::string_view b);

// Empty after removing white space and line breaks from both ends: the characters of the general
// categories Zs, Zl and Zp, U+0009 to U+000D, and U+0085. Bytes that are not valid UTF-8 are
// not blank (they are refused on other grounds).
[[nodiscard]] bool isBlank(std::string_view text);

// The text without the characters isBlank removes, at both ends; bytes that are not valid UTF-8
// come back unchanged.
[[nodiscard]] std::string_view trimmedText(std::string_view text);

// A map whose keys are texts compared under canonical equivalence; each key is kept as it was
// first written. Iteration runs in code-point order of the canonical forms, which for ASCII keys
// is byte order.
template <typename Value>
class CanonicalTextMap {
public:
    struct Entry {
        std::string written;
        Value value;
    };

    // False (and nothing changes) when the key is not valid UTF-8 or an equivalent key is present.
    bool insert(std::string written, Value value) {
        std::optional<std::string> canonical = canonicalForm(written);
        if (!canonical) return false;
        return entries_.try_emplace(std::move(*canonical), Entry{std::move(written), std::move(value)}).second;
    }

    [[nodiscard]] const Entry* find(std::string_view text) const {
        std::optional<std::string> canonical = canonicalForm(text);
        if (!canonical) return nullptr;
        auto found = entries_.find(*canonical);
        return found == entries_.end() ? nullptr : &found->second;
    }

    [[nodiscard]] bool contains(std::string_view text) const { return find(text) != nullptr; }
    [[nodiscard]] std::size_t size() const { return entries_.size(); }
    [[nodiscard]] bool empty() const { return entries_.empty(); }

    // The entries in order, keys as written.
    [[nodiscard]] std::vector<const Entry*> entries() const {
        std::vector<const Entry*> ordered;
        ordered.reserve(entries_.size());
        for (const auto& [canonical, entry] : entries_) ordered.push_back(&entry);
        return ordered;
    }

    friend bool operator==(const CanonicalTextMap& a, const CanonicalTextMap& b) {
        if (a.entries_.size() != b.entries_.size()) return false;
        for (auto left = a.entries_.begin(), right = b.entries_.begin(); left != a.entries_.end(); ++left, ++right) {
            if (left->first != right->first || left->second.written != right->second.written ||
                !(left->second.value == right->second.value)) {
                return false;
            }
        }
        return true;
    }

private:
    std::map<std::string, Entry> entries_;
};

// A set of texts under canonical equivalence, each kept as first written.
class CanonicalTextSet {
public:
    CanonicalTextSet() = default;

    // False when the text is not valid UTF-8 or an equivalent text is present.
    bool insert(std::string written) { return texts_.insert(std::move(written), Unit{}); }
    [[nodiscard]] bool contains(std::string_view text) const { return texts_.contains(text); }
    // The text as written that is equivalent to text; null when there is none.
    [[nodiscard]] const std::string* find(std::string_view text) const {
        const auto* entry = texts_.find(text);
        return entry == nullptr ? nullptr : &entry->written;
    }
    [[nodiscard]] std::size_t size() const { return texts_.size(); }
    [[nodiscard]] bool empty() const { return texts_.empty(); }

    // The texts as written, in code-point order of their canonical forms.
    [[nodiscard]] std::vector<std::string> texts() const {
        std::vector<std::string> written;
        for (const auto* entry : texts_.entries()) written.push_back(entry->written);
        return written;
    }

    friend bool operator==(const CanonicalTextSet&, const CanonicalTextSet&) = default;

private:
    struct Unit {
        friend bool operator==(Unit, Unit) { return true; }
    };
    CanonicalTextMap<Unit> texts_;
};

}  // namespace sentrel
