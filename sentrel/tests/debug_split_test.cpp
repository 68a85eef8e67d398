// The signed programs ship without their debug information, which sits in a file beside each one
// that the stripped program names: every request reads the peer's whole image, so the image
// holds only what runs, and the signature covers the stripped file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sentrel/platform/code_signature.h"
#include "sentrel/tests/support/outcomes.h"
#include "sentrel/tests/support/process.h"
#include "sentrel/tests/support/signed_fixtures.h"

namespace sentrel {
namespace {

using namespace sentrel::testing;

std::string sectionsOf(const std::string& path) {
    ProcessResult listing = runProgram({"/usr/bin/readelf", "-S", "-W", path}, {"LANG=C"});
    EXPECT_EQ(listing.exitCode, 0) << "readelf (binutils) is needed: " << listing.standardError;
    return listing.standardOutput;
}

TEST(DebugSplit, SignedProgramsCarryNoDebugInformationAndNameTheFileThatHoldsIt) {
    const std::vector<std::string> programs = {SIGNED_SENTREL, std::string(SENTREL_BINARY_DIR) + "/sentrel/daemon_loop_test",
                                               std::string(SENTREL_BINARY_DIR) + "/bench/request_bench"};
    for (const std::string& program : programs) {
        SCOPED_TRACE(program);
        const std::string sections = sectionsOf(program);
        EXPECT_EQ(sections.find(".debug_"), std::string::npos);
        EXPECT_NE(sections.find(".gnu_debuglink"), std::string::npos);
        EXPECT_TRUE(platform::validatedStaticSignature(program).has_value());

        ASSERT_TRUE(pathExists(program + ".debug"));
        EXPECT_NE(sectionsOf(program + ".debug").find(".debug_info"), std::string::npos);
        ProcessResult link = runProgram({"/usr/bin/readelf", "-p", ".gnu_debuglink", program}, {"LANG=C"});
        const std::string name = program.substr(program.rfind('/') + 1) + ".debug";
        EXPECT_NE(link.standardOutput.find(name), std::string::npos) << link.standardOutput;
    }
}

}  // namespace
}  // namespace sentrel
