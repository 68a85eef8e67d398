// Libraries the program does not link but loads when a command first needs them, so that every
// command that never calls them starts without mapping them: the loader's work at each start
// grows with each library the program links, and most commands call only a few of them.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace sentrel::platform {

// For a library a command cannot do without: ends the program as a missing library does,
// printing "sentrel: shared library NAME cannot be used: REASON" on standard error and exiting
// with status 5 (a local system failure). A command needs the library only where its work does,
// so this can come in the middle of it; the daemon loads what it needs before it listens.
[[noreturn]] void endForUnusableLibrary(const std::string& name, const std::string& reason);

// A loaded library, kept for the process's life (libraries register what outlives any call:
// GLib its types and threads, ICU its caches), so that what was found in it stays valid.
class SharedLibrary {
public:
    // Loads the library by the name the loader looks up (its soname, such as "libicuuc.so.72",
    // which names the one version the program was built against) or by a path, binding all its
    // symbols at once. Absent when it cannot be loaded; `problem` then holds the loader's reason.
    [[nodiscard]] static std::optional<SharedLibrary> load(const std::string& name, std::string& problem);

    // For a library a command cannot do without: loaded as load() does, or the program ends
    // (endForUnusableLibrary).
    [[nodiscard]] static SharedLibrary required(const std::string& name);

    // Sets function to the one named; false, and function unchanged, when the library (with the
    // libraries it needs, which the lookup searches after it) has none of that name.
    template <typename Function>
    [[nodiscard]] bool resolve(const char* name, Function& function) const {
        void* address = symbol(name);
        if (address == nullptr) return false;
        function = reinterpret_cast<Function>(address);
        return true;
    }

    // Sets function to the one named, or ends the program (endForUnusableLibrary) naming it.
    template <typename Function>
    void require(const char* name, Function& function) const {
        if (!resolve(name, function)) endForMissingFunction(name);
    }

private:
    SharedLibrary(std::string name, void* handle) : name_(std::move(name)), handle_(handle) {}
    [[nodiscard]] void* symbol(const char* name) const;
    [[noreturn]] void endForMissingFunction(const char* function) const;

    std::string name_;
    void* handle_;
};

}  // namespace sentrel::platform
