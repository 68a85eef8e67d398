#include "installer/host/shell_bridge.h"

#include "installer/host/app_config.h"

#include <algorithm>
#include <utility>

namespace installer::shell {

namespace {

constexpr const char* DROPPED_REPLY = "request dropped without an answer";

}  // namespace

Reply::Reply(Sender sender) : sender_(std::move(sender)) {}

Reply::Reply(Reply&& other) noexcept : sender_(std::exchange(other.sender_, nullptr)) {}

// Both the replaced reply and a destroyed one answer only when nothing was sent yet.
Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    reject(DROPPED_REPLY);
    sender_ = std::exchange(other.sender_, nullptr);
  }
  return *this;
}

Reply::~Reply() { reject(DROPPED_REPLY); }

void Reply::resolve(const nlohmann::json& value) {
  send(ReplyValue{ReplyValue::Kind::value, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
}

void Reply::resolveJsonText(std::string jsonText) {
  send(ReplyValue{ReplyValue::Kind::value, std::move(jsonText)});
}

void Reply::reject(std::string text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    if (c == '\0') {
      escaped += "\\0";
    } else {
      escaped += c;
    }
  }
  send(ReplyValue{ReplyValue::Kind::rejection, std::move(escaped)});
}

void Reply::send(ReplyValue value) {
  if (!sender_) return;
  // Taken out first, so that an answer that re-enters the bridge finds this reply already spent.
  Sender sender = std::exchange(sender_, nullptr);
  sender(std::move(value));
}

namespace {

// About the length of a value's JSON text, without writing it: a line's message weighs about its
// line, whatever its escapes.
std::size_t approximateJsonBytes(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.get_ref<const std::string&>().size() + 2;
    case nlohmann::json::value_t::object: {
      std::size_t bytes = 2;
      for (const auto& [name, member] : value.items()) bytes += name.size() + 4 + approximateJsonBytes(member);
      return bytes;
    }
    case nlohmann::json::value_t::array: {
      std::size_t bytes = 2;
      for (const auto& element : value) bytes += 1 + approximateJsonBytes(element);
      return bytes;
    }
    default:
      return 8;
  }
}

}  // namespace

void ChannelHub::send(const std::string& channel, nlohmann::json message) {
  if (orphaned_.contains(channel)) return;
  sentTo_.insert(channel);
  const bool wasEmpty = queue_.empty();
  nlohmann::json entry{{"channel", channel}, {"message", std::move(message)}};
  const std::size_t bytes = approximateJsonBytes(entry);
  queue_.push_back(Waiting{std::move(entry), bytes});
  heldBytes_ += bytes;
  if (wasEmpty && wake_) wake_();
}

void ChannelHub::collect(Reply reply) {
  nlohmann::json batch = nlohmann::json::array();
  std::size_t batchBytes = 0;
  while (!queue_.empty() && (batch.empty() || batchBytes + queue_.front().bytes <= MAX_CHANNEL_BATCH_BYTES)) {
    batchBytes += queue_.front().bytes;
    heldBytes_ -= queue_.front().bytes;
    batch.push_back(std::move(queue_.front().entry));
    queue_.pop_front();
  }
  reply.resolve(batch);
  if (hasRoom()) releaseHeldBack();
}

void ChannelHub::pageReplaced() {
  queue_.clear();
  heldBytes_ = 0;
  orphaned_.merge(sentTo_);
  sentTo_.clear();
  releaseHeldBack();
}

void ChannelHub::releaseHeldBack() {
  // Taken out first: a run let go may be held back again before this returns.
  std::vector<std::function<void()>> resumes = std::exchange(heldBack_, {});
  for (auto& resume : resumes) resume();
}

namespace {

// Reads a message's shape without building it: how deeply its containers nest, which member holds
// the arguments, and the identifier. The library's event parser keeps its own stack, so even a
// message nested far past the limit is read in constant stack space.
class MessageShape final : public nlohmann::json_sax<nlohmann::json> {
 public:
  int deepest = 0;
  std::optional<std::string> identifier;
  bool hasBody = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t& text) override {
    if (depth_ == 1 && member_ == "cmd") identifier = text;
    return true;
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  // A repeated member counts as written last, as the parse that follows reads it; an identifier
  // that is no text is none.
  bool key(string_t& name) override {
    if (depth_ == 1) {
      member_ = name;
      if (name == "cmd") identifier.reset();
      if (name == "body") hasBody = true;
    }
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override { return false; }

 private:
  bool open() {
    ++depth_;
    deepest = std::max(deepest, depth_);
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  std::string member_;
};

}  // namespace

std::optional<BridgeRequest> parseBridgeMessage(std::string_view message) {
  MessageShape shape;
  if (!nlohmann::json::sax_parse(message, &shape)) return std::nullopt;
  // The message's own object is one level above its arguments.
  if (shape.deepest > MAX_ARGUMENT_NESTING_DEPTH + 1) {
    if (!shape.identifier) return std::nullopt;
    BridgeRequest refused;
    refused.identifier = *shape.identifier;
    refused.rawBody = shape.hasBody;
    refused.argumentsRefusal =
        invalidArgsRejection(shape.hasBody ? "body" : "args", refused.identifier,
                             "nested deeper than " + std::to_string(MAX_ARGUMENT_NESTING_DEPTH) + " levels");
    return refused;
  }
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
  if (!request.argumentsRefusal.empty()) {
    reply.reject(request.argumentsRefusal);
    return;
  }
  if (request.identifier == operation::CHANNEL_FETCH) {
    // Channel messages carry what the local page's commands print; a page of any other origin that
    // the web view may have been navigated to is answered, but with nothing.
    if (isLocalPage(request.pageUrl)) {
      channels_.collect(std::move(reply));
    } else {
      reply.resolve(nlohmann::json::array());
    }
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

std::optional<std::string> setUpServices(const std::vector<std::unique_ptr<Service>>& services,
                                         const std::map<std::string, nlohmann::json, std::less<>>& settings) {
  for (const auto& service : services) {
    const auto entry = settings.find(service->name());
    if (auto failure = service->setUp(entry != settings.end() ? entry->second : nlohmann::json())) {
      return failure;
    }
  }
  return std::nullopt;
}

const nlohmann::json* argumentMember(const nlohmann::json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  const auto found = args.find(name);
  return found == args.end() ? nullptr : &*found;
}

std::optional<std::string> textArgument(const nlohmann::json& args, std::string_view name) {
  const nlohmann::json* found = argumentMember(args, name);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace installer::shell
