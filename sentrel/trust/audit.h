// The daemon's audit log: one compact JSON line per record, appended to AUDIT_LOG and kept below
// a size limit by cutting it down to its newest whole lines. A record of a secret is written
// before the secret leaves the daemon, so a false result here must stop the release.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

namespace sentrel {

// A log larger than this (compared before the new line is added) is cut before the next record.
inline constexpr std::int64_t AUDIT_ROTATE_THRESHOLD_BYTES = 5'242'880;
// The cut keeps the whole lines found in this many bytes at the end of the log.
inline constexpr std::int64_t AUDIT_KEPT_BYTES = 2'621'440;

// Appends record (a JSON object) with "ts" set to the current UTC time, to whole seconds, as one
// line. True when the whole line reached the log. Otherwise sets config.auditBroken (never
// cleared) and then prints the serialisation or write-failure line through err. A failed write
// leaves the log ending at a line end; a log that is a symbolic link, not a regular file, not
// owned by the effective user or not exactly mode 0600 is refused and left as it was. Never throws.
[[nodiscard]] bool audit(const nlohmann::json& record);

// Called with the open log descriptor and its fstat size. True when the log is at most the
// threshold (nothing is read or changed) or was cut: then the kept lines sit in a new file that
// has replaced the log at its path, and fd names that new file, open for appending and
// close-on-exec. False when a step failed; the log at the path then still holds everything it
// held, except when fd could not be pointed at the already-renamed new file.
[[nodiscard]] bool rotateAuditIfNeeded(int fd, std::int64_t currentSize);

}  // namespace sentrel
