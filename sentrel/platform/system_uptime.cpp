#include "sentrel/platform/system_uptime.h"

#include <sys/sysinfo.h>

#include <cstdio>

namespace sentrel::platform {

std::optional<double> systemUptimeSeconds() {
    // /proc/uptime has hundredths of a second; sysinfo only whole seconds, but needs no file.
    if (std::FILE* file = std::fopen("/proc/uptime", "re")) {
        double seconds = 0;
        int fields = std::fscanf(file, "%lf", &seconds);
        std::fclose(file);
        if (fields == 1 && seconds >= 0) return seconds;
    }
    struct sysinfo info {};
    if (sysinfo(&info) == 0) return static_cast<double>(info.uptime);
    return std::nullopt;
}

}  // namespace sentrel::platform
