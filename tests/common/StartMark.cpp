// Built into every Windows test program. When BRANTLE_START_MARK names a file, the program
// creates it as soon as its own code runs: scripts/wine-test starts a program again only when
// that mark is missing, that is when Wine never got the program going, and never a program
// that ran, whatever its result.
#include <windows.h>

namespace {

struct StartMark {
    StartMark()
    {
        char path[MAX_PATH] = {};
        DWORD length = GetEnvironmentVariableA("BRANTLE_START_MARK", path, sizeof path);
        if (length == 0 || length >= sizeof path)
            return;
        // Programs this one starts are not test programs: they must not leave the mark.
        SetEnvironmentVariableA("BRANTLE_START_MARK", nullptr);
        HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
    }
};

StartMark startMark;

}  // namespace
