// sigscan's score against a truth, read from the summary it writes to standard error:
//   sigscan: truth <file>: N functions, M library functions (...)
//   sigscan: right R, wrong W, missed S; ...
#pragma once

#include <cstdio>
#include <string>

namespace sigscanscore {

struct Score {
    size_t functions = 0;   // library functions the truth holds
    size_t right = 0, wrong = 0, missed = 0;
};

// False when the summary holds no score.
inline bool ReadScore(const std::string& err, Score& score)
{
    const size_t truth = err.find("sigscan: truth ");
    const size_t at = err.find("sigscan: right ");
    if (truth == std::string::npos || at == std::string::npos)
        return false;
    const size_t functions = err.find(" functions, ", truth);
    return functions != std::string::npos &&
           std::sscanf(err.c_str() + functions + 12, "%zu library functions", &score.functions) == 1 &&
           std::sscanf(err.c_str() + at, "sigscan: right %zu, wrong %zu, missed %zu", &score.right, &score.wrong,
                       &score.missed) == 3;
}

}  // namespace sigscanscore
