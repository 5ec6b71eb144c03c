// Tests that read the real files in ../shared (beside the repository) skip where that folder is
// absent, as in a user's clone. Under CI (the environment variable CI is "true") ../shared is
// always there, so a missing file can only mean a fault: such a test fails instead.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace sharedfiles {

inline bool MissingFilesFail()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace sharedfiles

// Ends the current test because `what` (a path, streamed) is missing: a skip, or under CI=true a
// failure. Put it in braces after an if.
#define SHARED_FILES_MISSING(what)                                                                       \
    if (sharedfiles::MissingFilesFail())                                                                 \
        FAIL() << (what) << " is missing; under CI=true the real files in ../shared must be present";     \
    else                                                                                                 \
        GTEST_SKIP() << (what) << " is absent (the real files live beside the project, in ../shared)"
