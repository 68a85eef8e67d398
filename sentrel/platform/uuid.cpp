#include "sentrel/platform/uuid.h"

#include <uuid/uuid.h>

namespace sentrel::platform {

std::string randomUuid(UuidCase letterCase) {
    uuid_t value;
    uuid_generate_random(value);
    char text[37];
    if (letterCase == UuidCase::upper) {
        uuid_unparse_upper(value, text);
    } else {
        uuid_unparse_lower(value, text);
    }
    return std::string(text);
}

}  // namespace sentrel::platform
