#include "sentrel/platform/shared_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>

#include "sentrel/platform/run_time_libraries.h"
#include "sentrel/platform/stream_write.h"

namespace sentrel::platform {

// The libraries loaded through here, declared to packagers: the dynamic section, which their
// dependency scans read, lists none of them.
SENTREL_DLOPEN_NOTE(runTimeLibrariesNote, RUN_TIME_LIBRARIES);

std::optional<SharedLibrary> SharedLibrary::load(const std::string& name, std::string& problem) {
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = ::dlerror();
        problem = reason != nullptr ? reason : "the loader gave no reason";
        return std::nullopt;
    }
    return SharedLibrary(name, handle);
}

SharedLibrary SharedLibrary::required(const std::string& name) {
    std::string problem;
    std::optional<SharedLibrary> library = load(name, problem);
    if (!library) endForUnusableLibrary(name, problem);
    return std::move(*library);
}

void SharedLibrary::endForMissingFunction(const char* function) const {
    endForUnusableLibrary(name_, std::string("it has no ") + function);
}

void* SharedLibrary::symbol(const char* name) const { return ::dlsym(handle_, name); }

void endForUnusableLibrary(const std::string& name, const std::string& reason) {
    // As every diagnostic line: whole, and never ending the process by SIGPIPE first.
    (void)writeWithoutSigpipe(STDERR_FILENO, {"sentrel: shared library ", name, " cannot be used: ", reason, "\n"});
    std::exit(5);
}

}  // namespace sentrel::platform
