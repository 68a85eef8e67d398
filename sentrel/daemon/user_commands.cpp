#include "sentrel/daemon/user_commands.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sentrel/daemon/client_request.h"
#include "sentrel/daemon/socket_transport.h"
#include "sentrel/platform/secure_memory.h"
#include "sentrel/platform/stream_write.h"
#include "sentrel/platform/terminal.h"
#include "sentrel/trust/canonical_text.h"
#include "sentrel/trust/config.h"
#include "sentrel/trust/diagnostics.h"
#include "sentrel/trust/json_parse.h"
#include "sentrel/trust/json_text.h"
#include "sentrel/trust/sealed_store.h"
#include "sentrel/trust/strict_json.h"

namespace sentrel {
namespace {

// A daemon reply as a JSON object; absent when it does not parse or its top level is no object.
std::optional<nlohmann::json> replyObject(const std::optional<std::string>& reply) {
    if (!reply) return std::nullopt;
    nlohmann::json parsed = parseJson(*reply);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

// The reply's "error" when it is a text, else the command's own word for the refusal.
std::string errorText(const nlohmann::json& object, std::string_view otherwise) {
    auto error = object.find("error");
    if (error != object.end() && error->is_string()) return error->get<std::string>();
    return std::string(otherwise);
}

// A name that is not UTF-8 has no JSON text: the request would go out as the serialiser's
// fallback in its place, so it is refused here and nothing is sent.
void refuseUnlessUtf8(const std::string& name, std::string_view what) {
    if (!isValidUtf8(name)) die(std::string(what) + " is not valid UTF-8", EXIT_USAGE);
}

// Sends one request built from fields and wipes the request text once it is sent. A request
// longer than a frame may carry is the caller's input at fault, not the daemon: it is refused
// here, measured as the text that would be sent (escapes included), before any connection.
std::optional<std::string> sendRequest(nlohmann::json fields) {
    std::string text = jsonResponse(fields);
    wipeJsonTexts(fields);
    if (static_cast<std::int64_t>(text.size()) > MAX_REQUEST_BYTES) {
        const std::size_t size = text.size();
        platform::wipeString(text);
        die("request too large: " + std::to_string(size) + " bytes, more than the " +
                std::to_string(MAX_REQUEST_BYTES) + " a request may hold",
            EXIT_USAGE);
    }
    std::optional<std::string> reply = request(text, true);
    platform::wipeString(text);
    return reply;
}

// unlock, lock and status print the daemon's reply as it came, trimmed.
int printControlReply(const std::optional<std::string>& reply, std::string_view operation,
                      const std::function<std::optional<std::string>()>& explainRefusal = nullptr) {
    DaemonControlResponse response = requireDaemonControlResponse(reply, operation, explainRefusal);
    printLine(trimmedText(response.raw));
    return EXIT_OK;
}

// What get and meta make of a reply object.
enum class Shown {
    printed,
    missing,    // refused with the reply's "error"
    unusable,   // a bad response
};

// get and meta: one request naming ITEM, then print what show makes of the reply object, or
// refuse with the reply's "error".
template <typename Show>
int itemCommand(const Arguments& args, std::string_view op, std::string_view usage, Show show) {
    if (args.size() < 3) die(usage, EXIT_USAGE);
    refuseUnlessUtf8(args[2], "item name");
    std::optional<std::string> reply = sendRequest({{"op", op}, {"item", args[2]}});
    if (!reply) die("daemon unreachable", EXIT_UNREACHABLE);
    std::optional<nlohmann::json> object = replyObject(reply);
    platform::wipeString(*reply);
    if (!object) die("bad response", EXIT_REFUSED);
    const Shown shown = show(*object);
    std::string refusal = errorText(*object, "failed");
    wipeJsonTexts(*object);
    if (shown == Shown::unusable) die("bad response", EXIT_REFUSED);
    if (shown == Shown::missing) die(refusal, EXIT_REFUSED);
    return EXIT_OK;
}

// Permission bits as chmod takes them, such as 0640.
std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The daemon answers "bad password" for a token file it could not open at all, so that a user
// would retype a right password for ever. The command reads the same file (the same user's, at
// the same path) with the store's own checks, without the password, and says what is wrong with
// it and what to do; nothing when it looks sound.
std::optional<std::string> tokenFileProblem() {
    const TokenFileInspection found = inspectTokenFile();
    const std::string& path = config.MASTER_ENC;
    const std::string seal = "run sentrel provision to seal the token";
    const std::string sealAgain = "; move it away and " + seal + " again";
    switch (found.state) {
        case TokenFileState::sound:
            return std::nullopt;
        case TokenFileState::missing:
            return "there is no token file at " + path + ": " + seal;
        case TokenFileState::notRegularFile:
            return "the token file " + path + " is not a regular file" + sealAgain;
        case TokenFileState::unreadable:
            return "the token file " + path + " could not be read as it was checked (it changed meanwhile, or a "
                   "read failed): try again";
        case TokenFileState::otherOwner:
            return "the token file " + path + " is owned by uid " + std::to_string(found.owner) +
                   " and must be owned by uid " + std::to_string(::geteuid()) +
                   ", the user running sentrel: give it back to that user";
        case TokenFileState::wrongMode:
            return "the token file " + path + " has mode " + modeText(found.mode) + ", not 0600: chmod 600 " + path;
        case TokenFileState::extraLinks:
            return "the token file " + path + " has " + std::to_string(found.links) +
                   " links and must have one: remove the other links to it";
        case TokenFileState::extendedAcl:
            // Its mask reads as the group bits: removing the ACL may mend the mode as well, or
            // leave bits that chmod must clear, so both faults are named at once.
            if (found.mode != 0600) {
                return "the token file " + path + " carries an extended ACL and has mode " + modeText(found.mode) +
                       ", not 0600: setfacl -b " + path + " && chmod 600 " + path;
            }
            return "the token file " + path + " carries an extended ACL: setfacl -b " + path;
        case TokenFileState::truncated:
            return "the token file " + path + " is " + std::to_string(found.size) +
                   " bytes long, too short to hold a sealed token" + sealAgain;
        case TokenFileState::tooLarge:
            return "the token file " + path + " is " + std::to_string(found.size) + " bytes long, more than the " +
                   std::to_string(config.MAX_MASTER_ENC_BYTES) + " a token file may hold" + sealAgain;
        case TokenFileState::badHeader:
            return "the token file " + path + " does not begin with a token file's header" + sealAgain;
    }
    return std::nullopt;
}

}  // namespace

void printLine(std::string_view text) {
    // Written at once, past stdio's buffer (which would keep a copy of a value), so that a failed
    // write ends the command before it can report success; a reader that has gone is such a
    // failure too, not the end of the command by SIGPIPE.
    if (const int error = platform::writeWithoutSigpipe(STDOUT_FILENO, {text, "\n"}); error != 0) {
        die(std::string("could not write to standard output: ") + std::strerror(error), EXIT_GENERIC);
    }
}

std::optional<SecretBytes> readPasswordFromTTY(const char* prompt) {
    if (!platform::hasControllingTerminal()) die(NO_TERMINAL_MESSAGE, EXIT_USAGE);
    std::optional<SecretBytes> password = platform::readPassphrase(prompt, PASSWORD_BUFFER_BYTES);
    if (!password || password->empty()) return std::nullopt;
    return password;
}

namespace {

platform::InputLine readLineByteByByte(int fd) {
    platform::InputLine line;
    for (;;) {
        std::uint8_t byte = 0;
        ssize_t got = ::read(fd, &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        line.anyByte = true;
        if (byte == '\n') {
            line.lineFeed = true;
            break;
        }
        line.bytes.append(&byte, 1);
    }
    return line;
}

std::optional<SecretBytes> lineText(platform::InputLine& line) {
    if (!line.anyByte) return std::nullopt;
    // A carriage return is part of the line end only before its line feed; at the end of the
    // input it is part of the text.
    SecretBytes& bytes = line.bytes;
    if (line.lineFeed && !bytes.empty() && bytes.data()[bytes.size() - 1] == '\r') bytes.resize(bytes.size() - 1);
    return platform::secretUtf8WithReplacement(bytes);
}

}  // namespace

std::optional<SecretBytes> readStandardInputLine() {
    platform::InputLine line = readLineByteByByte(STDIN_FILENO);
    return lineText(line);
}

std::optional<SecretBytes> readTokenLine() {
    if (::isatty(STDIN_FILENO) != 1) return readStandardInputLine();
    platform::InputLine line = platform::readHiddenLine(STDIN_FILENO, TOKEN_PROMPT);
    if (line.bytes.size() >= platform::TERMINAL_LINE_CAP) {
        line.bytes.wipe();
        die("the token line reached the " + std::to_string(platform::TERMINAL_LINE_CAP) +
                " bytes a terminal keeps of a line, so it may have been cut: give the token on standard input "
                "from a file or a pipe",
            EXIT_USAGE);
    }
    return lineText(line);
}

DaemonControlResponse requireDaemonControlResponse(const std::optional<std::string>& response,
                                                   std::string_view operation,
                                                   const std::function<std::optional<std::string>()>& explainRefusal) {
    std::optional<nlohmann::json> object = replyObject(response);
    const std::string op(operation);
    if (!object) die(op + " failed: daemon unreachable or returned a bad response", EXIT_UNREACHABLE);
    auto ok = object->find("ok");
    if (ok == object->end() || !ok->is_boolean() || !ok->get<bool>()) {
        const std::string refusal = op + " failed: " + errorText(*object, "refused");
        if (explainRefusal) {
            if (std::optional<std::string> explanation = explainRefusal()) {
                err(refusal);
                die(*explanation, EXIT_REFUSED);
            }
        }
        die(refusal, EXIT_REFUSED);
    }
    return DaemonControlResponse{*response, std::move(*object)};
}

int commandProvision(const Arguments&) {
    requireHome();
    std::optional<SecretBytes> token = readTokenLine();
    if (!token || token->empty()) die("no token on stdin", EXIT_USAGE);
    std::optional<SecretBytes> password = readPasswordFromTTY("New unlock password: ");
    if (!password) die("passwords did not match", EXIT_USAGE);
    std::optional<SecretBytes> confirmation = readPasswordFromTTY("Confirm            : ");
    if (!confirmation || !(*confirmation == *password)) die("passwords did not match", EXIT_USAGE);
    try {
        encryptToFile(token->view(), password->view());
    } catch (const std::exception& error) {
        die(std::string("encrypt failed: ") + error.what(), EXIT_GENERIC);
    }
    bool verified = false;
    try {
        verified = decryptFromFile(password->view()) == *token;
    } catch (const std::exception&) {
        verified = false;
    }
    if (!verified) die("round-trip verification FAILED; master.enc not trustworthy", EXIT_GENERIC);
    printLine("provisioned " + config.MASTER_ENC + " (round-trip verified)");
    password->wipe();
    confirmation->wipe();
    token->wipe();
    return EXIT_OK;
}

int commandUnlock(const Arguments&) {
    requireHome();
    if (std::optional<std::string> reason = verifyDaemonIdentity()) {
        die("refusing to send: " + *reason + ". Not prompting for a password.", EXIT_SECURITY);
    }
    std::optional<SecretBytes> password = readPasswordFromTTY("Unlock password: ");
    if (!password) die("no password", EXIT_USAGE);
    nlohmann::json fields = {{"op", "unlock"}};
    // Moved into the request, so that no copy of the password is left behind.
    fields["password"] = nlohmann::json::string_t(password->view());
    password->wipe();
    std::optional<std::string> reply = sendRequest(std::move(fields));
    return printControlReply(reply, "unlock", tokenFileProblem);
}

int commandLock(const Arguments&) {
    requireHome();
    return printControlReply(request(R"({"op":"lock"})", true), "lock");
}

int commandStatus(const Arguments&) {
    requireHome();
    return printControlReply(request(R"({"op":"status"})", true), "status");
}

int commandGet(const Arguments& args) {
    requireHome();
    return itemCommand(args, "get", "usage: sentrel get <ITEM>", [](const nlohmann::json& object) {
        auto value = object.find("value");
        if (value == object.end() || !value->is_string()) return Shown::missing;
        printLine(value->get_ref<const std::string&>());
        return Shown::printed;
    });
}

int commandMeta(const Arguments& args) {
    requireHome();
    return itemCommand(args, "meta", "usage: sentrel meta <ITEM>", [](const nlohmann::json& object) {
        // The pretty printer recurses once per level and indents every line by its level: a
        // reply nested past what the broker itself accepts makes hundreds of megabytes out of
        // 20 KB (10,000 levels), and exhausts the stack further down.
        if (!jsonNestingWithinLimit(object)) return Shown::unusable;
        auto meta = object.find("meta");
        if (meta == object.end()) return Shown::missing;
        std::string text;
        try {
            text = meta->dump(2);
        } catch (const nlohmann::json::exception&) {
            return Shown::missing;
        }
        printLine(text);
        return Shown::printed;
    });
}

void commandRun(const Arguments& args) {
    requireHome();
    if (args.size() < 6 || args[2] != "--profile" || args[3].empty() || args[4] != "--") {
        die("usage: sentrel run --profile NAME -- <command> [args...]", EXIT_USAGE);
    }
    refuseUnlessUtf8(args[3], "profile name");
    std::optional<std::string> reply = sendRequest({{"op", "run_profile"}, {"profile", args[3]}});
    std::optional<nlohmann::json> object = replyObject(reply);
    if (reply) platform::wipeString(*reply);
    if (!object) die("daemon unreachable or returned a bad response", EXIT_UNREACHABLE);
    auto ok = object->find("ok");
    auto environment = object->find("environment");
    if (ok == object->end() || !ok->is_boolean() || !ok->get<bool>() || environment == object->end() ||
        !environment->is_object()) {
        die(errorText(*object, "profile refused"), EXIT_REFUSED);
    }
    for (auto& [name, value] : environment->items()) {
        if (!value.is_string() || ::setenv(name.c_str(), value.get_ref<const std::string&>().c_str(), 1) != 0) {
            wipeJsonTexts(*object);
            die("profile environment injection failed", EXIT_SECURITY);
        }
    }
    // The values now live in the environment only.
    wipeJsonTexts(*object);

    std::vector<char*> argv;
    for (std::size_t index = 5; index < args.size(); ++index) {
        char* copy = ::strdup(args[index].c_str());
        if (copy == nullptr) {
            for (char* made : argv) std::free(made);
            die("command argument allocation failed", EXIT_SECURITY);
        }
        argv.push_back(copy);
    }
    argv.push_back(nullptr);
    std::fflush(nullptr);
    ::execvp(argv[0], argv.data());
    die("command exec failed", EXIT_SECURITY);
}

}  // namespace sentrel
