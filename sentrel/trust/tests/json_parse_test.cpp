// The one JSON reader: a raw NUL byte anywhere makes a text no JSON, wherever it stands.
#include "sentrel/trust/json_parse.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sentrel/tests/support/nul_placements.h"
#include "sentrel/trust/strict_json.h"

namespace sentrel {
namespace {

using testing::nulPlacements;

// Each kind of text the reader gets: a request, a reply, op's output and a lone string token.
const char* const VALID_TEXTS[] = {R"({"op":"lock"})", R"({"ok":true,"error":"x"})",
                                   R"({"title":"t","fields":[{"id":"f"}]})", R"(["a",1])", R"("text")"};

TEST(ParseJson, RefusesARawNulWhereverItStands) {
    for (const char* valid : VALID_TEXTS) {
        SCOPED_TRACE(valid);
        ASSERT_FALSE(parseJson(std::string(valid)).is_discarded());
        for (const auto& placement : nulPlacements(valid)) {
            SCOPED_TRACE(placement.name);
            EXPECT_TRUE(parseJson(placement.text).is_discarded());
            const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(placement.text.data()),
                                                      placement.text.size());
            EXPECT_TRUE(parseJson(bytes).is_discarded());
        }
    }
}

// The duplicate-key scan decodes each key with the same reader.
TEST(DecodeJSONStringToken, RefusesARawNulWhereverItStands) {
    ASSERT_EQ(decodeJSONStringToken(R"("key")"), "key");
    for (const auto& placement : nulPlacements(R"("key")")) {
        SCOPED_TRACE(placement.name);
        EXPECT_EQ(decodeJSONStringToken(placement.text), std::nullopt);
    }
}

}  // namespace
}  // namespace sentrel
