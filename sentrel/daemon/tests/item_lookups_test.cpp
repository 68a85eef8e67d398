// The two lookups through the stand-in op: the reference and arguments op gets, what a value and
// the metadata are made of, and the gates the lookups repeat themselves.
#include "sentrel/daemon/item_lookups.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sentrel/daemon/broker.h"
#include "sentrel/daemon/provider_runner.h"
#include "sentrel/daemon/socket_transport.h"
#include "sentrel/tests/support/nul_placements.h"
#include "sentrel/tests/support/process.h"
#include "sentrel/tests/support/served_tree.h"
#include "sentrel/trust/json_text.h"

namespace sentrel {
namespace {

using nlohmann::json;
using namespace sentrel::testing;

// The address space this process has mapped, in bytes.
std::size_t addressSpaceInUse() {
    // Reads the VmSize line of /proc/self/status, given in kibibytes: substr(7) drops the key,
    // std::stoul skips the blanks before the number and stops at " kB", and the product gives
    // bytes. For example, "VmSize:   2048 kB" gives 2048 * 1024 = 2097152. It throws if no such
    // line is found, so a test using it fails instead of using a made-up limit.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
    }
    throw std::runtime_error("no VmSize in /proc/self/status");
}

// The allow-list holds only "db", and the last argument is left empty. Only the vault and the
// field change from test to test, since those are the policy parts the lookups build op's
// arguments from.
SentrelPolicy policyWith(const std::string& vault, const std::string& field) {
    CanonicalTextSet items;
    items.insert("db");
    return SentrelPolicy("sentrel-policy.v1", vault, field, items, {});
}

// One metadata row: name becomes the test's suffix, item is raw JSON text as op prints it, and
// expected is the whole object itemMetadata must return for it when the requested name is "asked".
struct MetadataCase {
    const char* name;
    const char* item;
    json expected;
};

// Lets gtest print a failing row by its name instead of dumping the bytes of the struct.
void PrintTo(const MetadataCase& metadata, std::ostream* out) { *out << metadata.name; }

// The fields value expected wherever the whole list is dropped.
const json NO_FIELDS = json::array();

// The rows pin down how a value is built. A field's has_value is true only for a non-empty string
// value. Keys such as vault, value and reference are never copied. A missing title becomes the
// requested name. A non-string category becomes "". A single non-object element empties the whole
// fields list, and so does a fields value that is an object.
const std::vector<MetadataCase> METADATA_CASES = {
    {"everything_present",
     R"({"id":"i1","title":"Prod DB","category":"DATABASE","updated_at":"2026-01-02T03:04:05Z","vault":{"id":"v"},
         "fields":[{"id":"f1","label":"password","type":"CONCEALED","value":"hunter2","reference":"op://x"},
                   {"id":"f2","label":"user","type":"STRING"}]})",
     {{"title", "Prod DB"},
      {"category", "DATABASE"},
      {"updated_at", "2026-01-02T03:04:05Z"},
      {"fields",
       {{{"id", "f1"}, {"label", "password"}, {"type", "CONCEALED"}, {"has_value", true}},
        {{"id", "f2"}, {"label", "user"}, {"type", "STRING"}, {"has_value", false}}}}}},
    {"no_title_takes_the_requested_name", R"({"category":7})",
     {{"title", "asked"}, {"category", ""}, {"updated_at", ""}, {"fields", NO_FIELDS}}},
    {"values_that_are_no_text_or_empty_have_no_value",
     R"({"title":"t","fields":[{"value":12},{"value":""},{"value":null},{"label":["x"]}]})",
     {{"title", "t"},
      {"category", ""},
      {"updated_at", ""},
      {"fields",
       {{{"id", ""}, {"label", ""}, {"type", ""}, {"has_value", false}},
        {{"id", ""}, {"label", ""}, {"type", ""}, {"has_value", false}},
        {{"id", ""}, {"label", ""}, {"type", ""}, {"has_value", false}},
        {{"id", ""}, {"label", ""}, {"type", ""}, {"has_value", false}}}}}},
    {"one_element_that_is_no_object_empties_the_list", R"({"title":"t","fields":[{"id":"a"},"b"]})",
     {{"title", "t"}, {"category", ""}, {"updated_at", ""}, {"fields", NO_FIELDS}}},
    {"fields_that_are_no_array", R"({"title":"t","fields":{"id":"a"}})",
     {{"title", "t"}, {"category", ""}, {"updated_at", ""}, {"fields", NO_FIELDS}}},
};

class ItemMetadata : public ::testing::TestWithParam<MetadataCase> {};

TEST_P(ItemMetadata, CopiesOnlyTheNamedKeysAndNeverAValue) {
    // The expected value is wrapped in std::optional, so a nullopt result fails the comparison and
    // is never dereferenced.
    EXPECT_EQ(itemMetadata(json::parse(GetParam().item), "asked"), std::optional<json>(GetParam().expected));
}

// The fourth argument names each instance after its row, so a failure reads as, for example,
// Items/ItemMetadata.CopiesOnlyTheNamedKeysAndNeverAValue/fields_that_are_no_array.
INSTANTIATE_TEST_SUITE_P(Items, ItemMetadata, ::testing::ValuesIn(METADATA_CASES),
                         [](const ::testing::TestParamInfo<MetadataCase>& param) { return std::string(param.param.name); });

// The metadata stops at the first field entry that takes it past the reply limit, serialised as
// a reply carries it; up to the limit it is built whole, whatever its texts are escaped to.
TEST(ItemMetadata, IsAbsentOnceItsTextPassesTheReplyLimit) {
    // One kind of field text. Its id, label and type are chosen so that the serialiser must escape
    // or pass through bytes in different ways.
    struct FieldTexts {
        const char* name;
        std::string id, label, type;
        bool hasValue;
        std::size_t fieldCount;  // as many as fit, with the title taking up the rest
    };
    const FieldTexts FIELD_TEXTS[] = {
        {"slash", "f", "a/b", "", true, 60000},  // "/" is written as "\/"
        {"escapes", "\"q\\", std::string("\x01\n\0\x1F", 4), "\b\t\f\r", false, 40000},
        {"non_ascii", "caf\xC3\xA9", "\xE2\x80\xA8/\xF0\x9F\x98\x80", "\x7F", true, 40000},
    };
    // Each row sizes the metadata so that a title of 't's fills exactly what the fields leave. A
    // 't' takes one byte when serialised, so each extra title character adds exactly one byte.
    for (const FieldTexts& texts : FIELD_TEXTS) {
        const json entry = {{"id", texts.id}, {"label", texts.label}, {"type", texts.type}, {"has_value", texts.hasValue}};
        // The entry's length as serialiseJson writes it, escapes included. This is the length each
        // field will take inside the metadata.
        const std::size_t entryLength = serializeJson(entry)->size();
        // The length of the metadata with an empty title and no fields, which is every byte the
        // fields and title do not account for.
        const std::size_t skeleton = serializeJson(*itemMetadata(json::parse(R"({"title":""})"), "x"))->size();
        const std::size_t fieldCount = texts.fieldCount;
        // Each entry is counted with a comma. This assert keeps MAX_RESPONSE_BYTES - exact
        // positive, so the title length below cannot wrap around.
        ASSERT_LT(skeleton + fieldCount * (entryLength + 1), static_cast<std::size_t>(MAX_RESPONSE_BYTES));
        // n entries take n lengths plus n-1 commas. For example, with skeleton 60, entryLength 50
        // and 3 fields: 60 + 3*51 - 1 = 212, so a title of MAX_RESPONSE_BYTES - 212 't's gives
        // exactly the limit.
        const std::size_t exact = skeleton + fieldCount * (entryLength + 1) - 1;
        json field = {{"id", texts.id}, {"label", texts.label}, {"type", texts.type}};
        // The value text goes only into the input. It is what decides has_value, and it must never
        // show up in the metadata.
        if (texts.hasValue) field["value"] = "never copied";
        // Two passes over the same fields: with no extra byte the metadata must be built, and with
        // one more title character itemMetadata must return nullopt.
        for (const auto& [pastTheLimit, built] : {std::pair{0, true}, std::pair{1, false}}) {
            SCOPED_TRACE(std::string(texts.name) + (pastTheLimit == 0 ? " exact fit" : " one byte over"));
            json item = {
                {"title", std::string(static_cast<std::size_t>(MAX_RESPONSE_BYTES) - exact + pastTheLimit, 't')},
                {"fields", json::array()}};
            for (std::size_t index = 0; index < fieldCount; ++index) item["fields"].push_back(field);
            std::optional<json> metadata = itemMetadata(item, "x");
            ASSERT_EQ(metadata.has_value(), built);
            if (built) {
                // The exact fit shows that the size check counts the text as the serialiser writes
                // it, not as it is held in memory.
                EXPECT_EQ(static_cast<std::int64_t>(serializeJson(*metadata)->size()), MAX_RESPONSE_BYTES);
            }
        }
    }
}

class Lookups : public ::testing::Test {
protected:
    void SetUp() override {
        // Every lookup test needs root; the message says why when it isn't available. The unlock
        // with the served password lets the lookups get past the locked state and reach op.
        ASSERT_TRUE(runningAsRoot()) << NEEDS_ROOT;
        ASSERT_TRUE(broker_.unlock(SERVED_PASSWORD));
    }
    // Declared before broker_, so it is built first and torn down last. Tests use it to set op's
    // output per item (steer) and to read back each run's argv and environment (opRuns).
    ServedTree served_;
    Broker broker_;
};

TEST_F(Lookups, GetItemReadsTheReferenceAndDropsOneLineFeed) {
    // The output ends in two line feeds and the value keeps one of them, so exactly one trailing
    // line feed is dropped.
    served_.steer("Prod DB", {{"stdout", "p@ss word\n\n"}});
    ProviderValueResult result = broker_.getItem("Prod DB", policyWith("Work Vault", "password"));
    ASSERT_TRUE(result.value.has_value());
    EXPECT_EQ(std::string(result.value->view()), "p@ss word\n");
    EXPECT_EQ(result.reason, "ready");
    EXPECT_EQ(served_.opRuns().back()["argv"], json({"read", "op://Work Vault/Prod DB/password"}));
}

TEST_F(Lookups, GetItemRefusesSegmentsThatCouldReshapeTheReferenceWithoutRunningOp) {
    // Each row puts "/" or ":" into one segment or leaves the vault empty. All four must end as
    // lookup_failed, and the check after the loop shows op never ran for any of them.
    for (const auto& [vault, item, field] : std::vector<std::tuple<const char*, const char*, const char*>>{
             {"Ops", "db", "pass/word"}, {"Ops/x", "db", "password"}, {"Ops", "d:b", "password"}, {"", "db", "f"}}) {
        ProviderValueResult result = broker_.getItem(item, policyWith(vault, field));
        EXPECT_FALSE(result.value.has_value());
        EXPECT_EQ(result.reason, "lookup_failed") << vault << " " << item << " " << field;
    }
    EXPECT_TRUE(served_.opRuns().empty());
}

TEST_F(Lookups, ARunThatSucceedsWithoutAUsableValueHasItsOwnReason) {
    // Three outputs from runs that succeed: empty, a lone line feed (empty once it is dropped),
    // and a byte sequence given in hex. Each must give provider_output_unusable, which is kept
    // apart from lookup_failed.
    for (const json& instructions : {json{{"stdout", ""}}, json{{"stdout", "\n"}}, json{{"stdout_hex", "ff0a"}}}) {
        served_.steer("db", instructions);
        ProviderValueResult result = broker_.getItem("db", policyWith("Ops", "password"));
        EXPECT_FALSE(result.value.has_value()) << instructions;
        EXPECT_EQ(result.reason, "provider_output_unusable") << instructions;
    }
}

TEST_F(Lookups, GetMetaPassesItemAndVaultAsTheyAreAndIgnoresTheField) {
    // The item and vault hold ":" and the field holds "/", both of which getItem refuses. getMeta
    // must pass them through unchanged as separate argv words and never look at the field.
    served_.steer("a:b", {{"stdout", R"({"title":"AB","fields":[{"label":"k","value":"secret"}]})"}});
    ProviderMetadataResult result = broker_.getMeta("a:b", policyWith("Ops:1", "pass/word"));
    EXPECT_EQ(result.reason, "ready");
    ASSERT_TRUE(result.metadata.has_value());
    EXPECT_EQ((*result.metadata)["title"], "AB");
    // The whole metadata is dumped as text, so the value "secret" would be found wherever it was
    // copied.
    EXPECT_EQ(result.metadata->dump().find("secret"), std::string::npos);
    EXPECT_EQ(served_.opRuns().back()["argv"], json({"item", "get", "a:b", "--vault", "Ops:1", "--format", "json"}));
}

TEST_F(Lookups, GetMetaGivesNoMetadataForOutputThatIsNoJsonObject) {
    // Plain text, an array, a JSON string, nothing, and a cut-off object: only a JSON object may
    // yield metadata.
    for (const char* output : {"not json at all", "[1,2]", "\"text\"", "", "{\"a\":"}) {
        served_.steer("db", {{"stdout", output}});
        ProviderMetadataResult result = broker_.getMeta("db", policyWith("Ops", "password"));
        EXPECT_FALSE(result.metadata.has_value()) << output;
        EXPECT_EQ(result.reason, "provider_output_unusable") << output;
    }
    // By contrast, a failed run (exit 3) gives lookup_failed, not provider_output_unusable.
    served_.steer("db", {{"exit", 3}});
    EXPECT_EQ(broker_.getMeta("db", policyWith("Ops", "password")).reason, "lookup_failed");
}

// A reader that stopped at the NUL would take each for the item titled "t".
TEST_F(Lookups, GetMetaGivesNoMetadataForOutputWithARawNulWhereverItStands) {
    // Each placement is the same item text with a raw NUL put at a different place, identified by
    // its name in the failure message.
    for (const NulPlacement& placement : nulPlacements(R"({"title":"t","fields":[{"id":"f","value":"v"}]})")) {
        served_.steer("db", {{"stdout", placement.text}});
        ProviderMetadataResult result = broker_.getMeta("db", policyWith("Ops", "password"));
        EXPECT_FALSE(result.metadata.has_value()) << placement.name;
        EXPECT_EQ(result.reason, "provider_output_unusable") << placement.name;
    }
}

TEST_F(Lookups, BothRefuseWithoutRunningOpWhenLockedOrWhenTheCopyWasReplaced) {
    const SentrelPolicy policy = policyWith("Ops", "password");
    // With the frozen copy replaced, both lookups report op_binary_changed while the broker is
    // unlocked. After relock they report lookup_failed. The check at the end shows op ran in
    // neither state.
    served_.freezeOp();
    EXPECT_EQ(broker_.getItem("db", policy).reason, "op_binary_changed");
    EXPECT_EQ(broker_.getMeta("db", policy).reason, "op_binary_changed");
    broker_.relock();
    EXPECT_EQ(broker_.getItem("db", policy).reason, "lookup_failed");
    EXPECT_EQ(broker_.getMeta("db", policy).reason, "lookup_failed");
    EXPECT_TRUE(served_.opRuns().empty());
}

// A field entry takes hundreds of bytes of memory where op's output may spend three on it
// (",{}"): the 4 MB of 1.4 million empty fields would take a gigabyte built whole. Building stops
// once the metadata cannot fit a reply, well inside a quarter of that.
TEST_F(Lookups, GetMetaStopsBuildingOnceTheReplyCanNoLongerFit) {
    // Builds {"fields":[{},{},...]} up to the output limit: 3 bytes per ",{}" plus 2 for the
    // closing "]}" give the + 5. For example, at MAX_PROVIDER_OUTPUT_BYTES - 5 one more ",{}" is
    // added, then "]}" makes exactly the limit.
    std::string output = "{\"fields\":[{}";
    while (static_cast<std::int64_t>(output.size()) + 5 <= MAX_PROVIDER_OUTPUT_BYTES) output += ",{}";
    output += "]}";
    served_.steer("db", {{"stdout", output}});
    // The lambda's return value is checked as the run's exit code, so each of 2, 3 and 4 names a
    // different failure, and 0 means the limit held and the reason was response_too_large.
    ProcessResult result = runCaptured([&] {
        rlimit limit{};
        // The cap is what is already mapped plus 256 << 20 = 268435456 bytes. If building the
        // metadata went past it, the allocation would fail instead of the test passing.
        limit.rlim_cur = limit.rlim_max = addressSpaceInUse() + (std::size_t{256} << 20);
        // Exit 2 tells a failed setrlimit apart from a lookup that went wrong.
        if (setrlimit(RLIMIT_AS, &limit) != 0) return 2;
        ProviderMetadataResult meta = broker_.getMeta("db", policyWith("Ops", "password"));
        if (meta.metadata) return 3;
        return meta.reason == "response_too_large" ? 0 : 4;
    });
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
}

}  // namespace
}  // namespace sentrel
