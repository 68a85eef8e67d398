#include "sentrel/trust/json_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace sentrel {
namespace {

using nlohmann::json;

TEST(SerializeJson, CompactSortedAndSlashEscaped) {
    json value = {{"b", "/usr/local"}, {"a", json::array({1, true, nullptr, "x/y"})}, {"c", {{"z", 1}, {"y", 2}}}};
    EXPECT_EQ(serializeJson(value), R"({"a":[1,true,null,"x\/y"],"b":"\/usr\/local","c":{"y":2,"z":1}})");
}

TEST(SerializeJson, KeepsNonAsciiAsUtf8AndEscapesControlCharacters) {
    json value = {{"k", "caf\xC3\xA9\n\x01"}};
    EXPECT_EQ(serializeJson(value), "{\"k\":\"caf\xC3\xA9\\n\\u0001\"}");
}

TEST(SerializeJson, RefusesWhatHasNoJsonText) {
    EXPECT_FALSE(serializeJson(json{{"n", std::numeric_limits<double>::infinity()}}).has_value());
    EXPECT_FALSE(serializeJson(json{{"n", json::array({std::nan("")})}}).has_value());
    EXPECT_FALSE(serializeJson(json{{"s", "\xFF"}}).has_value());
    EXPECT_FALSE(serializeJson(json{{"\xC3", 1}}).has_value());
    EXPECT_FALSE(serializeJson(json{{"b", json::binary({1, 2})}}).has_value());
    EXPECT_FALSE(serializeJson(json{{"d", json(json::value_t::discarded)}}).has_value());
}

}  // namespace
}  // namespace sentrel
