// Tests that read the real files in ../shared (beside the repository) skip where that folder is
// absent, as in a user's clone. Under CI (the environment variable CI is "true") ../shared is
// always there, so a missing file can only mean a fault: such a test fails instead.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace sharedfiles {

inline bool MissingFilesFail()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

// ../shared/fixtures beside the repository (BRANTLE_SOURCE_DIR, which ctest sets), whether or
// not it is there.
inline std::string FixturesDir()
{
    const char* source = std::getenv("BRANTLE_SOURCE_DIR");
    return std::string(source != nullptr ? source : ".") + "/../shared/fixtures";
}

// The lines of a pattern file, without their line ends, up to its closing "---": the kit's
// files in ../shared have LF line ends, ours CRLF.
inline std::vector<std::string> PatternLines(const std::string& text)
{
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line == "---")
            break;
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

}  // namespace sharedfiles

// Ends the current test because `what` (a path, streamed) is missing: a skip, or under CI=true a
// failure. Put it in braces after an if.
#define SHARED_FILES_MISSING(what)                                                                       \
    if (sharedfiles::MissingFilesFail())                                                                 \
        FAIL() << (what) << " is missing; under CI=true the real files in ../shared must be present";     \
    else                                                                                                 \
        GTEST_SKIP() << (what) << " is absent (the real files live beside the project, in ../shared)"
