// Broker::handle over a served tree: every gate of "get", "meta" and "run_profile" with its reply,
// its counter and its record, and op started only once the gates have passed; the size limit of
// a reply at its boundary; "status", "lock" and "unlock"; and a broken audit log.
#include "sentrel/daemon/request_handling.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sentrel/daemon/broker.h"
#include "sentrel/daemon/provider_runner.h"
#include "sentrel/daemon/socket_transport.h"
#include "sentrel/platform/deadlines.h"
#include "sentrel/tests/support/deadlines.h"
#include "sentrel/tests/support/nul_placements.h"
#include "sentrel/tests/support/outcomes.h"
#include "sentrel/tests/support/served_tree.h"
#include "sentrel/trust/json_text.h"
#include "sentrel/trust/system_calls.h"

namespace sentrel {
namespace {

using nlohmann::json;
using namespace sentrel::testing;
using platform::monotonicSeconds;

// newRecords expects every audit record a request writes to carry this peer's executable path and
// cdhash, and identity_verified true.
const PeerIdentity PEER("/usr/local/bin/sentrel", "00112233445566778899aabbccddeeff00112233", true);

// A broker over a served tree, and what one request did to it.
class Handling : public ::testing::Test {
protected:
    // Every test here needs root. An assertion that fails in SetUp stops the test before its body
    // runs.
    void SetUp() override { ASSERT_TRUE(runningAsRoot()) << NEEDS_ROOT; }

    // The broker is built on first use, not with the fixture. This lets a case change the served
    // tree first, such as deleting the op copy, and have the broker's start-up inspection see that
    // change.
    Broker& broker() {
        if (!broker_) broker_.emplace();
        return *broker_;
    }
    // Goes through handle, so the before-snapshots are taken here too. The unlock's own record
    // therefore counts among the new records of the next check made with newRecords().
    void unlock() { ASSERT_EQ(handle({{"op", "unlock"}, {"password", SERVED_PASSWORD}}), json({{"ok", true}})); }

    // The reply to request, remembering the records, runs and counters before it.
    json handle(const json& request) {
        // Snapshots records, op runs and counters just before the request. newRecords, newRuns and
        // the growth helpers can then measure this one request alone.
        recordsBefore_ = served_.auditRecords().size();
        runsBefore_ = served_.opRuns().size();
        countersBefore_ = broker().counters();
        return json::parse(broker().handle(jsonResponse(request), PEER));
    }
    // Sends raw text, for lines that are not valid requests. Only the record count is snapshot, so
    // newRuns and the growth helpers still measure from the last handle call.
    json handleLine(std::string_view line) {
        recordsBefore_ = served_.auditRecords().size();
        return json::parse(broker().handle(line, PEER));
    }

    // The records the last request wrote, without "ts"; each must carry the peer's fields.
    std::vector<json> newRecords() {
        // Walks only the records appended since the snapshot. It checks the peer fields on each
        // and then strips the keys common to every record.
        std::vector<json> records = served_.auditRecords();
        std::vector<json> added;
        for (std::size_t index = recordsBefore_; index < records.size(); ++index) {
            EXPECT_EQ(records[index]["exe_path"], PEER.executablePath());
            EXPECT_EQ(records[index]["cdhash"], PEER.cdhash());
            EXPECT_EQ(records[index]["identity_verified"], true);
            added.push_back(withoutCommonKeys(records[index]));
        }
        return added;
    }
    // Op runs added since the last handle call. The two helpers below give the refused and served
    // counter growth in the same way.
    std::size_t newRuns() { return served_.opRuns().size() - runsBefore_; }
    std::int64_t refusedGrowth() { return broker().counters().refused - countersBefore_.refused; }
    std::int64_t servedGrowth() { return broker().counters().served - countersBefore_.served; }

    ServedTree served_;
    // Optional, so that construction can be put off until broker() is first called.
    std::optional<Broker> broker_;
    std::size_t recordsBefore_ = 0;
    std::size_t runsBefore_ = 0;
    BrokerCounters countersBefore_;
};

// The exact reply shape of every refusal: ok false and an error text.
json refusal(const std::string& error) { return {{"ok", false}, {"error", error}}; }

// The refusal of a "get" or "meta" for "db" whose reply would not fit: counted, and recorded
// as a lookup that reached op.
class ReplySizeHandling : public Handling {
protected:
    // The broker's counters start at zero, so a refused reply leaves exactly one refusal and no
    // serve. Only the last record is checked, because the records since the snapshot also include
    // the preceding unlock's record.
    void expectRefusedAsTooLarge(const std::string& reply, const char* event) {
        EXPECT_EQ(json::parse(reply), refusal("response too large"));
        EXPECT_EQ(broker().counters(), (BrokerCounters{0, 1}));
        EXPECT_EQ(newRecords().back(), json({{"event", event}, {"item", "db"}, {"allowed", false},
                                             {"reason", "response_too_large"}, {"policy_allowed", true},
                                             {"provider_accessed", true}}));
    }
};

// ---------------------------------------------------------------------------------------------
// The gates of "get" and "meta"

struct GateCase {
    // The case name, which also becomes the test name through caseName.
    std::string name;
    std::string op;  // "get" or "meta"
    // Runs before the broker is constructed, so it can change what the start-up inspection finds.
    std::function<void(ServedTree&)> beforeStart;  // before the broker exists
    bool unlocked;
    // Runs after the broker exists and after any unlock, so it can change the tree behind a
    // running broker.
    std::function<void(ServedTree&)> beforeRequest;
    json request;
    json reply;                 // absent ("null") for a success checked by the case's value
    // Expected growth of the refused counter.
    std::int64_t refused;
    // Expected new audit records, in order, after the common keys are stripped.
    std::vector<json> records;
    // Expected number of op runs this request starts.
    std::size_t opRuns;
    // Expected growth of the served counter. Only the "_served" case sets it.
    std::int64_t served = 0;
};

// Lets the test framework print a case by its name instead of its bytes.
void PrintTo(const GateCase& gate, std::ostream* out) { *out << gate.name; }

// A no-op hook for cases that need no preparation at one of the two points.
void nothing(ServedTree&) {}

// Builds one table for "get" and "meta". The two differ only in the event name, what op is made to
// print, and the reply expected on success.
std::vector<GateCase> itemGateCases(const std::string& op) {
    const json ITEM = {{"op", op}, {"item", "db"}};
    const json allowedRecord = {{"event", op}, {"item", "db"}, {"allowed", true}};
    // A record for a refusal made before op is started. lookupRefused adds policy_allowed for
    // refusals that come after the policy passed and op ran, which is why those cases expect one
    // op run.
    auto refused = [&](const std::string& reason) {
        return json{{"event", op}, {"item", "db"}, {"allowed", false}, {"reason", reason}};
    };
    auto lookupRefused = [&](const std::string& reason) {
        json record = refused(reason);
        record["policy_allowed"] = true;
        return record;
    };
    // The "meta" reply carries has_value in place of the field's value, which appears in op's
    // output but never in the reply. updated_at is empty because op's JSON has no such key.
    const json value = op == "get" ? json{{"ok", true}, {"value", "the-db-value"}}
                                   : json{{"ok", true},
                                          {"meta", {{"title", "Database"}, {"category", "LOGIN"}, {"updated_at", ""},
                                                    {"fields", json::array({{{"id", "password"}, {"label", "password"},
                                                                             {"type", "CONCEALED"},
                                                                             {"has_value", true}}})}}}};
    // Captures op by value because the lambda is stored in the returned cases and outlives this
    // call. The reference-capturing helpers above are only called while the table is built.
    auto steerValue = [op](ServedTree& served) {
        if (op == "get") {
            served.steer("db", {{"stdout", "the-db-value\n"}});
        } else {
            served.steer("db", {{"stdout", R"({"title":"Database","category":"LOGIN","fields":[{"id":"password",)"
                                           R"("label":"password","type":"CONCEALED","value":"the-db-value"}]})"}});
        }
    };
    // A served "get" counts as served. A served "meta" leaves the served counter unchanged, as
    // MetaReplySize also checks.
    const std::int64_t servedOnSuccess = op == "get" ? 1 : 0;
    // The refused column shows which gates count. "No item" and "locked" refusals and a broken
    // audit log add nothing, while op copy and policy refusals add one. A numeric item gets "no
    // item" even with the log broken, so the item check comes first.
    return {
        {op + "_no_item", op, nothing, true, nothing, {{"op", op}}, refusal("no item"), 0,
         {{{"event", op}, {"allowed", false}, {"reason", "no_item"}}}, 0},
        {op + "_empty_item", op, nothing, true, nothing, {{"op", op}, {"item", ""}}, refusal("no item"), 0,
         {{{"event", op}, {"allowed", false}, {"reason", "no_item"}}}, 0},
        {op + "_numeric_item_while_the_audit_log_is_broken", op, nothing, true,
         [](ServedTree&) { config.auditBroken = true; }, {{"op", op}, {"item", 7}}, refusal("no item"), 0,
         {{{"event", op}, {"allowed", false}, {"reason", "no_item"}}}, 0},
        {op + "_audit_log_broken", op, nothing, true, [](ServedTree&) { config.auditBroken = true; }, ITEM,
         refusal("audit log unwritable; refusing to serve"), 0, {}, 0},
        {op + "_op_copy_replaced_since_start", op, nothing, true, [](ServedTree& s) { s.freezeOp(); }, ITEM,
         refusal("op_binary_changed"), 1, {refused("op_binary_changed")}, 0},
        {op + "_op_copy_rewritten_in_place_since_start", op, nothing, true,
         [](ServedTree&) { rewriteOneByteInPlace(config.FROZEN_OP_PATH); }, ITEM, refusal("op_binary_changed"), 1,
         {refused("op_binary_changed")}, 0},
        {op + "_op_copy_missing_at_start", op, [](ServedTree&) { ::unlink(config.FROZEN_OP_PATH.c_str()); }, false,
         nothing, ITEM, refusal("op_binary_missing"), 1, {refused("op_binary_missing")}, 0},
        {op + "_locked", op, nothing, false, nothing, ITEM, refusal("locked"), 0, {refused("locked")}, 0},
        {op + "_policy_missing", op, nothing, true, [](ServedTree&) { ::unlink(config.POLICY_JSON.c_str()); }, ITEM,
         refusal("policy_missing"), 1, {refused("policy_missing")}, 0},
        {op + "_wildcard_item", op, nothing, true, nothing, {{"op", op}, {"item", "*"}}, refusal("not allowlisted"), 1,
         {{{"event", op}, {"item", "*"}, {"allowed", false}, {"reason", "not_allowlisted"}}}, 0},
        {op + "_item_not_in_the_policy", op, nothing, true, nothing, {{"op", op}, {"item", "DB"}},
         refusal("not allowlisted"), 1,
         {{{"event", op}, {"item", "DB"}, {"allowed", false}, {"reason", "not_allowlisted"}}}, 0},
        {op + "_lookup_failed", op, nothing, true, [](ServedTree& s) { s.steer("db", {{"exit", 1}}); }, ITEM,
         refusal("lookup failed"), 0, {lookupRefused("lookup_failed")}, 1},
        {op + "_unusable_output", op, nothing, true, [](ServedTree& s) { s.steer("db", {{"stdout", ""}}); }, ITEM,
         refusal("provider output unusable"), 0, {lookupRefused("provider_output_unusable")}, 1},
        {op + "_allowed_record_not_written", op, nothing, true,
         [steerValue](ServedTree& s) {
             // op is steered to answer before the log breaks, so op runs once but its allowed
             // record cannot be written and the value is withheld.
             steerValue(s);
             s.breakAuditLog();
         },
         ITEM, refusal("audit log unwritable; refusing to serve"), 0, {}, 1},
        {op + "_served", op, nothing, true, steerValue, ITEM, value, 0, {allowedRecord}, 1, servedOnSuccess},
    };
}

class ItemGates : public Handling, public ::testing::WithParamInterface<GateCase> {};

TEST_P(ItemGates, RepliesCountsAndRecordsAndRunsOpOnlyPastTheGates) {
    // The order matters. The first hook runs before the broker exists, the broker is then
    // constructed, the unlock follows, and only after that comes the second hook.
    const GateCase& gate = GetParam();
    gate.beforeStart(served_);
    (void)broker();
    // Unlocks on the broker directly, not through handle, so the unlock takes no snapshot and
    // writes no record that this case's expectations count.
    if (gate.unlocked) {
        ASSERT_TRUE(broker().unlock(SERVED_PASSWORD));
    }
    gate.beforeRequest(served_);
    EXPECT_EQ(handle(gate.request), gate.reply);
    EXPECT_EQ(refusedGrowth(), gate.refused);
    EXPECT_EQ(servedGrowth(), gate.served);
    EXPECT_EQ(newRecords(), gate.records);
    EXPECT_EQ(newRuns(), gate.opRuns);
}

// Generic, so one name generator serves GateCase, whose name is a std::string, and the size cases,
// whose names are C strings.
const auto caseName = [](const auto& param) { return param.param.name; };

// The same gate table runs once per operation, with the test names prefixed Get and Meta.
INSTANTIATE_TEST_SUITE_P(Get, ItemGates, ::testing::ValuesIn(itemGateCases("get")), caseName);
INSTANTIATE_TEST_SUITE_P(Meta, ItemGates, ::testing::ValuesIn(itemGateCases("meta")), caseName);

// ---------------------------------------------------------------------------------------------
// The size of a reply: {"ok":true,"value":V} is 20 bytes plus V serialised with its quotes

struct SizeCase {
    const char* name;
    json instructions;
    // Whether the reply must come out exactly MAX_RESPONSE_BYTES long, or be refused as too large.
    bool fits;
};

void PrintTo(const SizeCase& size, std::ostream* out) { *out << size.name; }

class ReplySize : public ReplySizeHandling, public ::testing::WithParamInterface<SizeCase> {};

// Worked sizes: 4194282 letters give 20 + 2 + 4194282 = 4194304 bytes. Each slash is escaped to
// two bytes, so 2097141 slashes give 20 + 2 + 4194282 = 4194304. One more of either goes one or
// two bytes past.
TEST_P(ReplySize, AReplyUpToTheFrameLimitIsServedAndOneByteMoreIsRefusedAndCounted) {
    const SizeCase& size = GetParam();
    served_.steer("db", size.instructions);
    unlock();
    // Calls the broker directly, so the snapshot taken by unlock() still applies. The last new
    // record is this get's.
    const std::string reply = broker().handle(R"({"op":"get","item":"db"})", PEER);
    if (size.fits) {
        EXPECT_EQ(static_cast<std::int64_t>(reply.size()), MAX_RESPONSE_BYTES);
        // The first counter is served: the one get was served and nothing was refused.
        EXPECT_EQ(broker().counters(), (BrokerCounters{1, 0}));
        return;
    }
    expectRefusedAsTooLarge(reply, "get");
}

INSTANTIATE_TEST_SUITE_P(Boundary, ReplySize,
                         ::testing::Values(SizeCase{"plain_4194282_bytes", {{"stdout", "v"}, {"repeat", 4194282}}, true},
                                           SizeCase{"plain_4194283_bytes", {{"stdout", "v"}, {"repeat", 4194283}}, false},
                                           SizeCase{"slashes_escaped_to_the_limit", {{"stdout", "/"}, {"repeat", 2097141}}, true},
                                           SizeCase{"slashes_escaped_past_the_limit", {{"stdout", "/"}, {"repeat", 2097142}}, false}),
                         caseName);

// ---------------------------------------------------------------------------------------------
// The size of a "meta" reply: measured exactly when the metadata was built to the end, and
// refused the same way when building stopped because the reply could no longer fit

// op's item JSON: a title of titleLength letters and fieldCount empty field objects.
std::string itemWithEmptyFields(std::size_t titleLength, std::size_t fieldCount) {
    std::string item = R"({"title":")" + std::string(titleLength, 'v') + R"(","fields":[)";
    // A comma goes before every entry after the first, which keeps the array valid JSON.
    for (std::size_t index = 0; index < fieldCount; ++index) item += index == 0 ? "{}" : ",{}";
    return item + "]}";
}

// The length of the reply that serves such an item with an empty title.
std::size_t metaReplyLengthWithoutTitle(std::size_t fieldCount) {
    // Each empty field object comes back with empty id, label and type and has_value false. The
    // full reply is serialised so its length includes every key and the frame.
    const json entry = {{"id", ""}, {"label", ""}, {"type", ""}, {"has_value", false}};
    json fields = json::array();
    for (std::size_t index = 0; index < fieldCount; ++index) fields.push_back(entry);
    const json meta = {{"title", ""}, {"category", ""}, {"updated_at", ""}, {"fields", std::move(fields)}};
    // The title is made of plain letters, which need no escaping. Each title letter therefore adds
    // exactly one byte to this length.
    return jsonResponse({{"ok", true}, {"meta", meta}}).size();
}

struct MetaSizeCase {
    const char* name;
    std::size_t fieldCount;
    // The title's letters past a reply of exactly MAX_RESPONSE_BYTES; absent: no title at all.
    std::optional<std::int64_t> titlePastTheLimit;
    bool fits;
};

void PrintTo(const MetaSizeCase& size, std::ostream* out) { *out << size.name; }

class MetaReplySize : public ReplySizeHandling, public ::testing::WithParamInterface<MetaSizeCase> {};

TEST_P(MetaReplySize, IsRefusedAndCountedOncePastTheFrameLimitHoweverFarItWasBuilt) {
    const MetaSizeCase& size = GetParam();
    std::size_t titleLength = 0;
    if (size.titlePastTheLimit) {
        // The title length is MAX_RESPONSE_BYTES + past − the untitled reply length, so the served
        // reply would be exactly MAX_RESPONSE_BYTES + past bytes long.
        titleLength = static_cast<std::size_t>(MAX_RESPONSE_BYTES + *size.titlePastTheLimit -
                                               static_cast<std::int64_t>(metaReplyLengthWithoutTitle(size.fieldCount)));
    }
    const std::string item = itemWithEmptyFields(titleLength, size.fieldCount);
    // If op printed more than its output cap, the run would be refused as output too large, and
    // the meta size limit would never be reached.
    ASSERT_LE(static_cast<std::int64_t>(item.size()), MAX_PROVIDER_OUTPUT_BYTES) << "op's output must be taken whole";
    served_.steer("db", {{"stdout", item}});
    unlock();
    const std::string reply = broker().handle(R"({"op":"meta","item":"db"})", PEER);
    if (size.fits) {
        EXPECT_EQ(static_cast<std::int64_t>(reply.size()), MAX_RESPONSE_BYTES);
        // Every field object must reach the reply; none is dropped to make it fit.
        EXPECT_EQ(json::parse(reply)["meta"]["fields"].size(), size.fieldCount);
        // A served "meta" changes neither counter.
        EXPECT_EQ(broker().counters(), (BrokerCounters{0, 0}));
        return;
    }
    expectRefusedAsTooLarge(reply, "meta");
}

// The last case's output is about 3 bytes per empty field, so 1398000 fields stay under op's
// output cap while the reply could never fit.
INSTANTIATE_TEST_SUITE_P(
    Boundary, MetaReplySize,
    ::testing::Values(MetaSizeCase{"eighty_thousand_fields_to_the_limit", 80000, 0, true},
                      MetaSizeCase{"eighty_thousand_fields_one_byte_past", 80000, 1, false},
                      // Past the limit by less than the reply's own keys: the metadata alone fits.
                      MetaSizeCase{"eighty_thousand_fields_the_metadata_alone_fits", 80000, 19, false},
                      MetaSizeCase{"a_title_alone_past_the_limit", 0, 40, false},
                      // 4 MB of output, 1.4 million fields: building stops after about 85,000.
                      MetaSizeCase{"a_million_and_more_empty_fields", 1398000, std::nullopt, false}),
    caseName);

// An item allowed in one spelling and asked for in another, canonically the same text (KELVIN
// SIGN, U+212A, is canonically K): op is asked for the item as the policy writes it, never for
// the request's spelling, which may name another item in the vault; the record keeps the item
// as the request named it, and an untitled item takes the name op was asked for.
TEST_F(Handling, MetaAsksOpForTheItemAsThePolicyWritesIt) {
    // The literal is split because a hex escape takes every hex digit after it. Unsplit, the "e"
    // of "elvin" would become part of the escape.
    const std::string KELVIN_SIGN = "\xE2\x84\xAA" "elvin";
    // Each direction is tried: the policy writes one spelling and the request uses the other.
    const std::vector<std::pair<std::string, std::string>> allowedAndAsked = {
        {"Kelvin", KELVIN_SIGN},
        {KELVIN_SIGN, "Kelvin"},
    };
    for (const auto& [allowed, asked] : allowedAndAsked) {
        SCOPED_TRACE(asked);
        // The policy is rewritten each pass, so it names only this pass's allowed spelling.
        served_.tree().writePolicy(
            json({{"_schema", "sentrel-policy.v1"}, {"vault", "Ops"}, {"field", "password"}, {"items", json::array({allowed})}})
                .dump());
        // op prints no title, so the reply's title comes from the name op was asked for.
        served_.steer(allowed, {{"stdout", R"({"category":"LOGIN"})"}});
        // The broker is kept across both passes; it is unlocked only when it reports being locked.
        if (broker().isLocked()) unlock();
        EXPECT_EQ(handle({{"op", "meta"}, {"item", asked}}),
                  json({{"ok", true},
                        {"meta",
                         {{"title", allowed}, {"category", "LOGIN"}, {"updated_at", ""}, {"fields", json::array()}}}}));
        ASSERT_EQ(newRuns(), 1u);
        // A "meta" lookup runs op as "item get" with the vault and JSON format, naming the item in
        // the policy's spelling.
        EXPECT_EQ(served_.opRuns().back()["argv"], json({"item", "get", allowed, "--vault", "Ops", "--format", "json"}));
        // The record keeps the spelling the request used, not the one op was asked for.
        EXPECT_EQ(newRecords(), (std::vector<json>{{{"event", "meta"}, {"item", asked}, {"allowed", true}}}));
    }
}

// ---------------------------------------------------------------------------------------------
// "run_profile"

// A v2 policy with these items and profiles (JSON texts).
std::string profilePolicy(const std::string& items, const std::string& profiles) {
    return R"({"_schema":"sentrel-policy.v2","vault":"Ops","field":"password","items":)" + items +
           R"(,"profiles":)" + profiles + "}";
}

// Each case builds its own tree and broker. The broker is constructed, and unlocked if the case
// says so, before prepare runs, so changes such as freezeOp happen behind a broker that is already
// running.
TEST_F(Handling, RunProfileRefusalsBeforeAnyFetch) {
    struct Case {
        const char* name;
        std::function<void(ServedTree&)> prepare;
        bool unlocked;
        json request;
        std::string error;
        std::int64_t refused;
        json record;  // null: none is written
    };
    const json DEV = {{"op", "run_profile"}, {"profile", "dev"}};
    auto refused = [](const char* reason) {
        return json{{"event", "run_profile"}, {"profile", "dev"}, {"allowed", false}, {"reason", reason}};
    };
    // The refused counts differ by gate. A missing profile, a broken log, a replaced op copy and a
    // locked broker add nothing; every policy or profile problem adds one.
    const std::vector<Case> cases = {
        {"no profile", nothing, true, {{"op", "run_profile"}, {"profile", ""}}, "no profile", 0,
         {{"event", "run_profile"}, {"allowed", false}, {"reason", "no_profile"}}},
        {"profile of another type", nothing, true, {{"op", "run_profile"}, {"profile", json::array()}}, "no profile", 0,
         {{"event", "run_profile"}, {"allowed", false}, {"reason", "no_profile"}}},
        {"audit log broken", [](ServedTree&) { config.auditBroken = true; }, true, DEV,
         "audit log unwritable; refusing to serve", 0, nullptr},
        {"op copy replaced", [](ServedTree& s) { s.freezeOp(); }, true, DEV, "op_binary_changed", 0,
         refused("op_binary_changed")},
        {"locked", nothing, false, DEV, "locked", 0, refused("locked")},
        {"policy unreadable as JSON", [](ServedTree& s) { s.tree().writePolicy("{"); }, true, DEV,
         "policy_invalid_json", 1, refused("policy_invalid_json")},
        {"no profiles at all",
         [](ServedTree& s) { s.tree().writePolicy(R"({"_schema":"sentrel-policy.v1","vault":"Ops","field":"password","items":["db"]})"); },
         true, DEV, "policy has no profiles", 1, refused("policy_has_no_profiles")},
        {"unknown profile", nothing, true, {{"op", "run_profile"}, {"profile", "Dev"}}, "unknown profile: Dev", 1,
         {{"event", "run_profile"}, {"profile", "Dev"}, {"allowed", false}, {"reason", "unknown_profile"}}},
        {"empty profile", [](ServedTree& s) { s.tree().writePolicy(profilePolicy(R"(["db"])", R"({"dev":{}})")); },
         true, DEV, "empty profile: dev", 1, refused("empty_profile")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServedTree served;
        Broker broker;
        if (c.unlocked) {
            ASSERT_TRUE(broker.unlock(SERVED_PASSWORD));
        }
        c.prepare(served);
        const std::size_t before = served.auditRecords().size();
        EXPECT_EQ(json::parse(broker.handle(jsonResponse(c.request), PEER)), refusal(c.error));
        EXPECT_EQ(broker.counters(), (BrokerCounters{0, c.refused}));
        std::vector<json> records = served.auditRecords();
        // A case writes at most one record, and a null record means none.
        ASSERT_EQ(records.size(), before + (c.record.is_null() ? 0 : 1));
        if (!c.record.is_null()) {
            EXPECT_EQ(withoutCommonKeys(records.back()), c.record);
        }
        // Every case is refused before any item is fetched.
        EXPECT_TRUE(served.opRuns().empty());
    }
}

TEST_F(Handling, RunProfileFetchesInByteOrderOfTheNamesAuditsEachAndCountsEveryEntry) {
    // Byte order puts "A" (0x41) before "B_X" (0x42), then "_z" (0x5F), then "b_x" (0x62). That
    // fetches db, api, api, db, in that order.
    served_.tree().writePolicy(profilePolicy(R"(["db","api"])", R"({"dev":{"b_x":"db","B_X":"api","A":"db","_z":"api"}})"));
    served_.steer("db", {{"stdout", "db-value\n"}});
    served_.steer("api", {{"stdout", "api-value\n"}});
    unlock();
    EXPECT_EQ(handle({{"op", "run_profile"}, {"profile", "dev"}}),
              json({{"ok", true},
                    {"environment", {{"A", "db-value"}, {"B_X", "api-value"}, {"_z", "api-value"}, {"b_x", "db-value"}}}}));
    // Served is counted once per entry, even though only two distinct items are fetched.
    EXPECT_EQ(servedGrowth(), 4);
    EXPECT_EQ(refusedGrowth(), 0);
    auto get = [](const char* item) {
        return json{{"event", "get"}, {"profile", "dev"}, {"item", item}, {"allowed", true}};
    };
    EXPECT_EQ(newRecords(), (std::vector<json>{get("db"), get("api"), get("api"), get("db"),
                                               {{"event", "run_profile"},
                                                {"profile", "dev"},
                                                {"items", {"db", "api", "api", "db"}},
                                                {"allowed", true}}}));
    std::vector<json> runs = served_.opRuns();
    ASSERT_EQ(runs.size(), 4u);
    // A profile entry is fetched by "read" with a reference built from the policy's vault, the
    // item and the policy's field.
    EXPECT_EQ(runs[1]["argv"], json({"read", "op://Ops/api/password"}));
}

TEST_F(Handling, RunProfileStopsAtTheFirstFailingItemAndCountsIt) {
    served_.tree().writePolicy(
        profilePolicy(R"(["a","b","c","d"])", R"({"dev":{"V1":"a","V2":"b","V3":"c","V4":"d"}})"));
    served_.steer("c", {{"exit", 2}});
    unlock();
    EXPECT_EQ(handle({{"op", "run_profile"}, {"profile", "dev"}}), refusal("lookup failed for item: c"));
    EXPECT_EQ(servedGrowth(), 0);
    EXPECT_EQ(refusedGrowth(), 1);
    // The failing item gets a run_profile refusal record, not a get record, and no record is
    // written for d.
    EXPECT_EQ(newRecords(), (std::vector<json>{
                                {{"event", "get"}, {"profile", "dev"}, {"item", "a"}, {"allowed", true}},
                                {{"event", "get"}, {"profile", "dev"}, {"item", "b"}, {"allowed", true}},
                                {{"event", "run_profile"}, {"profile", "dev"}, {"item", "c"}, {"allowed", false},
                                 {"policy_allowed", true}, {"reason", "lookup_failed"}},
                            }));
    EXPECT_EQ(newRuns(), 3u) << "the item after the failing one is not fetched";
}

// One deadline for the whole profile: two slow items leave the third only what is left of 15 s.
TEST_F(Handling, RunProfileItemsShareOneFifteenSecondDeadline) {
    served_.tree().writePolicy(profilePolicy(R"(["a","b","c"])", R"({"dev":{"V1":"a","V2":"b","V3":"c"}})"));
    // Each item sleeps 6 s. a and b use about 12 s between them, so c gets only about 3 s before
    // the shared 15 s deadline.
    for (const char* item : {"a", "b", "c"}) served_.steer(item, {{"stdout", "x\n"}, {"sleep_before", 6}});
    unlock();
    const double start = monotonicSeconds();
    EXPECT_EQ(handle({{"op", "run_profile"}, {"profile", "dev"}}), refusal("provider timeout for item: c"));
    const double elapsed = monotonicSeconds() - start;
    EXPECT_GE(elapsed, PROVIDER_TIMEOUT_SECONDS - 0.01);
    // The upper bound also allows the termination grace period after the deadline.
    EXPECT_LT(elapsed, PROVIDER_TIMEOUT_SECONDS + PROVIDER_TERMINATION_GRACE_SECONDS + SCHEDULING_ROOM_SECONDS);
    EXPECT_EQ(refusedGrowth(), 1);
}

TEST_F(Handling, RunProfileWithholdsTheEnvironmentWhenARecordCannotBeWritten) {
    served_.steer("db", {{"stdout", "db-value\n"}});
    unlock();
    // The log breaks after the unlock, so the unlock's own record was written.
    served_.breakAuditLog();
    EXPECT_EQ(handle({{"op", "run_profile"}, {"profile", "dev"}}), refusal("audit log unwritable; refusing to serve"));
    EXPECT_EQ(newRuns(), 1u) << "the first item's record failed, so the second is never fetched";
    // Refusing because of the audit log changes neither counter.
    EXPECT_EQ(broker().counters(), (BrokerCounters{0, 0}));
}

TEST_F(Handling, RunProfileRefusesAnEnvironmentLargerThanAReply) {
    // Each value is 2.2 million bytes, under op's output cap of 4194305. Together the two exceed
    // the 4194304-byte reply, so only the combined environment is refused.
    served_.steer("db", {{"stdout", "v"}, {"repeat", 2200000}});
    served_.steer("api", {{"stdout", "v"}, {"repeat", 2200000}});
    unlock();
    EXPECT_EQ(handle({{"op", "run_profile"}, {"profile", "dev"}}), refusal("profile response too large"));
    EXPECT_EQ(refusedGrowth(), 1);
    EXPECT_EQ(servedGrowth(), 0);
    EXPECT_EQ(newRecords().back(), json({{"event", "run_profile"}, {"profile", "dev"}, {"allowed", false},
                                         {"reason", "response_too_large"}}));
}

// ---------------------------------------------------------------------------------------------
// "status", "lock", "unlock"

TEST_F(Handling, StatusRightAfterStartAndWithAMissingPolicy) {
    // Right after start the broker is locked with both counters at zero, and status writes a
    // record of its own.
    EXPECT_EQ(handle({{"op", "status"}}),
              json({{"ok", true}, {"locked", true}, {"served", 0}, {"refused", 0}, {"policy_state", "valid"},
                    {"policy_protected", true}, {"audit_ok", true}, {"op_binary", "ready"},
                    {"op_binary_reason", "ready"}}));
    EXPECT_EQ(newRecords(), (std::vector<json>{{{"event", "status"}, {"allowed", true}}}));
    ::unlink(config.POLICY_JSON.c_str());
    // Replacing the op copy after start shows in both op_binary fields.
    served_.freezeOp();
    json status = handle({{"op", "status"}});
    EXPECT_EQ(status["policy_state"], "policy_missing");
    EXPECT_EQ(status["policy_protected"], false);
    EXPECT_EQ(status["op_binary"], "changed");
    EXPECT_EQ(status["op_binary_reason"], "changed");
}

TEST_F(Handling, AStatusWhoseOwnRecordFailsAlreadyShowsTheAuditLogBroken) {
    served_.breakAuditLog();
    json status = handle({{"op", "status"}});
    EXPECT_EQ(status["ok"], true);
    // This same reply already shows audit_ok false, although the log only broke while its own
    // record was being written.
    EXPECT_EQ(status["audit_ok"], false);
}

TEST_F(Handling, LockAlwaysLocksAndSaysWhenItsRecordFailed) {
    EXPECT_EQ(handle({{"op", "lock"}}), json({{"ok", true}}));
    EXPECT_EQ(newRecords(), (std::vector<json>{{{"event", "lock"}, {"allowed", true}}}));
    unlock();
    served_.breakAuditLog();
    // Locking still happens when its record fails; only the reply text changes.
    EXPECT_EQ(handle({{"op", "lock"}}), refusal("locked; audit log unwritable"));
    EXPECT_TRUE(broker().isLocked());
}

TEST_F(Handling, UnlockTriesThePasswordOnlyWhenTheOpCopyIsReadyAndAPasswordIsGiven) {
    EXPECT_EQ(handle({{"op", "unlock"}}), refusal("no password"));
    EXPECT_EQ(newRecords(), (std::vector<json>{{{"event", "unlock"}, {"allowed", false}, {"reason", "no_password"}}}));
    // An empty password counts as given: it is tried and fails, and its record carries ok false
    // instead of a reason.
    EXPECT_EQ(handle({{"op", "unlock"}, {"password", ""}}), refusal("bad password"));
    EXPECT_EQ(newRecords(), (std::vector<json>{{{"event", "unlock"}, {"ok", false}, {"allowed", false}}}));
    served_.freezeOp();
    // A changed op copy refuses the unlock before the password is tried.
    EXPECT_EQ(handle({{"op", "unlock"}, {"password", SERVED_PASSWORD}}), refusal("op_binary_changed"));
    EXPECT_EQ(newRecords(),
              (std::vector<json>{{{"event", "unlock"}, {"allowed", false}, {"reason", "op_binary_changed"}}}));
    EXPECT_TRUE(broker().isLocked());
    // No unlock refusal changes the counters.
    EXPECT_EQ(broker().counters(), (BrokerCounters{0, 0}));
}

TEST_F(Handling, UnlockWhileUnlockedTakesTheNewTokenOrKeepsTheOldOne) {
    unlock();
    // A new token is sealed while the broker stays unlocked with the old one.
    served_.sealToken("second_token");
    EXPECT_EQ(handle({{"op", "unlock"}, {"password", "wrong"}}), refusal("bad password"));
    EXPECT_FALSE(broker().isLocked());
    (void)handle({{"op", "get"}, {"item", "db"}});
    // After the failed unlock, op still receives the first token.
    EXPECT_EQ(served_.opRuns().back()["environment"]["OP_SERVICE_ACCOUNT_TOKEN"], SERVED_TOKEN);
    unlock();
    (void)handle({{"op", "get"}, {"item", "db"}});
    // A successful unlock while already unlocked replaces the token op receives.
    EXPECT_EQ(served_.opRuns().back()["environment"]["OP_SERVICE_ACCOUNT_TOKEN"], "second_token");
}

TEST_F(Handling, AnUnlockWhoseRecordFailsIsUndoneAtOnce) {
    served_.breakAuditLog();
    EXPECT_EQ(handle({{"op", "unlock"}, {"password", SERVED_PASSWORD}}),
              refusal("audit log unwritable; refusing to unlock"));
    // The unlock is undone at once, so the broker stays locked when its record cannot be written.
    EXPECT_TRUE(broker().isLocked());
}

// Memory running out while the unlock record is written ends in the catch-all reply; the token
// decrypted just before must not stay behind without its record.
TEST_F(Handling, AnUnlockWhoseRecordThrowsIsUndoneBeforeTheFallbackReply) {
    (void)broker();  // constructed first: its start-up inspection opens files of its own
    // Counting starts after construction, so only the unlock's opens are counted.
    testing_hooks::resetSystemCalls();
    unlock();
    // The audit log's open is the last open an unlock makes.
    const int opensThroughTheRecord = testing_hooks::systemCallCount(SystemCall::open);
    // Locks again so a second unlock can be tried and compared with the first.
    ASSERT_EQ(handle({{"op", "lock"}}), json({{"ok", true}}));
    const std::size_t recordsBefore = served_.auditRecords().size();
    // Makes the open at that position throw out of memory, which is the audit log's open in an
    // unlock shaped like the first.
    testing_hooks::afterSystemCall(SystemCall::open, opensThroughTheRecord, [] { throw std::bad_alloc(); });
    const std::string reply = broker().handle(jsonResponse({{"op", "unlock"}, {"password", SERVED_PASSWORD}}), PEER);
    const int opensMade = testing_hooks::systemCallCount(SystemCall::open);
    testing_hooks::resetSystemCalls();
    EXPECT_EQ(reply, RESPONSE_SERIALIZATION_FALLBACK);
    // The second unlock made as many opens as the first, so the throw came at the record's open
    // and not earlier.
    EXPECT_EQ(opensMade, opensThroughTheRecord) << "the unlock must have ended at the record's open";
    EXPECT_TRUE(broker().isLocked());
    EXPECT_EQ(served_.auditRecords().size(), recordsBefore) << "no unlock record was written";
}

// ---------------------------------------------------------------------------------------------
// A broken audit log

TEST_F(Handling, OnceTheAuditLogBrokeSecretsAreRefusedUnrecordedEvenAfterItIsMended) {
    unlock();
    served_.steer("db", {{"stdout", "the-db-value\n"}});
    const std::string log = config.AUDIT_LOG;
    const std::string kept = log + ".kept";
    // The real log is moved aside so that breaking the log does not lose it and it can be put back
    // later.
    ASSERT_EQ(::rename(log.c_str(), kept.c_str()), 0);
    served_.breakAuditLog();
    EXPECT_EQ(handle({{"op", "get"}, {"item", "db"}}), refusal("audit log unwritable; refusing to serve"));
    // The refusal set the shared broken flag.
    EXPECT_TRUE(config.auditBroken);
    // Mended: lock and status still write their records, the flag stays, secrets stay refused.
    removeTree(log);
    ASSERT_EQ(::rename(kept.c_str(), log.c_str()), 0);
    // After the log is put back, status still reports it broken. Status still writes its own
    // record, as the next line shows.
    EXPECT_EQ(handle({{"op", "status"}})["audit_ok"], false);
    EXPECT_EQ(newRecords().size(), 1u);
    // Secrets stay refused, and these refusals write no record.
    for (const char* op : {"get", "meta"}) {
        EXPECT_EQ(handle({{"op", op}, {"item", "db"}}), refusal("audit log unwritable; refusing to serve")) << op;
        EXPECT_EQ(newRecords(), std::vector<json>{}) << op;
    }
    EXPECT_EQ(handle({{"op", "run_profile"}, {"profile", "dev"}}), refusal("audit log unwritable; refusing to serve"));
    EXPECT_EQ(newRecords(), std::vector<json>{});
    EXPECT_EQ(broker().counters(), (BrokerCounters{0, 0}));
    const std::string text = served_.auditText();
    // Neither the secret value nor the token ever reached the log text.
    EXPECT_EQ(text.find("the-db-value"), std::string::npos);
    EXPECT_EQ(text.find(SERVED_TOKEN), std::string::npos);
}

TEST_F(Handling, MalformedRequestsAreBadRequestsAndUnknownOpsAreNotRecordedByValue) {
    // Non-object JSON, a non-string or null op, a missing op, empty text and non-JSON all get the
    // same bad_request record.
    for (const char* line : {R"({"op": 1})", "[1,2]", R"("status")", "not json", "", "{}", R"({"op":null})"}) {
        EXPECT_EQ(handleLine(line), refusal("bad request")) << line;
        EXPECT_EQ(newRecords(), (std::vector<json>{{{"event", "bad_request"}, {"allowed", false}}})) << line;
    }
    // Op names are matched exactly; case, padding or a suffix make an unknown op. The record never
    // includes the op name that was sent.
    for (const char* op : {"Status", "status ", "GET", "getx"}) {
        EXPECT_EQ(handle({{"op", op}}), refusal("unknown op")) << op;
        EXPECT_EQ(newRecords(), (std::vector<json>{{{"event", "unknown_op"}, {"allowed", false}}})) << op;
    }
    // Bad requests and unknown ops change neither counter.
    EXPECT_EQ(broker().counters(), (BrokerCounters{0, 0}));
}

// A reader that stopped at the NUL would see a lock request and drop what follows it; JSON
// allows a raw NUL nowhere, so each line is no request at all.
TEST_F(Handling, ARequestWithARawNulIsABadRequestWhereverTheNulStands) {
    // Unlocked first, so any lock request that got through would show in isLocked.
    unlock();
    // Each placement is the same lock line with a NUL at a different position.
    for (const NulPlacement& placement : nulPlacements(R"({"op":"lock"})")) {
        EXPECT_EQ(handleLine(placement.text), refusal("bad request")) << placement.name;
        EXPECT_EQ(newRecords(), (std::vector<json>{{{"event", "bad_request"}, {"allowed", false}}})) << placement.name;
    }
    EXPECT_FALSE(broker().isLocked()) << "no lock request got through";
}

}  // namespace
}  // namespace sentrel
