// Where the tests find the built Brantle.exe.
#pragma once

#include <algorithm>
#include <string>

// BRANTLE_EXE is the program's Unix path; Wine shows the Unix root as drive Z:.
inline std::string ProgramPath()
{
    std::string path = std::string("Z:") + BRANTLE_EXE;
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}
