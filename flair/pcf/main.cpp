// pcf: COFF libraries and objects to a FLIRT pattern file (see pcfcommand.h).
#include "commands/pcfcommand.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::string out, err;
    int status = flair::RunPcf(arguments, out, err);
    std::fputs(out.c_str(), stdout);
    std::fputs(err.c_str(), stderr);
    return status;
}
