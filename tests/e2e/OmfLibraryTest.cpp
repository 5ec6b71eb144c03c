// A folder entry's "*.lib" brings OMF libraries too: a folder holding an OMF library (written
// here, two 16-bit modules) and a Microsoft one gives one pattern file with the functions of both
// and a signature that names them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "E2eSupport.h"
#include "omftestsupport.h"

namespace e2e {
namespace {

using OmfLibrary = E2eTest;

TEST_F(OmfLibrary, AFolderOfOmfAndCoffLibrariesGivesOneSignature)
{
    LayOut(PcfExe(), SigmakeExe());
    const std::string libs = JoinPath(root, "libs");
    PlaceLibrary("beta", "libs\\beta.lib");
    const omftest::Bytes omf =
        omftest::Library({omftest::SmallModule("omf_first", 0x21), omftest::SmallModule("omf_second", 0x43)}, 16);
    ASSERT_TRUE(WriteBytes(JoinPath(libs, "dos.lib"), std::string(omf.begin(), omf.end())));

    BrantleRun run;
    ASSERT_NO_FATAL_FAILURE(StartWithEntries(run, {libs}));
    ChainEnd end = GenerateAndWait(run);

    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.box.window, nullptr) << end.box.text;
    EXPECT_EQ(end.log, EntryLines({libs}) + PatAnnounce(0) + PatDone(0) + kSigAnnounce + SigDone(OutputPath()));
    std::vector<std::string> names;
    std::string error;
    ASSERT_TRUE(SignatureNames(OutputPath(), names, error)) << error;
    for (const char* name : {"_beta_mix", "_beta_clamp", "omf_first", "omf_second"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
}

}  // namespace
}  // namespace e2e
