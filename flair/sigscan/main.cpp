// sigscan: applies FLIRT signatures to a program as IDA does, prints the names applied and,
// given the program's own symbols, scores the signature. The command line is described in
// sigscan.h; the work is done in the flair library.
#include "commands/sigscan.h"
#include "io/largepages.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    flair::StartOnLargePages(argv);
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string out, err;
    int status = flair::RunSigscan(args, out, err);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    return status;
}
