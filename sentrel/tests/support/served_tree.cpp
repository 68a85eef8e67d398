#include "sentrel/tests/support/served_tree.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "sentrel/daemon/client_request.h"
#include "sentrel/daemon/daemon_loop.h"
#include "sentrel/tests/support/deadlines.h"
#include "sentrel/tests/support/outcomes.h"
#include "sentrel/tests/support/tied_children.h"
#include "sentrel/trust/code_identity.h"
#include "sentrel/trust/file_protection.h"
#include "sentrel/trust/json_text.h"
#include "sentrel/trust/sealed_store.h"

namespace sentrel::testing {
namespace {

std::vector<nlohmann::json> jsonLines(const std::string& text) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Blank lines are skipped; a malformed line makes parse throw.
        if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // Searching again from at + 1 also counts overlapping occurrences.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

std::string standInDirectory() { return config.HOME + "/stand-in-op"; }

}  // namespace

const char* const SERVED_POLICY =
    R"({"_schema":"sentrel-policy.v2","vault":"Ops","field":"password","items":["db","api","Prod DB"],)"
    R"("profiles":{"dev":{"DB_PASSWORD":"db","API_KEY":"api"}}})";

ServedTree::ServedTree() {
    // Set first, so that sealToken at the end and the daemon forked later both use the lowered
    // count.
    config.KDF_ROUNDS = 1000;
    recordProcessCodeIdentity();
    trustTestAnchor();
    tree_.makeManagedDirectories();
    freezeOp();
    tree_.writePolicy(SERVED_POLICY);
    makeDirectory(config.HOME, 0700);
    makeDirectory(standInDirectory(), 0700);
    for (const std::string* directory : {&config.STATE_DIR, &config.SECRETS_DIR, &config.RUN_DIR, &config.LOG_DIR}) {
        if (!ensurePrivateDirectory(*directory)) throw std::runtime_error("cannot make " + *directory);
    }
    sealToken();
}

ServedTree::~ServedTree() { stopDaemon(); }

void ServedTree::freezeOp(const char* fixture) const {
    // A new file renamed into place, as a freeze leaves it: made while the old one still exists,
    // it never reuses the old one's inode, so a replaced copy is always seen as another file.
    const std::string staged = config.FROZEN_OP_PATH + ".staged";
    install(fixture, staged, 0755);
    // rename replaces FROZEN_OP_PATH in one step, so the path never lacks a file.
    if (::rename(staged.c_str(), config.FROZEN_OP_PATH.c_str()) != 0) throw std::runtime_error("rename " + staged);
}

void ServedTree::sealToken(std::string_view token) const {
    encryptToFile(token, SERVED_PASSWORD);
}

void ServedTree::steer(const std::string& item, const nlohmann::json& instructions) const {
    writeFile(standInDirectory() + "/" + item + ".json", instructions.dump(), 0644);
}

std::vector<nlohmann::json> ServedTree::opRuns() const {
    if (!pathExists(standInDirectory() + "/runs.jsonl")) return {};
    return jsonLines(readFile(standInDirectory() + "/runs.jsonl"));
}

std::vector<nlohmann::json> ServedTree::auditRecords() const { return jsonLines(auditText()); }

std::string ServedTree::auditText() const {
    struct stat status {};
    // lstat keeps a symbolic link or the directory left by breakAuditLog from being read; either
    // gives empty text.
    const bool regular = ::lstat(config.AUDIT_LOG.c_str(), &status) == 0 && S_ISREG(status.st_mode);
    return regular ? readFile(config.AUDIT_LOG) : std::string();
}

void ServedTree::breakAuditLog() const {
    ::unlink(config.AUDIT_LOG.c_str());
    makeDirectory(config.AUDIT_LOG, 0700);
}

void ServedTree::startDaemon(const std::function<void()>& beforeServing) {
    const std::string startEvent = "\"serve_start\"";
    // Counted before forking, so a serve_start from an earlier daemon in the same log does not
    // count as this one's.
    const std::size_t startsBefore = occurrences(auditText(), startEvent);
    daemon_ = forkTiedChild();
    if (daemon_ < 0) throw std::runtime_error("fork");
    if (daemon_ == 0) {
        if (beforeServing) beforeServing();
        serveCommand();
    }
    const auto giveUp = std::chrono::steady_clock::now() + GENEROUS_WAIT;
    while (std::chrono::steady_clock::now() < giveUp) {
        if (occurrences(auditText(), startEvent) > startsBefore) return;
        int status = 0;
        // A child that has already exited is reaped here; daemon_ is reset so stopDaemon will not
        // signal that pid again.
        if (::waitpid(daemon_, &status, WNOHANG) == daemon_) {
            daemon_ = -1;
            throw std::runtime_error("the daemon ended during set-up");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // On timeout daemon_ still names the child, so the destructor kills and reaps it.
    throw std::runtime_error("the daemon wrote no serve_start record within " + std::to_string(GENEROUS_WAIT.count()) +
                             " s");
}

void ServedTree::stopDaemon() {
    // -1 means no daemon; 0 is the value in the forked child itself, where nothing must be killed.
    if (daemon_ <= 0) return;
    ::kill(daemon_, SIGKILL);
    int status = 0;
    // Reaping is retried when a signal interrupts waitpid.
    while (::waitpid(daemon_, &status, 0) < 0 && errno == EINTR) {
    }
    daemon_ = -1;
}

nlohmann::json ServedTree::ask(const nlohmann::json& request) const {
    std::optional<std::string> reply = sentrel::request(jsonResponse(request));
    // A missing reply gives null; a reply that is not valid JSON parses to a discarded value
    // instead of throwing.
    if (!reply) return nullptr;
    return nlohmann::json::parse(*reply, nullptr, false);
}

nlohmann::json expectedOpEnvironment(std::string_view token) {
    return {{"OP_SERVICE_ACCOUNT_TOKEN", token},
            {"OP_BIOMETRIC_UNLOCK_ENABLED", "false"},
            {"HOME", config.HOME},
            {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
            {"TMPDIR", "/tmp"},
            {"LANG", "C.UTF-8"}};
}

nlohmann::json withoutCommonKeys(nlohmann::json record) {
    // Erasing a key that is absent does nothing, so records lacking some of these keys are
    // accepted.
    for (const char* key : {"ts", "exe_path", "cdhash", "identity_verified"}) record.erase(key);
    return record;
}

}  // namespace sentrel::testing
