// A valid JSON text with one raw NUL byte put in, at each place a reader might stop at it: a
// parser that takes the NUL for the end of its input sees the value before it and drops the rest.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sentrel::testing {

struct NulPlacement {
    std::string name;  // where the NUL stands
    std::string text;
};

// valid must hold a string; "after_the_value" has bytes after the NUL that are no JSON at all.
[[nodiscard]] inline std::vector<NulPlacement> nulPlacements(std::string_view valid) {
    const std::string text(valid);
    const std::string nul(1, '\0');
    std::string inString = text;
    inString.insert(inString.find('"') + 1, nul);
    return {
        {"first", nul + text},
        {"inside_a_string", inString},
        {"after_the_value", text + nul + "trailing bytes"},
        {"last", text + nul},
    };
}

}  // namespace sentrel::testing
