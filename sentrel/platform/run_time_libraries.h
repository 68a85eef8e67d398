// The libraries the program loads by soname when a command first needs them (shared_library.h):
// each loader takes its soname from here, and the program's .note.dlopen (dlopen_note.h) is built
// from this same list, so that what packagers read cannot differ from what is loaded.
#pragma once

#include <unicode/uvernum.h>

#include <array>

#include "sentrel/platform/dlopen_note.h"

namespace sentrel::platform {

// ICU exports its functions under names that carry its major version (u_charType_72), so the
// program loads the one library of the version its headers name.
inline constexpr DlopenDependency UNICODE_DEPENDENCY{
    "libicuuc.so." U_ICU_VERSION_SHORT, "unicode",
    "Unicode text: policy names compared under canonical equivalence, other bytes decoded with replacement; "
    "serve loads it as it starts",
    DlopenPriority::required};

inline constexpr DlopenDependency ACL_DEPENDENCY{
    "libacl.so.1", "acl",
    "POSIX ACL checks of the files and directories that serve and the privileged commands rely on",
    DlopenPriority::required};

inline constexpr DlopenDependency UUID_DEPENDENCY{
    "libuuid.so.1", "uuid", "unique names of the files that serve and the commands stage before a rename",
    DlopenPriority::required};

inline constexpr DlopenDependency PASSWORD_PROMPT_DEPENDENCY{
    "libbsd.so.0", "password-prompt",
    "passwords read from the controlling terminal by provision, unlock and the keychain restore",
    DlopenPriority::required};

// The restore is a question uninstall asks, of use only where a desktop keyring serves the Secret
// Service; without the library, answering no still uninstalls.
inline constexpr DlopenDependency SECRET_SERVICE_DEPENDENCY{
    "libsecret-1.so.0", "keychain",
    "the token restored to the login keyring through the Secret Service, if asked for at uninstall",
    DlopenPriority::suggested};

inline constexpr std::array<DlopenDependency, 5> RUN_TIME_LIBRARIES = {
    UNICODE_DEPENDENCY, ACL_DEPENDENCY, UUID_DEPENDENCY, PASSWORD_PROMPT_DEPENDENCY, SECRET_SERVICE_DEPENDENCY};

}  // namespace sentrel::platform
