// The bridge without a window: every request checked, routed and answered exactly once.
#include "installer/host/shell_bridge.h"

#include "installer/host/app_config.h"
#include "installer/host/shell_services.h"
#include "installer/host/tests/temp_tree.h"
#include "installer/host/tests/temporary_home.h"
#include "shell_fixtures/x_display.h"

#include <gio/gio.h>
#include <gtest/gtest.h>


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
  EXPECT_EQ(nlohmann::json::parse(read.value.text), nlohmann::json::parse("[123,34,97,34,58,49,125]"));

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
      ask("shell|spawn", R"({"program":"bootstrap","args":["a b",""],"env":{"USER":"probe-user"},"channel":"run-1"})");
  ASSERT_EQ(started.value.kind, ReplyValue::Kind::value) << started.value.text;
  EXPECT_GT(std::stoi(started.value.text), 0);

  std::vector<nlohmann::json> messages;
  const auto deadline = std::chrono::steady_clock::now() + installer::testing::GENEROUS_WAIT;
  while (std::chrono::steady_clock::now() < deadline &&
         (messages.empty() || messages.back()["event"] != "Terminated")) {
    g_main_context_iteration(nullptr, TRUE);
    Answer batch;
    bridge_->channels().collect(capture(batch));
    for (auto& entry : nlohmann::json::parse(batch.value.text)) {
      EXPECT_EQ(entry["channel"], "run-1");
      messages.push_back(entry["message"]);
    }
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
