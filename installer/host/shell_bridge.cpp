#include "installer/host/shell_bridge.h"

#include "installer/host/app_config.h"
#include "installer/host/scoped_files.h"

#include <filesystem>
#include <utility>

namespace installer::shell {

Reply::Reply(Sender sender) : sender_(std::move(sender)) {}

Reply::Reply(Reply&& other) noexcept : sender_(std::exchange(other.sender_, nullptr)) {}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (sender_) send(ReplyValue{ReplyValue::Kind::rejection, "request dropped without an answer"});
    sender_ = std::exchange(other.sender_, nullptr);
  }
  return *this;
}

Reply::~Reply() {
  if (sender_) send(ReplyValue{ReplyValue::Kind::rejection, "request dropped without an answer"});
}

void Reply::resolve(const nlohmann::json& value) {
  send(ReplyValue{ReplyValue::Kind::value, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
}

void Reply::resolveJsonText(std::string jsonText) {
  send(ReplyValue{ReplyValue::Kind::value, std::move(jsonText)});
}

void Reply::reject(std::string text) { send(ReplyValue{ReplyValue::Kind::rejection, std::move(text)}); }

void Reply::send(ReplyValue value) {
  if (!sender_) return;
  // Taken out first, so that an answer that re-enters the bridge finds this reply already spent.
  Sender sender = std::exchange(sender_, nullptr);
  sender(std::move(value));
}

void ChannelHub::send(const std::string& channel, nlohmann::json message) {
  const bool wasEmpty = queue_.empty();
  queue_.push_back(nlohmann::json{{"channel", channel}, {"message", std::move(message)}});
  if (wasEmpty && wake_) wake_();
}

void ChannelHub::collect(Reply reply) {
  nlohmann::json batch = nlohmann::json::array();
  for (auto& message : queue_) batch.push_back(std::move(message));
  queue_.clear();
  reply.resolve(batch);
}

void ChannelHub::pageReplaced() { queue_.clear(); }

std::optional<BridgeRequest> parseBridgeMessage(std::string_view message) {
  nlohmann::json parsed = nlohmann::json::parse(message, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  const auto command = parsed.find("cmd");
  if (command == parsed.end() || !command->is_string()) return std::nullopt;
  BridgeRequest request;
  request.identifier = command->get<std::string>();
  if (const auto body = parsed.find("body"); body != parsed.end()) {
    request.rawBody = true;
    request.argsJson = body->dump();
  } else if (const auto args = parsed.find("args"); args != parsed.end()) {
    // Dumped from the parsed tree, which keeps each number's token kind: 5 stays 5, 5.0 stays 5.0.
    request.argsJson = args->dump();
  } else {
    request.argsJson = "{}";
  }
  return request;
}

Bridge::Bridge(const ApplicationContext& context, std::vector<Service*> services,
               CommandHandler handler)
    : context_(context), services_(std::move(services)), commandHandler_(std::move(handler)) {}

void Bridge::handle(const BridgeRequest& request, Reply reply) {
  const PageRequestDecision decision = checkPageRequest(
      context_.capability,
      PageRequest{request.identifier, request.windowLabel, request.webviewLabel, request.pageUrl});
  if (!decision.allowed) {
    reply.reject(decision.rejection);
    return;
  }
  if (request.identifier == operation::CHANNEL_FETCH) {
    channels_.collect(std::move(reply));
    return;
  }
  if (decision.serviceOperation) {
    const std::string_view identifier = request.identifier;
    const size_t bar = identifier.find('|');
    const std::string_view serviceName = identifier.substr(0, bar);
    const std::string_view operationName =
        bar == std::string_view::npos ? std::string_view() : identifier.substr(bar + 1);
    const nlohmann::json args = request.rawBody
                                    ? nlohmann::json()
                                    : nlohmann::json::parse(request.argsJson, nullptr, false);
    for (Service* service : services_) {
      if (service->name() != serviceName) continue;
      const ServiceCall call{operationName, args, decision.keptGrants, context_, channels_};
      if (service->handle(call, reply)) return;
    }
    reply.reject(notFoundRejection(request.identifier));
    return;
  }
  const HostCommandOutcome outcome =
      commandHandler_ ? commandHandler_(request.identifier,
                                        HostCommandArguments{request.argsJson, request.rawBody})
                      : HostCommandOutcome{};
  if (!outcome.handled) {
    reply.reject(notFoundRejection(request.identifier));
  } else if (outcome.ok) {
    reply.resolveJsonText(outcome.replyJson);
  } else {
    reply.reject(outcome.rejection);
  }
}

namespace {

class PathService final : public Service {
 public:
  std::string_view name() const override { return "path"; }
  std::optional<std::string> setUp(const nlohmann::json&) override { return std::nullopt; }

  bool handle(const ServiceCall& call, Reply& reply) override {
    if (call.operation == "resolve_directory") {
      const auto directory = call.args.is_object() ? call.args.find("directory") : call.args.end();
      if (directory == call.args.end() || !directory->is_string() || *directory != "home") {
        reply.reject("invalid args `directory` for command `resolve_directory`: only \"home\" is known");
        return true;
      }
      const std::string home = userHomeDirectory();
      if (home.empty()) {
        reply.reject("unknown path: the home directory cannot be found");
      } else {
        reply.resolve(home);
      }
      return true;
    }
    if (call.operation == "join") {
      const auto paths = call.args.is_object() ? call.args.find("paths") : call.args.end();
      if (paths == call.args.end() || !paths->is_array()) {
        reply.reject("invalid args `paths` for command `join`: expected a list of texts");
        return true;
      }
      std::filesystem::path joined;
      for (const auto& part : *paths) {
        if (!part.is_string()) {
          reply.reject("invalid args `paths` for command `join`: expected a list of texts");
          return true;
        }
        joined /= part.get<std::string>();
      }
      reply.resolve(joined.string());
      return true;
    }
    return false;
  }
};

}  // namespace

std::unique_ptr<Service> createPathService() { return std::make_unique<PathService>(); }

}  // namespace installer::shell
