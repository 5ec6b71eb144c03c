/*
 * Runs the sigdump command in-process: switches and file arguments are parsed first, with each
 * file argument wildcard-expanded, then every file is read, parsed and dumped in turn. A switch
 * error or bad wildcard stops before any output; a file that cannot be read or parsed only adds a
 * message and the error status while the rest are still printed.
 */
#include "commands/sigdump.h"

#include "flirt/sig.h"
#include "flirt/sigtext.h"
#include "io/files.h"

namespace flair {

namespace {

const char kUsage[] =
    "usage: sigdump [-s] <file.sig>...\n"
    "  prints a FLIRT signature file (versions 5 to 10) in readable form\n"
    "  -s  only the library name and the module count\n";

}  // namespace

int RunSigdump(const std::vector<std::string>& args, std::string& out, std::string& err)
{
    bool summaryOnly = false;
    std::vector<std::string> inputs;
    // Switches and files may be mixed in any order; -s anywhere applies to every file.
    for (const std::string& arg : args) {
        if (arg == "-h" || arg == "-?" || arg == "--help") {
            out += kUsage;
            return kSigdumpOk;
        }
        if (arg == "-s") {
            summaryOnly = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            err += "sigdump: unknown switch " + arg + "\n";
            return kSigdumpError;
        } else {
            std::vector<std::string> files;
            std::string error;
            // One argument that matches nothing ends the whole run before any file is read.
            if (!ExpandWildcards(arg, files, error)) {
                err += "sigdump: " + error + "\n";
                return kSigdumpError;
            }
            inputs.insert(inputs.end(), files.begin(), files.end());
        }
    }
    // No files at all prints usage to out, yet returns the error status.
    if (inputs.empty()) {
        out += kUsage;
        return kSigdumpError;
    }
    int status = kSigdumpOk;
    for (const std::string& path : inputs) {
        std::string data, error;
        SigFile sig;
        // ParseSig runs only after a successful read; either failure leaves its message in error.
        if (!ReadWholeFile(path, data, error) || !ParseSig(data, path, sig, error)) {
            err += "sigdump: " + error + "\n";
            status = kSigdumpError;
            continue;
        }
        out += DumpSig(sig, path, summaryOnly);
    }
    return status;
}

}  // namespace flair
