// sigdump: prints a FLIRT signature file in readable form.
//   sigdump [-s] <file.sig>...
// -s prints only "library: <name>" and "modules: <count>" per file.
// Exit status: 0 when every file was read, 2 when one could not be.
#include "flirt/sig.h"
#include "flirt/sigtext.h"
#include "io/files.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

void PrintUsage()
{
    std::fputs("usage: sigdump [-s] <file.sig>...\n"
               "  prints a FLIRT signature file (versions 5 to 10) in readable form\n"
               "  -s  only the library name and the module count\n",
               stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    bool summaryOnly = false;
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "-?" || arg == "--help") {
            PrintUsage();
            return 0;
        }
        if (arg == "-s") {
            summaryOnly = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "sigdump: unknown switch %s\n", arg.c_str());
            return 2;
        } else {
            std::vector<std::string> files;
            std::string error;
            if (!flair::ExpandWildcards(arg, files, error)) {
                std::fprintf(stderr, "sigdump: %s\n", error.c_str());
                return 2;
            }
            inputs.insert(inputs.end(), files.begin(), files.end());
        }
    }
    if (inputs.empty()) {
        PrintUsage();
        return 2;
    }
    int status = 0;
    for (const std::string& path : inputs) {
        std::string data, error;
        flair::SigFile sig;
        if (!flair::ReadWholeFile(path, data, error) || !flair::ParseSig(data, path, sig, error)) {
            std::fprintf(stderr, "sigdump: %s\n", error.c_str());
            status = 2;
            continue;
        }
        std::string text = flair::DumpSig(sig, path, summaryOnly);
        std::fwrite(text.data(), 1, text.size(), stdout);
    }
    return status;
}
