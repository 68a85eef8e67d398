// The native end of the page's IPC bridge, free of any toolkit: every request is checked against the
// page's capability before anything of it runs, routed to a service or to the host's command
// handler, and answered exactly once. Started commands talk back through channels: messages queue
// here until the page collects them with its channel request.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "installer/host/liveness.h"
#include "installer/host/permissions.h"
#include "installer/host/shell_command_runner.h"

namespace installer {
struct ApplicationContext;
}

namespace installer::shell {

// What a request is answered with.
struct ReplyValue {
  enum class Kind { value, rejection };
  Kind kind = Kind::rejection;
  std::string text;  // value: a JSON text; rejection: the text the page receives
};

// The one answer to one request. Move-only; answering twice is ignored, and a reply dropped without
// an answer rejects itself, so that no request of the page is left waiting for ever.
class Reply {
 public:
  using Sender = std::function<void(ReplyValue)>;

  Reply() = default;
  explicit Reply(Sender sender);
  Reply(Reply&& other) noexcept;
  Reply& operator=(Reply&& other) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void resolve(const nlohmann::json& value);
  void resolveJsonText(std::string jsonText);
  // Each NUL in the text is sent as a backslash and a "0": the transport hands texts on as C
  // strings, and a text cut at a NUL would name another path or command than the one refused.
  void reject(std::string text);

 private:
  void send(ReplyValue value);
  Sender sender_;
};

// What the host holds for the page at most before the runs that write to its channels stop reading
// (about the text of the waiting messages), and what one collecting request hands over at most: the
// page takes its messages in batches of a bounded size, each built and parsed in a moment, so that
// its other requests are answered in between.
inline constexpr std::size_t MAX_HELD_CHANNEL_BYTES = 1024 * 1024;
inline constexpr std::size_t MAX_CHANNEL_BATCH_BYTES = 256 * 1024;

// Queues messages for the page's channels until the page collects them. The collecting request is
// answered at once with the oldest waiting messages (possibly none), as many as fit a batch, and
// at least one; when a message arrives while none waited, the page is woken, so that it knows to
// collect again. It is the gate of the runs that write to it: while more than
// MAX_HELD_CHANNEL_BYTES wait, it has no room, and the runs held back go on once the page has
// collected below that.
class ChannelHub final : public OutputGate {
 public:
  using Wake = std::function<void()>;

  void setWake(Wake wake) { wake_ = std::move(wake); }
  // A run of the current page is to send to this channel (before it sends anything).
  void attach(const std::string& channel) { sentTo_.insert(channel); }
  // Sends a message to one channel of the page. Messages are collected in the order sent.
  void send(const std::string& channel, nlohmann::json message);
  // The page's collecting request.
  void collect(Reply reply);
  // A new document replaced the page: its channels are gone, and so are their waiting messages;
  // what their runs send from now on is dropped, so that they are not held back for ever.
  void pageReplaced();

  [[nodiscard]] bool hasRoom() const override { return heldBytes_ <= MAX_HELD_CHANNEL_BYTES; }
  void whenRoom(std::function<void()> resume) override { heldBack_.push_back(std::move(resume)); }
  // About how much text waits for the page (what hasRoom weighs).
  [[nodiscard]] std::size_t heldBytes() const { return heldBytes_; }

 private:
  struct Waiting {
    nlohmann::json entry;
    std::size_t bytes;
  };

  void releaseHeldBack();

  std::deque<Waiting> queue_;
  std::size_t heldBytes_ = 0;
  std::vector<std::function<void()>> heldBack_;
  std::set<std::string, std::less<>> sentTo_;    // the channels of the current page
  std::set<std::string, std::less<>> orphaned_;  // the channels of replaced pages
  Wake wake_;
};

// Everything a service needs to answer one call.
struct ServiceCall {
  std::string_view operation;   // the identifier's part after "<service>|"
  const nlohmann::json& args;
  const std::vector<OperationGrant>& keptGrants;
  const ApplicationContext& context;
  ChannelHub& channels;
};

// A service of the shell: set up once when the application is built, then asked for its operations.
class Service {
 public:
  virtual ~Service() = default;
  [[nodiscard]] virtual std::string_view name() const = 0;
  // Set-up with the service's entry of the configuration's service settings (null when absent).
  // Returns a description of the failure, or nothing.
  [[nodiscard]] virtual std::optional<std::string> setUp(const nlohmann::json& settings) = 0;
  // Answers the call and returns true, or returns false without answering when it has no such
  // operation.
  [[nodiscard]] virtual bool handle(const ServiceCall& call, Reply& reply) = 0;
};

// Sets each service up, in order, with its entry of the service settings (null when it has none).
// Returns the first failure, or nothing when every service is ready to be routed to.
[[nodiscard]] std::optional<std::string> setUpServices(
    const std::vector<std::unique_ptr<Service>>& services,
    const std::map<std::string, nlohmann::json, std::less<>>& settings);

// For the services' argument checks (a wrong form is refused with invalidArgsRejection): a member
// of a call's arguments object, nothing when the arguments are no object or lack it; and a member
// that must be a text, nothing when it is absent or of another kind.
[[nodiscard]] const nlohmann::json* argumentMember(const nlohmann::json& args, std::string_view name);
[[nodiscard]] std::optional<std::string> textArgument(const nlohmann::json& args, std::string_view name);

using CommandHandler =
    std::function<HostCommandOutcome(std::string_view command, const HostCommandArguments&)>;

// Who sent one request, and what it asked for, as the bridge's transport received it.
struct BridgeRequest {
  std::string identifier;
  std::string argsJson;   // the arguments as JSON text ("{}" when the page sent none)
  bool rawBody = false;   // the page sent a byte body instead of an arguments object
  std::string windowLabel;
  std::string webviewLabel;
  std::string pageUrl;
  // Set when the arguments were refused while the message was read (argsJson is then empty): the
  // request is answered with this text once the capability has let it through.
  std::string argumentsRefusal;
};

// Arguments nested deeper than this many arrays and objects are refused before anything walks
// them: serialising and comparing JSON recurse once per level, and the page needs three.
inline constexpr int MAX_ARGUMENT_NESTING_DEPTH = 512;

// Parses one message of the page: a JSON text {"cmd": <identifier>, "args": <value>} or, for a byte
// body, {"cmd": <identifier>, "body": [...]}. Nothing when the message has no such form. A message
// whose arguments nest deeper than MAX_ARGUMENT_NESTING_DEPTH is a request carrying only its
// identifier and the invalid-arguments refusal.
[[nodiscard]] std::optional<BridgeRequest> parseBridgeMessage(std::string_view message);

class Bridge {
 public:
  // The services are the built-in ones followed by the registered ones; all must outlive the bridge.
  Bridge(const ApplicationContext& context, std::vector<Service*> services, CommandHandler handler);

  void handle(const BridgeRequest& request, Reply reply);
  [[nodiscard]] ChannelHub& channels() { return channels_; }

 private:
  const ApplicationContext& context_;
  std::vector<Service*> services_;
  CommandHandler commandHandler_;
  ChannelHub channels_;
};

}  // namespace installer::shell
