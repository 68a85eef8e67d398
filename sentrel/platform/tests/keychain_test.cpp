// The Secret Service keychain when its library cannot be used: the library is loaded at run time,
// and one that is missing, is no library, or lacks the keychain's functions makes every operation
// fail as an unreachable keychain does (the uninstall then cancels). Storing through a real
// keyring is tested end to end with the uninstall.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sentrel/platform/keychain.h"
#include "sentrel/tests/support/fixtures.h"

namespace sentrel::platform {
namespace {

struct UnusableLibraryCase {
    const char* name;
    std::string library;  // "<tmp>" stands for the test's temporary directory
};

void PrintTo(const UnusableLibraryCase& c, std::ostream* out) { *out << c.name; }

class UnusableSecretServiceLibrary : public ::testing::TestWithParam<UnusableLibraryCase> {};

TEST_P(UnusableSecretServiceLibrary, MakesEveryOperationFail) {
    testing::TempDir directory;
    testing::writeFile(directory / "libsecret-1.so.0", "not a shared object\n", 0644);
    std::string library = GetParam().library;
    if (library.rfind("<tmp>", 0) == 0) library = directory.path() + library.substr(5);

    std::unique_ptr<Keychain> keychain = secretServiceKeychain(library);
    const SecretBytes value(std::string_view("token"));
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt == 1 ? "first use" : "second use");
        EXPECT_FALSE(keychain->deleteGenericPassword("service", "account"));
        EXPECT_FALSE(keychain->addGenericPassword("service", "account", value));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, UnusableSecretServiceLibrary,
    ::testing::Values(UnusableLibraryCase{"missing_name", "libsentrel-no-such-library.so.0"},
                      UnusableLibraryCase{"missing_path", "<tmp>/absent/libsecret-1.so.0"},
                      UnusableLibraryCase{"not_a_shared_object", "<tmp>/libsecret-1.so.0"},
                      UnusableLibraryCase{"another_library", "libuuid.so.1"}),
    [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
}  // namespace sentrel::platform
