/*
 * Produces random UUIDs as upper- or lower-case text through libuuid, looked up in the shared
 * library at the first use. The function table lives in a function-local static. loadUuidLibrary
 * forces that lookup early, and randomUuid reuses the same table.
 */
#include "sentrel/platform/uuid.h"

#include <uuid/uuid.h>

#include "sentrel/platform/run_time_libraries.h"
#include "sentrel/platform/shared_library.h"

namespace sentrel::platform {
namespace {

// libuuid's functions. The headers give only their types; naming a function directly would make
// the program link the library again.
struct UuidCalls {
    decltype(&::uuid_generate_random) generateRandom;
    decltype(&::uuid_unparse_upper) unparseUpper;
    decltype(&::uuid_unparse_lower) unparseLower;
};

const UuidCalls& uuidCalls() {
    // The lambda runs only once, for the first caller, and fills the table that every later call
    // returns.
    static const UuidCalls calls = [] {
        const SharedLibrary library = SharedLibrary::required(UUID_DEPENDENCY.soname);
        UuidCalls found{};
        library.require("uuid_generate_random", found.generateRandom);
        library.require("uuid_unparse_upper", found.unparseUpper);
        library.require("uuid_unparse_lower", found.unparseLower);
        return found;
    }();
    return calls;
}

}  // namespace

// The table is discarded; the call only forces the load.
void loadUuidLibrary() { (void)uuidCalls(); }

std::string randomUuid(UuidCase letterCase) {
    const UuidCalls& uuid = uuidCalls();
    uuid_t value;
    uuid.generateRandom(value);
    // Holds the 36 characters of the unparsed form and its terminating zero.
    char text[37];
    if (letterCase == UuidCase::upper) {
        uuid.unparseUpper(value, text);
    } else {
        uuid.unparseLower(value, text);
    }
    return std::string(text);
}

}  // namespace sentrel::platform
