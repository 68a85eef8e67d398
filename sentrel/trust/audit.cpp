#include "sentrel/trust/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sentrel/platform/unique_fd.h"
#include "sentrel/platform/uuid.h"
#include "sentrel/trust/config.h"
#include "sentrel/trust/diagnostics.h"
#include "sentrel/trust/file_protection.h"
#include "sentrel/trust/json_text.h"
#include "sentrel/trust/system_calls.h"

namespace sentrel {
namespace {

using nlohmann::json;

constexpr std::string_view SERIALIZATION_FAILED = "AUDIT SERIALIZATION FAILED - refusing credential access";

std::string writeFailedLine() {
    return "AUDIT WRITE FAILED at " + config.AUDIT_LOG + " - refusing further credential access";
}

// The flag goes up before anything is printed, so a caller never sees the line without it.
bool refuse(std::string_view line) {
    config.auditBroken = true;
    err(line);
    return false;
}

// The time of writing in UTC to whole seconds, as in "2026-12-16T08:41:48Z".
std::optional<std::string> currentTimestamp() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    if (now == static_cast<std::time_t>(-1) || gmtime_r(&now, &utc) == nullptr) return std::nullopt;
    char text[64];
    std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    if (length == 0) return std::nullopt;
    return std::string(text, length);
}

// The record with its "ts" as one line, line feed included; absent when it has no JSON text.
std::optional<std::string> recordLine(const json& record) {
    if (!record.is_object()) return std::nullopt;
    std::optional<std::string> timestamp = currentTimestamp();
    if (!timestamp) return std::nullopt;
    try {
        json stamped = record;
        stamped["ts"] = *timestamp;
        std::optional<std::string> line = serializeJson(stamped);
        if (line) line->push_back('\n');
        return line;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The log's size when the descriptor names a regular file of the effective user with exactly
// mode 0600. Nothing else is asked of it: links and ACLs are not the log's concern.
std::optional<std::int64_t> checkedLogSize(int fd) {
    struct stat status {};
    if (sys::fstat(fd, &status) != 0) return std::nullopt;
    if (!S_ISREG(status.st_mode) || status.st_uid != geteuid() || (status.st_mode & 0777) != 0600) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(status.st_size);
}

}  // namespace

bool rotateAuditIfNeeded(int fd, std::int64_t currentSize) {
    if (currentSize <= AUDIT_ROTATE_THRESHOLD_BYTES) return true;

    const std::int64_t keptAmount = std::min(currentSize, AUDIT_KEPT_BYTES);
    std::vector<std::uint8_t> kept;
    try {
        kept.resize(static_cast<std::size_t>(keptAmount), 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!readAll(kept, fd, static_cast<off_t>(currentSize - keptAmount))) return false;
    // Dropping through the first line feed, even when the cut fell on a line start, means the log
    // never starts with a piece of a line; without any line feed nothing whole is left to keep.
    auto firstLineFeed = std::find(kept.begin(), kept.end(), std::uint8_t{'\n'});
    kept.erase(kept.begin(), firstLineFeed == kept.end() ? kept.end() : firstLineFeed + 1);

    // The kept lines replace the log only once they are all on disk, so no failed step can lose
    // them: until the rename the log at the path is exactly what it was.
    const std::string staged = config.AUDIT_LOG + "." + platform::randomUuid(platform::UuidCase::lower);
    UniqueFd replacement(sys::open(staged.c_str(), OPEN_AUDIT_LOG_FLAGS | O_EXCL, 0600));
    if (!replacement) return false;
    const bool inPlace = checkedLogSize(replacement.get()).has_value() && writeAll(kept, replacement.get()) &&
                         sys::fsync(replacement.get()) == 0 &&
                         sys::rename(staged.c_str(), config.AUDIT_LOG.c_str()) == 0;
    if (!inPlace) {
        (void)removeFileIfPresent(staged);
        return false;
    }
    // From here on the caller's descriptor names the old, unlinked file: a record written there
    // would be a record nobody can read, so the descriptor is pointed at the new log. dup2 clears
    // close-on-exec; the broker runs no other thread that could exec in between.
    if (::dup2(replacement.get(), fd) < 0) return false;
    return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

bool audit(const json& record) {
    const std::optional<std::string> line = recordLine(record);
    if (!line) return refuse(SERIALIZATION_FAILED);

    UniqueFd log(sys::open(config.AUDIT_LOG.c_str(), OPEN_AUDIT_LOG_FLAGS, 0600));
    if (!log) return refuse(writeFailedLine());
    std::optional<std::int64_t> size = checkedLogSize(log.get());
    if (!size || !rotateAuditIfNeeded(log.get(), *size)) return refuse(writeFailedLine());
    // A rotation replaced the file behind the descriptor: the record goes only to a file that
    // passed the same checks, and its size is where a failed write is cut back to.
    size = checkedLogSize(log.get());
    if (!size) return refuse(writeFailedLine());
    if (!writeAll(*line, log.get())) {
        // Part of a line left at the end would swallow the next record into one unreadable line.
        (void)sys::ftruncate(log.get(), static_cast<off_t>(*size));
        return refuse(writeFailedLine());
    }
    return true;
}

}  // namespace sentrel
