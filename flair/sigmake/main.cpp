// sigmake: FLIRT signature files from pattern files. The work is done by RunSigmake in the
// flair library; this only hands it the arguments and prints what it says.
#include "commands/sigmake.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string out, err;
    int status = flair::RunSigmake(args, out, err);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    return status;
}
