// sigdump: prints a FLIRT signature file in readable form. The command line is described in
// sigdump.h; the work is done in the flair library.
#include "commands/sigdump.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string out, err;
    int status = flair::RunSigdump(args, out, err);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    return status;
}
