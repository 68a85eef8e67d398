/*
 * Checks that a shared library loaded by its soname yields working typed function pointers, and
 * that a failed lookup leaves the caller's pointer alone. It also checks that a missing library is
 * reported with its name, and that an unusable one ends the program with code 5 and a fixed
 * message. Finally it checks that the Unicode call table is filled, and the rule for how much
 * output room UTF-8 repair needs.
 */
#include "sentrel/platform/shared_library.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "sentrel/platform/unicode.h"

namespace sentrel::platform {
namespace {

TEST(SharedLibrary, FindsTheFunctionsOfALibraryLoadedByItsSoname) {
    std::string problem;
    const std::optional<SharedLibrary> library = SharedLibrary::load("libc.so.6", problem);
    ASSERT_TRUE(library) << problem;
    decltype(&::getpid) found = nullptr;
    ASSERT_TRUE(library->resolve("getpid", found));
    // Matching this process's own pid proves the pointer reaches the real function, not merely
    // some symbol.
    EXPECT_EQ(found(), ::getpid());
    // Seeding with getppid lets the next check see that a failed resolve writes nothing.
    decltype(&::getpid) untouched = &::getppid;
    EXPECT_FALSE(library->resolve("sentrel_no_such_function", untouched));
    EXPECT_EQ(untouched, &::getppid);
}

TEST(SharedLibrary, AMissingLibraryIsAbsentWithTheLoadersReason) {
    std::string problem;
    EXPECT_FALSE(SharedLibrary::load("libsentrel-no-such-library.so.1", problem));
    EXPECT_NE(problem.find("libsentrel-no-such-library.so.1"), std::string::npos) << problem;
}

TEST(SharedLibrary, AnUnusableOneEndsTheProgramNamingItAndTheReason) {
    // The anchored pattern requires the message to be the whole of standard error, ending in one
    // newline.
    EXPECT_EXIT(endForUnusableLibrary("libsentrel-no-such-library.so.1", "it is not installed"),
                ::testing::ExitedWithCode(5),
                "^sentrel: shared library libsentrel-no-such-library.so.1 cannot be used: it is not installed\n$");
}

// The version the headers name is the one installed beside them, and it holds every function.
TEST(UnicodeCalls, FindEveryFunctionInTheLibraryTheProgramWasBuiltAgainst) {
    const UnicodeCalls& icu = unicodeCalls();
    // U+3000, the ideographic space, is a space separator, so a live call proves the table points
    // into the library.
    EXPECT_EQ(icu.charType(0x3000), U_SPACE_SEPARATOR);
    EXPECT_NE(icu.fromUtf8WithSubstitution, nullptr);
    EXPECT_NE(icu.toUtf8, nullptr);
    UErrorCode status = U_ZERO_ERROR;
    EXPECT_NE(icu.nfcInstance(&status), nullptr);
    EXPECT_TRUE(U_SUCCESS(status));
    EXPECT_NE(icu.normalize, nullptr);
}

TEST(Utf8WithReplacementInto, NeedsRoomForThreeBytesForEachByte) {
    const struct {
        const char* name;
        std::string bytes;
        std::size_t capacity;
        std::optional<std::string> written;
    } cases[] = {
        {"well-formed, room enough", "caf\xC3\xA9", 15, "caf\xC3\xA9"},
        {"ill-formed, room enough", "a\xFF", 6, "a\xEF\xBF\xBD"},
        {"empty", "", 0, ""},
        {"well-formed, one byte short", "abc", 8, std::nullopt},
        {"ill-formed, one byte short", "\xFF", 2, std::nullopt},
    };
    // Room must be three bytes per input byte, whatever is written: "abc" needs 9, so 8 fails even
    // though only 3 would be written, while 5 bytes fit in 15.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out(c.capacity, '\0');
        const std::optional<std::size_t> length = utf8WithReplacementInto(c.bytes, out.data(), out.size());
        ASSERT_EQ(length.has_value(), c.written.has_value());
        if (length) {
            EXPECT_EQ(out.substr(0, *length), *c.written);
        }
    }
}

}  // namespace
}  // namespace sentrel::platform
