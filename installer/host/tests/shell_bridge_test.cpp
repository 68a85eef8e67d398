// The bridge without a window: every request checked, routed and answered exactly once.
#include "installer/host/shell_bridge.h"

#include "installer/host/app_config.h"
#include "installer/host/scoped_files.h"
#include "installer/host/shell_lines.h"
#include "installer/host/shell_services.h"
#include "installer/host/tests/temp_tree.h"
#include "installer/host/tests/temporary_home.h"
#include "shell_fixtures/x_display.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>


namespace installer::shell {
namespace {

constexpr const char* LOCAL_PAGE = "tessel://localhost/index.html";
constexpr const char* REMOTE_PAGE = "https://example.com/index.html";

struct Answer {
  int count = 0;
  ReplyValue value;
};

Reply capture(Answer& answer) {
  return Reply([&answer](ReplyValue value) {
    ++answer.count;
    answer.value = std::move(value);
  });
}

// A link on the install site named by the build setting.
std::string siteLink(const std::string& path) { return "https://" INSTALLER_SITE_HOST + path; }

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tree_.directory("home");
    const std::string failure = databaseHome_.use(home_, tree_.directory("database"));
    ASSERT_TRUE(failure.empty()) << failure;
    context_ = std::make_unique<ApplicationContext>(buildApplicationContext(PageAssets({}, {}, {})));
    services_.push_back(createPathService());
    services_.push_back(createShellCommandService([this](const std::string& link) -> std::optional<std::string> {
      launched_.push_back(link);
      if (failLaunch_) return "no handler for the scheme";
      return std::nullopt;
    }));
    services_.push_back(createFileService());
    ASSERT_FALSE(setUpServices(services_, context_->config.serviceSettings).has_value());
    std::vector<Service*> routed;
    for (auto& service : services_) routed.push_back(service.get());
    bridge_ = std::make_unique<Bridge>(*context_, routed, &handleHostCommand);
  }

  Answer ask(const std::string& identifier, const std::string& argsJson, const std::string& window = "main",
             const std::string& page = LOCAL_PAGE) {
    Answer answer;
    bridge_->handle(BridgeRequest{identifier, argsJson, false, window, window, page, {}}, capture(answer));
    EXPECT_EQ(answer.count, 1) << identifier << " was not answered exactly once";
    return answer;
  }

  // A start request of the worker with the given arguments and variables.
  static nlohmann::json startRequest(const std::string& channel, const nlohmann::json& args,
                                     const std::vector<std::pair<std::string, std::string>>& env) {
    nlohmann::json environment = nlohmann::json::object();
    for (const auto& [name, value] : env) environment[name] = value;
    return {{"program", "bootstrap"}, {"args", args}, {"env", environment}, {"channel", channel}};
  }

  // Collects the channels' messages (each with its channel) until a run has ended.
  std::vector<nlohmann::json> collectUntilTerminated() {
    std::vector<nlohmann::json> entries;
    const auto deadline = std::chrono::steady_clock::now() + installer::testing::GENEROUS_WAIT;
    while (std::chrono::steady_clock::now() < deadline &&
           (entries.empty() || entries.back()["message"]["event"] != "Terminated")) {
      g_main_context_iteration(nullptr, TRUE);
      Answer batch;
      bridge_->channels().collect(capture(batch));
      for (auto& entry : nlohmann::json::parse(batch.value.text)) entries.push_back(std::move(entry));
    }
    return entries;
  }

  installer::testing::TempTree tree_;
  installer::testing::HomeInUserDatabase databaseHome_;  // after the tree, so it is undone first
  std::filesystem::path home_;
  std::unique_ptr<ApplicationContext> context_;
  std::vector<std::unique_ptr<Service>> services_;
  std::unique_ptr<Bridge> bridge_;
  std::vector<std::string> launched_;
  bool failLaunch_ = false;
};

struct RoutingCase {
  const char* name;
  std::string identifier;
  std::string args;
  std::string window;
  std::string page;
  ReplyValue::Kind kind;
  std::string text;
};

// A failing case is named by its name, not dumped as bytes.
void PrintTo(const RoutingCase& routingCase, std::ostream* out) { *out << routingCase.name; }

class BridgeRouting : public BridgeTest, public ::testing::WithParamInterface<RoutingCase> {};

TEST_P(BridgeRouting, AnswersWithTheFixedText) {
  const RoutingCase& c = GetParam();
  const Answer answer = ask(c.identifier, c.args, c.window, c.page);
  EXPECT_EQ(answer.value.kind, c.kind);
  EXPECT_EQ(answer.value.text, c.text);
}

const auto VALUE = ReplyValue::Kind::value;
const auto REJECTION = ReplyValue::Kind::rejection;

INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeRouting,
    ::testing::Values(
        RoutingCase{"stop_a_started_command", "shell|kill", R"({"pid":1})", "main", LOCAL_PAGE, REJECTION,
                    "Command shell|kill not allowed by ACL"},
        RoutingCase{"write_to_standard_input", "shell|stdin_write", R"({"pid":1,"buffer":"x"})", "main",
                    LOCAL_PAGE, REJECTION, "Command shell|stdin_write not allowed by ACL"},
        RoutingCase{"run_to_completion", "shell|execute", R"({"program":"bootstrap"})", "main", LOCAL_PAGE,
                    REJECTION, "Command shell|execute not allowed by ACL"},
        RoutingCase{"remove_a_file", "fs|remove", R"({"path":"/tmp"})", "main", LOCAL_PAGE, REJECTION,
                    "Command fs|remove not allowed by ACL"},
        RoutingCase{"granted_operation_from_another_window", "path|join", R"({"paths":["/a","b"]})", "other",
                    LOCAL_PAGE, REJECTION, "Command path|join not allowed by ACL"},
        RoutingCase{"granted_operation_from_a_remote_page", "path|join", R"({"paths":["/a","b"]})", "main",
                    REMOTE_PAGE, REJECTION, "Command path|join not allowed by ACL"},
        RoutingCase{"host_command_from_a_remote_page", "is_pid_alive", R"({"pid":1,"bootTime":0})", "main",
                    REMOTE_PAGE, REJECTION, "Command is_pid_alive not allowed by ACL"},
        RoutingCase{"host_command_from_any_window_of_a_local_page", "is_pid_alive", R"({"pid":0,"bootTime":0})",
                    "other", LOCAL_PAGE, VALUE, "false"},
        RoutingCase{"host_command_in_another_letter_case", "Is_pid_alive", R"({"pid":1,"bootTime":0})", "main",
                    LOCAL_PAGE, REJECTION, "Command Is_pid_alive not found"},
        RoutingCase{"unknown_operation_of_a_service", "shell|reboot", "{}", "main", LOCAL_PAGE, REJECTION,
                    "Command shell|reboot not found"},
        RoutingCase{"unknown_name", "install_everything", "{}", "main", LOCAL_PAGE, REJECTION,
                    "Command install_everything not found"},
        RoutingCase{"join", "path|join", R"({"paths":["/home/user/",".qvor-core/state.json"]})", "main",
                    LOCAL_PAGE, VALUE, R"("/home/user/.qvor-core/state.json")"},
        RoutingCase{"normalize", "path|normalize", R"({"path":"/a/./b/../c/"})", "main", LOCAL_PAGE, VALUE,
                    R"("/a/c")"},
        RoutingCase{"basename", "path|basename", R"({"path":"/a/b/state.json"})", "main", LOCAL_PAGE, VALUE,
                    R"("state.json")"},
        RoutingCase{"dirname", "path|dirname", R"({"path":"/a/b/state.json"})", "main", LOCAL_PAGE, VALUE,
                    R"("/a/b")"},
        RoutingCase{"extname", "path|extname", R"({"path":"/a/b/state.json"})", "main", LOCAL_PAGE, VALUE,
                    R"("json")"},
        RoutingCase{"is_absolute", "path|is_absolute", R"({"path":"a/b"})", "main", LOCAL_PAGE, VALUE, "false"},
        RoutingCase{"unknown_standard_directory", "path|resolve_directory", R"({"directory":"desktop"})", "main",
                    LOCAL_PAGE, REJECTION,
                    "invalid args `directory` for command `resolve_directory`: only \"home\" is known"},
        RoutingCase{"worker_under_another_name", "shell|spawn", R"({"program":"Bootstrap","args":[],"channel":"c"})",
                    "main", LOCAL_PAGE, REJECTION, "program not allowed on the configured shell scope: Bootstrap"},
        RoutingCase{"worker_by_its_file_name", "shell|spawn",
                    R"({"program":"bootstrap.sh","args":[],"channel":"c"})", "main", LOCAL_PAGE, REJECTION,
                    "program not allowed on the configured shell scope: bootstrap.sh"},
        RoutingCase{"worker_as_an_auxiliary_executable", "shell|spawn",
                    R"({"program":"bootstrap","args":[],"sidecar":true,"channel":"c"})", "main", LOCAL_PAGE,
                    REJECTION, "program not allowed on the configured shell scope: bootstrap"},
        RoutingCase{"spawn_without_channel", "shell|spawn", R"({"program":"bootstrap"})", "main", LOCAL_PAGE,
                    REJECTION, "invalid args `channel` for command `spawn`: expected a channel id"}),
    [](const ::testing::TestParamInfo<RoutingCase>& caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(BridgeTest, EveryKnownOperationThatIsNotGrantedIsRefusedByTheAcl) {
  int refused = 0;
  for (const std::string_view identifier : knownServiceOperations()) {
    if (context_->capability.grants.contains(identifier)) continue;
    const Answer answer = ask(std::string(identifier), "{}");
    EXPECT_EQ(answer.value.kind, ReplyValue::Kind::rejection);
    EXPECT_EQ(answer.value.text, "Command " + std::string(identifier) + " not allowed by ACL");
    ++refused;
  }
  EXPECT_GT(refused, 0);
}

TEST_F(BridgeTest, ArgumentsKeepTheirTokenKindOnTheWayToTheHostCommand) {
  const auto fractional = parseBridgeMessage(R"({"cmd":"is_pid_alive","args":{"pid":5.0,"bootTime":1}})");
  ASSERT_TRUE(fractional.has_value());
  Answer answer;
  bridge_->handle(BridgeRequest{fractional->identifier, fractional->argsJson, false, "main", "main", LOCAL_PAGE, {}},
                  capture(answer));
  EXPECT_EQ(answer.value.kind, ReplyValue::Kind::rejection);
  EXPECT_NE(answer.value.text.find("pid"), std::string::npos) << answer.value.text;

  const auto body = parseBridgeMessage(R"({"cmd":"is_pid_alive","body":[1,2,3]})");
  ASSERT_TRUE(body.has_value());
  EXPECT_TRUE(body->rawBody);
  Answer bodyAnswer;
  bridge_->handle(BridgeRequest{body->identifier, body->argsJson, true, "main", "main", LOCAL_PAGE, {}},
                  capture(bodyAnswer));
  EXPECT_EQ(bodyAnswer.value.kind, ReplyValue::Kind::rejection);
  EXPECT_NE(bodyAnswer.value.text.find("pid"), std::string::npos) << bodyAnswer.value.text;
}

TEST(BridgeMessage, OnlyTheDocumentedFormIsARequest) {
  EXPECT_FALSE(parseBridgeMessage("not json").has_value());
  EXPECT_FALSE(parseBridgeMessage("[]").has_value());
  EXPECT_FALSE(parseBridgeMessage(R"({"args":{}})").has_value());
  EXPECT_FALSE(parseBridgeMessage(R"({"cmd":5})").has_value());
  const auto noArgs = parseBridgeMessage(R"({"cmd":"path|join"})");
  ASSERT_TRUE(noArgs.has_value());
  EXPECT_EQ(noArgs->argsJson, "{}");
  const auto exponent = parseBridgeMessage(R"({"cmd":"x","args":{"pid":1e3}})");
  ASSERT_TRUE(exponent.has_value());
  EXPECT_EQ(nlohmann::json::parse(exponent->argsJson)["pid"].is_number_float(), true);
}

TEST(BridgeReply, IsAnsweredExactlyOnceEvenWhenDropped) {
  Answer answer;
  {
    Reply reply = capture(answer);
    reply.resolve(true);
    reply.reject("second answer");
  }
  EXPECT_EQ(answer.count, 1);
  EXPECT_EQ(answer.value.text, "true");

  Answer dropped;
  { Reply reply = capture(dropped); }
  EXPECT_EQ(dropped.count, 1);
  EXPECT_EQ(dropped.value.kind, ReplyValue::Kind::rejection);

  Answer moved;
  {
    Reply first = capture(moved);
    Reply second = std::move(first);
    second.resolve(1);
  }
  EXPECT_EQ(moved.count, 1);
}

TEST(ChannelHub, QueuesInOrderWakesOnceAndForgetsAReplacedPage) {
  ChannelHub hub;
  int wakes = 0;
  hub.setWake([&wakes] { ++wakes; });
  Answer empty;
  hub.collect(capture(empty));
  EXPECT_EQ(empty.value.text, "[]");

  hub.send("a", 1);
  hub.send("b", 2);
  hub.send("a", 3);
  EXPECT_EQ(wakes, 1);
  Answer batch;
  hub.collect(capture(batch));
  EXPECT_EQ(nlohmann::json::parse(batch.value.text),
            nlohmann::json::parse(R"([{"channel":"a","message":1},{"channel":"b","message":2},
                                      {"channel":"a","message":3}])"));
  hub.send("a", 4);
  EXPECT_EQ(wakes, 2);
  hub.pageReplaced();
  Answer afterReload;
  hub.collect(capture(afterReload));
  EXPECT_EQ(afterReload.value.text, "[]");
}

TEST(ChannelHub, HoldsRunsBackPastItsBoundAndHandsOverBoundedBatches) {
  ChannelHub hub;
  int resumed = 0;
  const std::string line(1000, 'l');
  size_t sent = 0;
  while (hub.hasRoom()) {
    hub.send("run", line);
    ++sent;
  }
  EXPECT_GT(hub.heldBytes(), MAX_HELD_CHANNEL_BYTES);
  EXPECT_LE(hub.heldBytes(), MAX_HELD_CHANNEL_BYTES + line.size() + 64);
  hub.whenRoom([&resumed] { ++resumed; });
  EXPECT_EQ(resumed, 0) << "a run was let go while the hub had no room";

  // Each batch is bounded; the first one brings the hub below its bound and lets the run go, once.
  size_t collected = 0;
  int batches = 0;
  while (collected < sent) {
    Answer batch;
    hub.collect(capture(batch));
    ASSERT_LE(batch.value.text.size(), MAX_CHANNEL_BATCH_BYTES) << "batch " << batches;
    const size_t count = nlohmann::json::parse(batch.value.text).size();
    ASSERT_GT(count, 0u);
    collected += count;
    ++batches;
    EXPECT_EQ(resumed, 1) << "after batch " << batches;
  }
  EXPECT_EQ(collected, sent);
  EXPECT_EQ(hub.heldBytes(), 0u);

  // A message larger than a batch is handed over alone, whole.
  const std::string huge(MAX_CHANNEL_BATCH_BYTES * 2, 'h');
  hub.send("run", huge);
  hub.send("run", "after");
  Answer alone;
  hub.collect(capture(alone));
  EXPECT_EQ(nlohmann::json::parse(alone.value.text), (nlohmann::json{{{"channel", "run"}, {"message", huge}}}));
}

TEST(ChannelHub, AReplacedPageLetsItsRunsGoAndDropsWhatTheySendLater) {
  ChannelHub hub;
  hub.attach("quiet");  // started, nothing sent yet
  while (hub.hasRoom()) hub.send("loud", std::string(1000, 'l'));
  int resumed = 0;
  hub.whenRoom([&resumed] { ++resumed; });
  hub.pageReplaced();
  EXPECT_EQ(resumed, 1);
  EXPECT_TRUE(hub.hasRoom());
  hub.send("loud", "late");
  hub.send("quiet", "late");
  hub.send("new-page", "fresh");
  Answer batch;
  hub.collect(capture(batch));
  EXPECT_EQ(nlohmann::json::parse(batch.value.text),
            (nlohmann::json{{{"channel", "new-page"}, {"message", "fresh"}}}));
}

TEST_F(BridgeTest, ChannelMessagesGoOnlyToTheLocalPage) {
  bridge_->channels().send("run-1", "line\n");
  EXPECT_EQ(ask("channel|fetch", "{}", "main", REMOTE_PAGE).value.text, "[]");
  EXPECT_EQ(nlohmann::json::parse(ask("channel|fetch", "{}").value.text),
            nlohmann::json::parse(R"([{"channel":"run-1","message":"line\n"}])"));
}

TEST_F(BridgeTest, OpensOnlyLinksTheAllowListAdmitsWhole) {
  const std::string allowed = siteLink("/qvor-core/prompts/CLAUDE-CODE-AI-STACK-SETUP-PROMPT.template.md");
  EXPECT_EQ(ask("shell|open", nlohmann::json{{"url", allowed}}.dump()).value.kind, ReplyValue::Kind::value);
  for (const std::string& refused : {allowed + "/", allowed + "#top", std::string("http") + allowed.substr(5),
                                     siteLink("/QVOR-CORE/prompts/CLAUDE-CODE-AI-STACK-SETUP-PROMPT.template.md"),
                                     std::string()}) {
    const Answer answer = ask("shell|open", nlohmann::json{{"url", refused}}.dump());
    EXPECT_EQ(answer.value.kind, ReplyValue::Kind::rejection) << refused;
  }
  EXPECT_EQ(launched_, std::vector<std::string>{allowed});

  failLaunch_ = true;
  const Answer failed =
      ask("shell|open", R"({"url":"x-apple.systempreferences:com.apple.Software-Update-Settings.extension"})");
  EXPECT_EQ(failed.value.kind, ReplyValue::Kind::rejection);
  EXPECT_EQ(failed.value.text, "no handler for the scheme");
}

TEST(ShellCommandService, APatternThatDoesNotCompileFailsTheSetUp) {
  auto service = createShellCommandService([](const std::string&) { return std::optional<std::string>(); });
  const auto failure = service->setUp(nlohmann::json{{"open", "(unclosed"}});
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->rfind("invalid regex ^(unclosed$: ", 0), 0u) << *failure;
}

TEST_F(BridgeTest, FilesAreReadAndWrittenOnlyWithinTheScopes) {
  std::filesystem::create_directories(home_ / ".qvor-core");
  const std::string record = (home_ / ".qvor-core" / "wizard-ui.json").string();
  const Answer written = ask("fs|write_text_file", nlohmann::json{{"path", record}, {"contents", "{\"a\":1}"}}.dump());
  EXPECT_EQ(written.value.kind, ReplyValue::Kind::value) << written.value.text;
  EXPECT_EQ(installer::testing::readFile(record), "{\"a\":1}");

  const Answer read = ask("fs|read_text_file", nlohmann::json{{"path", record}}.dump());
  ASSERT_EQ(read.value.kind, ReplyValue::Kind::value) << read.value.text;
  EXPECT_EQ(nlohmann::json::parse(read.value.text), (nlohmann::json{{"text", "{\"a\":1}"}}));

  const std::string outside = (home_ / "notes.txt").string();
  const Answer refused = ask("fs|write_text_file", nlohmann::json{{"path", outside}, {"contents", "x"}}.dump());
  EXPECT_EQ(refused.value.text, "forbidden path: " + outside);
  EXPECT_FALSE(std::filesystem::exists(outside));
  const Answer refusedRead = ask("fs|read_text_file", nlohmann::json{{"path", outside}}.dump());
  EXPECT_EQ(refusedRead.value.text, "forbidden path: " + outside);
}

TEST_F(BridgeTest, StartedWorkerSendsItsLinesAndThenOneTerminationOnItsChannel) {
  int wakes = 0;
  bridge_->channels().setWake([&wakes] { ++wakes; });
  const Answer started =
      ask("shell|spawn", startRequest("run-1", {"a b", ""}, workerEnvironment(home_.string())).dump());
  ASSERT_EQ(started.value.kind, ReplyValue::Kind::value) << started.value.text;
  EXPECT_GT(std::stoi(started.value.text), 0);

  std::vector<nlohmann::json> messages;
  for (auto& entry : collectUntilTerminated()) {
    EXPECT_EQ(entry["channel"], "run-1");
    messages.push_back(entry["message"]);
  }
  ASSERT_FALSE(messages.empty());
  EXPECT_GE(wakes, 1);
  std::vector<nlohmann::json> stdoutLines;
  for (const auto& message : messages) {
    if (message["event"] == "Stdout") stdoutLines.push_back(message["payload"]);
  }
  EXPECT_EQ(stdoutLines, (std::vector<nlohmann::json>{"arg:a b\n", "arg:\n", "count:2\n", "last line"}));
  EXPECT_EQ(messages.back(), nlohmann::json::parse(R"({"event":"Terminated","payload":{"code":3,"signal":null}})"));
}


// "[[...]]" nested `depth` arrays deep.
std::string nestedArrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// What the bridge answers to one message as the page sent it, or nothing when it is no request.
std::optional<ReplyValue> answerMessage(Bridge& bridge, const std::string& message) {
  std::optional<BridgeRequest> request = parseBridgeMessage(message);
  if (!request) return std::nullopt;
  request->windowLabel = "main";
  request->webviewLabel = "main";
  request->pageUrl = LOCAL_PAGE;
  Answer answer;
  bridge.handle(*request, capture(answer));
  EXPECT_EQ(answer.count, 1);
  return answer.value;
}

TEST_F(BridgeTest, ArgumentsNestedPastTheLimitAreRefusedBeforeAnythingWalksThem) {
  const std::string deep = "nested deeper than " + std::to_string(MAX_ARGUMENT_NESTING_DEPTH) + " levels";
  // At the limit the arguments reach the operation, which judges them by their form.
  const auto atLimit = answerMessage(
      *bridge_, R"({"cmd":"path|join","args":)" + nestedArrays(MAX_ARGUMENT_NESTING_DEPTH) + "}");
  ASSERT_TRUE(atLimit.has_value());
  EXPECT_EQ(atLimit->text, "invalid args `paths` for command `join`: expected a list of texts");

  const auto pastLimit = answerMessage(
      *bridge_, R"({"cmd":"path|join","args":)" + nestedArrays(MAX_ARGUMENT_NESTING_DEPTH + 1) + "}");
  ASSERT_TRUE(pastLimit.has_value());
  EXPECT_EQ(pastLimit->kind, ReplyValue::Kind::rejection);
  EXPECT_EQ(pastLimit->text, "invalid args `args` for command `path|join`: " + deep);

  // Far past it (about 400 KB): answered, not a crash. The identifier may follow the arguments.
  const auto farPast = answerMessage(*bridge_, R"({"args":)" + nestedArrays(200000) + R"(,"cmd":"is_pid_alive"})");
  ASSERT_TRUE(farPast.has_value());
  EXPECT_EQ(farPast->text, "invalid args `args` for command `is_pid_alive`: " + deep);

  std::string deepObject;
  for (int level = 0; level <= MAX_ARGUMENT_NESTING_DEPTH; ++level) deepObject += R"({"a":)";
  deepObject += "1" + std::string(MAX_ARGUMENT_NESTING_DEPTH + 1, '}');
  const auto objects = answerMessage(*bridge_, R"({"cmd":"fs|read_text_file","args":)" + deepObject + "}");
  ASSERT_TRUE(objects.has_value());
  EXPECT_EQ(objects->text, "invalid args `args` for command `fs|read_text_file`: " + deep);

  const auto body = answerMessage(*bridge_, R"({"cmd":"is_pid_alive","body":)" + nestedArrays(200000) + "}");
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->text, "invalid args `body` for command `is_pid_alive`: " + deep);

  // The capability is still asked first; without an identifier there is no request at all.
  const auto notGranted = answerMessage(*bridge_, R"({"cmd":"shell|kill","args":)" + nestedArrays(200000) + "}");
  ASSERT_TRUE(notGranted.has_value());
  EXPECT_EQ(notGranted->text, "Command shell|kill not allowed by ACL");
  EXPECT_FALSE(parseBridgeMessage(R"({"args":)" + nestedArrays(200000) + "}").has_value());
  EXPECT_FALSE(parseBridgeMessage(R"({"cmd":5,"args":)" + nestedArrays(200000) + "}").has_value());
  EXPECT_FALSE(parseBridgeMessage(nestedArrays(200000)).has_value());
}

TEST_F(BridgeTest, AStartRequestMaySetOnlyTheWorkersFiveVariables) {
  for (const char* name : {"LD_PRELOAD", "LD_LIBRARY_PATH", "BASH_ENV", "PROBE_MARK", "home"}) {
    SCOPED_TRACE(name);
    const nlohmann::json request{{"program", "bootstrap"},
                                 {"args", nlohmann::json::array()},
                                 {"env", {{"HOME", home_.string()}, {name, "/tmp/x.so"}}},
                                 {"channel", "run-1"}};
    const Answer answer = ask("shell|spawn", request.dump());
    EXPECT_EQ(answer.value.kind, ReplyValue::Kind::rejection);
    EXPECT_EQ(answer.value.text, "program not allowed on the configured shell scope: bootstrap");
  }
  Answer batch;
  bridge_->channels().collect(capture(batch));
  EXPECT_EQ(batch.value.text, "[]") << "a refused request started a worker";
}

// The five variables the page sends for the worker, each set to a value of the page's own choosing.
struct EnvironmentCase {
  const char* name;
  const char* variable;
  std::function<std::string(const std::string& home)> value;
};

void PrintTo(const EnvironmentCase& environmentCase, std::ostream* out) { *out << environmentCase.name; }

const EnvironmentCase CHOSEN_ENVIRONMENTS[] = {
    {"path_with_a_directory_first", "PATH",
     [](const std::string& home) { return "/some/dir:" + home + "/.local/bin:/usr/bin:/bin"; }},
    {"path_without_the_home_directory", "PATH",
     [](const std::string&) { return "/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/usr/local/bin"; }},
    {"path_with_a_trailing_colon", "PATH",
     [](const std::string& home) {
       return home + "/.local/bin:/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/usr/local/bin:";
     }},
    {"home_elsewhere", "HOME", [](const std::string&) { return std::string("/tmp"); }},
    {"home_with_a_trailing_slash", "HOME", [](const std::string& home) { return home + "/"; }},
    {"user_of_another_name", "USER", [](const std::string&) { return std::string("probe-user"); }},
    {"user_from_the_account_database", "USER", [](const std::string&) { return std::string("root"); }},
    {"another_shell", "SHELL", [](const std::string&) { return std::string("/bin/sh"); }},
    {"another_temporary_directory", "TMPDIR", [](const std::string&) { return std::string("/var/tmp"); }},
    {"empty_temporary_directory", "TMPDIR", [](const std::string&) { return std::string(); }},
};

class WorkerEnvironmentRequest : public BridgeTest, public ::testing::WithParamInterface<EnvironmentCase> {};

TEST_P(WorkerEnvironmentRequest, AnotherValueIsRefusedAndStartsNothing) {
  const std::filesystem::path runs = tree_.root() / "runs.txt";
  ASSERT_EQ(setenv("PROBE_RUNS", runs.c_str(), 1), 0);
  auto environment = workerEnvironment(home_.string());
  for (auto& [name, value] : environment) {
    if (name == GetParam().variable) value = GetParam().value(home_.string());
  }
  const Answer refused = ask("shell|spawn", startRequest("refused", nlohmann::json::array(), environment).dump());
  EXPECT_EQ(refused.value.kind, ReplyValue::Kind::rejection);
  EXPECT_EQ(refused.value.text, "program not allowed on the configured shell scope: bootstrap");
  // A run of the host's own values, started after the refused one, is the only one on record once
  // it has ended.
  const Answer started = ask(
      "shell|spawn", startRequest("admitted", nlohmann::json::array(), workerEnvironment(home_.string())).dump());
  ASSERT_EQ(started.value.kind, ReplyValue::Kind::value) << started.value.text;
  const std::vector<nlohmann::json> entries = collectUntilTerminated();
  unsetenv("PROBE_RUNS");
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back()["channel"], "admitted");
  EXPECT_EQ(entries.back()["message"]["event"], "Terminated");
  EXPECT_EQ(installer::testing::readFile(runs), "run:home\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkerEnvironmentRequest, ::testing::ValuesIn(CHOSEN_ENVIRONMENTS),
                         [](const ::testing::TestParamInfo<EnvironmentCase>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });

TEST(WorkerEnvironment, IsBuiltFromTheHomeDirectory) {
  const struct {
    const char* home;
    const char* user;
  } cases[] = {{"/home/ada", "ada"}, {"/home/ada/", "ada"}, {"/", "user"}, {"/srv//build", "build"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home);
    const auto environment = workerEnvironment(c.home);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"PATH", std::string(c.home) + "/.local/bin:/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/usr/local/bin"},
        {"HOME", c.home},
        {"USER", c.user},
        {"SHELL", "/bin/bash"},
        {"TMPDIR", "/tmp"}};
    EXPECT_EQ(environment, expected);
  }
}

// A file's bytes come to the page as its text where they are UTF-8, in base64 where they are not,
// and whole either way, up to the largest file read.
TEST_F(BridgeTest, FileContentsComeAsTextOrBase64AndWhole) {
  std::filesystem::create_directories(home_ / ".qvor-core");
  const struct {
    const char* name;
    std::string bytes;
    nlohmann::json reply;
  } cases[] = {
      {"empty", "", {{"text", ""}}},
      {"text with a byte-order mark, a NUL and a line feed", std::string("\xEF\xBB\xBF{}\0\n", 6),
       {{"text", std::string("\xEF\xBB\xBF{}\0\n", 6)}}},
      {"a byte that is not UTF-8", "ok\xFF", {{"base64", "b2v/"}}},
      {"a surrogate", "\xED\xA0\x80", {{"base64", "7aCA"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path file = tree_.file("home/.qvor-core/state.json", c.bytes);
    const Answer read = ask("fs|read_text_file", nlohmann::json{{"path", file.string()}}.dump());
    ASSERT_EQ(read.value.kind, ReplyValue::Kind::value) << read.value.text;
    EXPECT_EQ(nlohmann::json::parse(read.value.text), c.reply);
  }
  // The largest document the page may read is about as long on the bridge as on disk.
  const std::string largest = std::string(MAX_READ_BYTES - 2, 'x') + "\n\n";
  const Answer read = ask("fs|read_text_file",
                          nlohmann::json{{"path", tree_.file("home/.qvor-core/state.json", largest)}}.dump());
  ASSERT_EQ(read.value.kind, ReplyValue::Kind::value) << read.value.text.substr(0, 200);
  EXPECT_LE(read.value.text.size(), MAX_READ_BYTES + 32);
  EXPECT_EQ(nlohmann::json::parse(read.value.text)["text"], largest);
}

// The test process's resident memory: the host's, since the bridge runs here.
size_t residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  ADD_FAILURE() << "no VmRSS in /proc/self/status";
  return 0;
}

// A page's view of one flooding worker: its start, the collecting requests and liveness requests
// of the page, timed as the event loop gets to them, and how much the host held meanwhile.
class FloodingWorker : public BridgeTest {
 protected:
  // More than a worker's lines could need, far less than what an unbounded queue reaches: a worker
  // that is not held back grows the host by hundreds of megabytes a second.
  static constexpr size_t MEMORY_GROWTH_BOUND = 96 * 1024 * 1024;
  // What the page may wait for an answer: a second, and as much again for a machine so loaded that
  // the test itself is not run for a while (a flood that is not held back stalls it for many).
  static constexpr std::chrono::milliseconds ANSWER_BOUND{2000};
  // One read's lines beyond the bound, each line's message with its overhead.
  static constexpr size_t HELD_BOUND = MAX_HELD_CHANNEL_BYTES + 8192 * 64;

  void TearDown() override {
    if (pid_ > 0 && !ended_) ::kill(pid_, SIGKILL);
    if (ticker_ != 0) g_source_remove(ticker_);
  }

  void start(const std::string& count) {
    baseline_ = residentBytes();
    // The loop wakes now and then even while every run is held back and nothing is collected.
    ticker_ = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    const Answer started =
        ask("shell|spawn", startRequest("flood", {"--flood", count}, workerEnvironment(home_.string())).dump());
    ASSERT_EQ(started.value.kind, ReplyValue::Kind::value) << started.value.text;
    pid_ = std::stoi(started.value.text);
    nextLiveness_ = std::chrono::steady_clock::now();
  }

  // Runs the event loop for a while (until `until` or the run's end), collecting a batch whenever
  // `collectEvery` has passed (never when it is zero), asking for liveness every 100 ms, and
  // handing each collected message to `take`.
  template <typename Take>
  void drive(std::chrono::steady_clock::duration length, std::chrono::steady_clock::duration collectEvery, Take take) {
    const auto until = std::chrono::steady_clock::now() + length;
    auto nextCollect = std::chrono::steady_clock::now();
    while (!ended_ && std::chrono::steady_clock::now() < until) {
      g_main_context_iteration(nullptr, TRUE);
      auto now = std::chrono::steady_clock::now();
      if (now >= nextLiveness_) {
        const Answer alive = ask("is_pid_alive", nlohmann::json{{"pid", pid_}, {"bootTime", 0}}.dump());
        EXPECT_EQ(alive.value.kind, ReplyValue::Kind::value) << alive.value.text;
        slowestLiveness_ = std::max(slowestLiveness_, std::chrono::steady_clock::now() - nextLiveness_);
        nextLiveness_ += std::chrono::milliseconds(100);
        if (nextLiveness_ < now) nextLiveness_ = now;
      }
      if (collectEvery.count() > 0 && now >= nextCollect) {
        now = std::chrono::steady_clock::now();
        Answer batch;
        bridge_->channels().collect(capture(batch));
        slowestCollect_ = std::max(slowestCollect_, std::chrono::steady_clock::now() - now);
        for (auto& entry : nlohmann::json::parse(batch.value.text)) {
          EXPECT_EQ(entry["channel"], "flood");
          if (entry["message"]["event"] == "Terminated") ended_ = true;
          take(entry["message"]);
        }
        nextCollect = now + collectEvery;
      }
      mostHeld_ = std::max(mostHeld_, bridge_->channels().heldBytes());
      const size_t resident = residentBytes();
      mostGrowth_ = std::max(mostGrowth_, resident > baseline_ ? resident - baseline_ : 0);
      // An unbounded queue is not left to grow until the machine runs out.
      if (mostGrowth_ > 4 * memoryGrowthBound_) break;
    }
  }

  // Ends the worker with SIGTERM and collects what it printed until its end, which comes last.
  template <typename Take>
  void terminateAndCollectTheRest(Take take) {
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    nlohmann::json last;
    drive(installer::testing::GENEROUS_WAIT, std::chrono::milliseconds(1), [&](const nlohmann::json& message) {
      take(message);
      last = message;
    });
    ASSERT_TRUE(ended_) << "no end within " << installer::testing::GENEROUS_WAIT.count() << " s";
    EXPECT_EQ(last, nlohmann::json::parse(R"({"event":"Terminated","payload":{"code":null,"signal":15}})"));
  }

  void expectBounded(const char* phase) {
    EXPECT_LE(mostGrowth_, memoryGrowthBound_) << phase;
    EXPECT_LE(mostHeld_, heldBound_) << phase;
    EXPECT_LE(slowestLiveness_, ANSWER_BOUND) << phase;
    EXPECT_LE(slowestCollect_, ANSWER_BOUND) << phase;
  }

  size_t memoryGrowthBound_ = MEMORY_GROWTH_BOUND;
  size_t heldBound_ = HELD_BOUND;
  int pid_ = 0;
  bool ended_ = false;
  guint ticker_ = 0;
  size_t baseline_ = 0;
  size_t mostGrowth_ = 0;
  size_t mostHeld_ = 0;
  std::chrono::steady_clock::time_point nextLiveness_;
  std::chrono::steady_clock::duration slowestLiveness_{};
  std::chrono::steady_clock::duration slowestCollect_{};
};

TEST_F(FloodingWorker, AnEndlessWorkerWaitsForThePageAndThePageIsStillAnswered) {
  ASSERT_NO_FATAL_FAILURE(start("endless"));
  size_t lines = 0;
  // The worker's last write, cut short by the signal that ends it, may end its output with a part
  // of a line; nothing else but whole lines.
  bool partLine = false;
  const auto count = [&lines, &partLine](const nlohmann::json& message) {
    if (message["event"] != "Stdout") return;
    const std::string line = message["payload"];
    EXPECT_FALSE(partLine) << "a line came after a part of a line";
    if (line != "flood line\n") {
      EXPECT_TRUE(std::string_view("flood line").starts_with(line)) << line;
      partLine = true;
    }
    ++lines;
  };
  // A page that collects nothing: the worker is held back on its own writes.
  drive(std::chrono::seconds(3), std::chrono::seconds(0), count);
  expectBounded("while the page did not collect");
  EXPECT_GT(mostHeld_, MAX_HELD_CHANNEL_BYTES / 2) << "the worker printed next to nothing";
  // A page that collects a batch now and then, and then one that collects as fast as it can: the
  // worker goes on as the page takes its lines.
  drive(std::chrono::seconds(3), std::chrono::milliseconds(50), count);
  drive(std::chrono::seconds(3), std::chrono::milliseconds(1), count);
  expectBounded("while the page collected");
  EXPECT_GT(lines, MAX_HELD_CHANNEL_BYTES / 64) << "the worker did not go on";
  ASSERT_FALSE(ended_);
  // Its end comes after the lines it printed, once the page has collected them.
  ASSERT_NO_FATAL_FAILURE(terminateAndCollectTheRest(count));
  expectBounded("until the end");
}

TEST_F(FloodingWorker, AMillionLinesArriveWholeAndInOrderAndTheEndLast) {
  constexpr long LINES = 1000000;
  ASSERT_NO_FATAL_FAILURE(start(std::to_string(LINES)));
  long next = 1;
  long misplaced = 0;
  bool endAfterLastLine = false;
  drive(installer::testing::GENEROUS_WAIT, std::chrono::milliseconds(1), [&](const nlohmann::json& message) {
    if (message["event"] == "Stdout") {
      if (message["payload"] != std::to_string(next) + "\n" && misplaced++ < 5) {
        ADD_FAILURE() << "line " << next << " arrived as " << message["payload"];
      }
      ++next;
    } else if (message["event"] == "Terminated") {
      endAfterLastLine = next == LINES + 1;
      EXPECT_EQ(message["payload"], nlohmann::json::parse(R"({"code":0,"signal":null})"));
    } else {
      ADD_FAILURE() << message.dump();
    }
  });
  ASSERT_TRUE(ended_) << "no end within " << installer::testing::GENEROUS_WAIT.count() << " s; " << next - 1
                      << " lines arrived";
  EXPECT_EQ(next - 1, LINES);
  EXPECT_EQ(misplaced, 0);
  EXPECT_TRUE(endAfterLastLine);
  expectBounded("during the flood");
}

// The text of the numbers from 1 on, each followed by a comma, as the one-line worker prints it:
// each piece of its line must go on exactly where the one before left off.
class CountingText {
 public:
  [[nodiscard]] bool goesOnWith(std::string_view piece) {
    while (ahead_.size() < piece.size()) ahead_ += std::to_string(next_++) + ",";
    if (!std::string_view(ahead_).starts_with(piece)) return false;
    ahead_.erase(0, piece.size());
    return true;
  }

 private:
  std::string ahead_;
  long next_ = 1;
};

// A worker that prints one line without end is held back like one that prints many: its line
// comes to the page in pieces, in order, and the host keeps no more of it than the bounds allow.
TEST_F(FloodingWorker, AnEndlessLineArrivesInPiecesInOrderAndTheHostStaysBounded) {
  // The pieces waiting for the page and the one being gathered, each a few times over on its way
  // (read, split, queued, answered), with room for the allocator; a host that gathers the line
  // whole goes past this within a second.
  memoryGrowthBound_ = 32 * 1024 * 1024;
  // The piece that one read completes (with that read and the message's own bytes) may come on top
  // of what the page has not collected.
  heldBound_ = MAX_HELD_CHANNEL_BYTES + MAX_LINE_BYTES + 8192 + 4096;
  ASSERT_NO_FATAL_FAILURE(start("one-line"));
  CountingText expected;
  size_t pieces = 0;
  size_t pieceBytes = 0;
  size_t misplaced = 0;
  const auto check = [&](const nlohmann::json& message) {
    if (message["event"] != "Stdout") {
      if (message["event"] != "Terminated") ADD_FAILURE() << message.dump().substr(0, 200);
      return;
    }
    const std::string piece = message["payload"];
    ++pieces;
    pieceBytes += piece.size();
    EXPECT_LE(piece.size(), MAX_LINE_BYTES) << "piece " << pieces;
    if (!expected.goesOnWith(piece) && misplaced++ < 5) {
      ADD_FAILURE() << "piece " << pieces << " of " << piece.size() << " bytes does not go on from the one before: "
                    << piece.substr(0, 40) << "...";
    }
  };
  drive(std::chrono::seconds(3), std::chrono::seconds(0), check);
  expectBounded("while the page did not collect");
  EXPECT_GT(mostHeld_, MAX_HELD_CHANNEL_BYTES / 2) << "no piece of the line came";
  drive(std::chrono::seconds(3), std::chrono::milliseconds(1), check);
  expectBounded("while the page collected");
  EXPECT_GT(pieces, 3u) << "the worker did not go on";
  ASSERT_FALSE(ended_);
  ASSERT_NO_FATAL_FAILURE(terminateAndCollectTheRest(check));
  EXPECT_EQ(misplaced, 0u);
  // Every piece but the last one, cut short with the worker, is as long as a piece may be, less
  // the bytes of a character it would cut.
  EXPECT_GE(pieceBytes, (pieces - 1) * (MAX_LINE_BYTES - 3));
  expectBounded("until the end");
}

TEST_F(BridgeTest, ByteValuesOfTheContentsAreCheckedWhole) {
  std::filesystem::create_directories(home_ / ".qvor-core");
  const std::string record = (home_ / ".qvor-core" / "wizard-ui.json").string();
  const struct {
    const char* name;
    nlohmann::json contents;
  } refused[] = {
      {"past 255", {65, 256}},
      {"past 32 bits, 66 once narrowed", {4294967362ull}},
      {"largest 64-bit value", {18446744073709551615ull}},
      {"negative", {-1}},
      {"fraction", {65.0}},
      {"text in the list", {"A"}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const Answer answer =
        ask("fs|write_text_file", nlohmann::json{{"path", record}, {"contents", c.contents}}.dump());
    EXPECT_EQ(answer.value.text,
              "invalid args `contents` for command `write_text_file`: expected a text or a list of byte values");
    EXPECT_FALSE(std::filesystem::exists(record));
  }
  const Answer written = ask("fs|write_text_file", nlohmann::json{{"path", record}, {"contents", {0, 66, 255}}}.dump());
  EXPECT_EQ(written.value.kind, ReplyValue::Kind::value) << written.value.text;
  EXPECT_EQ(installer::testing::readFile(record), std::string("\0B\xff", 3));
}

TEST_F(BridgeTest, ARefusalNamesTheWholeRequestWithItsNulEscaped) {
  std::filesystem::create_directories(home_ / ".qvor-core");
  const std::string allowed = (home_ / ".qvor-core" / "state.json").string();
  const std::string asked = allowed + std::string("\0/../../notes.txt", 17);
  const Answer read = ask("fs|read_text_file", nlohmann::json{{"path", asked}}.dump());
  EXPECT_EQ(read.value.text, "forbidden path: " + allowed + "\\0/../../notes.txt");

  const Answer program = ask("shell|spawn",
                             nlohmann::json{{"program", std::string("bootstrap\0x", 11)}, {"channel", "c"}}.dump());
  EXPECT_EQ(program.value.text, "program not allowed on the configured shell scope: bootstrap\\0x");

  Answer direct;
  capture(direct).reject(std::string("a\0\0b", 4));
  EXPECT_EQ(direct.value.text, "a\\0\\0b");
}

}  // namespace
}  // namespace installer::shell
