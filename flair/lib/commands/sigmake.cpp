#include "commands/sigmake.h"

#include "flirt/exc.h"
#include "flirt/pat.h"
#include "flirt/sig.h"
#include "io/files.h"
#include "signatures/sigbuild.h"

#include <cstdio>
#include <cstdlib>

namespace flair {

namespace {

const char kUsage[] =
    "usage: sigmake [switches] <input.pat>... <output.sig>\n"
    "  builds a FLIRT signature file from pattern files; inputs may be joined with '+' and\n"
    "  may hold the wildcards * and ?\n"
    "  -n<name>   library name (default \"Unnamed sample library\")\n"
    "  -x<file>   exclusions file (default: the output's name with .exc)\n"
    "  -a<hex>    application type bits (default FFFF)\n"
    "  -p<name>   processor in the header, which IDA matches against its own: 386 (default,\n"
    "             also x86-64), arm (also AArch64), mips, ppc\n"
    "  -v<n>      signature file version: 9 (default, read by every IDA from 6.x on) or 10\n"
    "  -z         compress the signature body (zlib)\n"
    "  -h         this text\n"
    "exit status: 0 signature written, 1 collisions left (see the .exc and .err files), 2 error\n";

// Position of the extension's dot in the last part of path, or npos.
size_t ExtensionDot(const std::string& path)
{
    for (size_t i = path.size(); i > 0; --i) {
        if (IsPathSeparator(path[i - 1]))
            return std::string::npos;
        if (path[i - 1] == '.')
            return i - 1;
    }
    return std::string::npos;
}

std::string WithoutExtension(const std::string& path)
{
    size_t dot = ExtensionDot(path);
    return dot == std::string::npos ? path : path.substr(0, dot);
}

// One input argument: "a+b+c" is three inputs unless a file has that very name.
std::vector<std::string> SplitInputs(const std::string& arg)
{
    if (arg.find('+') == std::string::npos || FileExists(arg))
        return {arg};
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t plus = arg.find('+'); plus != std::string::npos; plus = arg.find('+', start)) {
        parts.push_back(arg.substr(start, plus - start));
        start = plus + 1;
    }
    parts.push_back(arg.substr(start));
    return parts;
}

constexpr int kUsageShown = -1;

// The header's processor ids that IDA gives these processor modules.
bool ProcessorId(const std::string& name, uint8_t& id)
{
    if (name == "386" || name == "x86" || name == "x64")
        id = 0;
    else if (name == "arm")
        id = 13;
    else if (name == "mips")
        id = 12;
    else if (name == "ppc")
        id = 15;
    else
        return false;
    return true;
}

struct Options {
    std::string libraryName = "Unnamed sample library";
    std::string exclusions;
    uint16_t appTypes = 0xFFFF;
    uint8_t processor = 0;
    uint8_t version = 9;
    bool compress = false;
    std::vector<std::string> inputs;
    std::string output;
};

// Returns kSigmakeOk to go on, kUsageShown after -h, or an error status.
int ParseArguments(const std::vector<std::string>& args, Options& o, std::string& out, std::string& err)
{
    std::vector<std::string> files;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') {
            files.push_back(arg);
            continue;
        }
        char letter = arg[1];
        std::string value = arg.substr(2);
        bool takesValue = letter == 'n' || letter == 'x' || letter == 'a' || letter == 'v' || letter == 'p';
        if (takesValue && value.empty() && i + 1 < args.size())
            value = args[++i];  // "-n name" as well as "-nname"
        switch (letter) {
        case 'h':
        case '?':
            out += kUsage;
            return kUsageShown;
        case 'n':
            if (value.size() > 255) {
                err += "sigmake: the library name is longer than 255 bytes\n";
                return kSigmakeError;
            }
            o.libraryName = value;
            break;
        case 'x':
            if (value.empty()) {
                err += "sigmake: -x needs a file name\n";
                return kSigmakeError;
            }
            o.exclusions = value;
            break;
        case 'a': {
            char* end = nullptr;
            unsigned long bits = std::strtoul(value.c_str(), &end, 16);
            if (value.empty() || *end != '\0' || bits > 0xFFFF) {
                err += "sigmake: -a needs hexadecimal application type bits up to FFFF, not '" + value + "'\n";
                return kSigmakeError;
            }
            o.appTypes = static_cast<uint16_t>(bits);
            break;
        }
        case 'p':
            if (!ProcessorId(value, o.processor)) {
                err += "sigmake: -p needs the processor: 386, arm, mips or ppc, not '" + value + "'\n";
                return kSigmakeError;
            }
            break;
        case 'v':
            if (value != "9" && value != "10") {
                err += "sigmake: -v needs the signature file version, 9 or 10, not '" + value + "'\n";
                return kSigmakeError;
            }
            o.version = static_cast<uint8_t>(std::atoi(value.c_str()));
            break;
        case 'z':
            o.compress = true;
            break;
        default:
            err += "sigmake: unknown switch " + arg + "\n" + kUsage;
            return kSigmakeError;
        }
    }
    if (files.size() < 2) {
        err += std::string("sigmake: give at least one pattern file and the signature file\n") + kUsage;
        return kSigmakeError;
    }
    o.output = files.back();
    files.pop_back();
    if (ExtensionDot(o.output) == std::string::npos)
        o.output += ".sig";
    for (const std::string& arg : files) {
        for (std::string part : SplitInputs(arg)) {
            if (part.empty()) {
                err += "sigmake: empty input name in '" + arg + "'\n";
                return kSigmakeError;
            }
            if (!HasWildcards(part) && ExtensionDot(part) == std::string::npos && !PathExists(part))
                part += ".pat";
            std::vector<std::string> matches;
            std::string error;
            if (!ExpandWildcards(part, matches, error)) {
                err += "sigmake: " + error + "\n";
                return kSigmakeError;
            }
            o.inputs.insert(o.inputs.end(), matches.begin(), matches.end());
        }
    }
    if (o.exclusions.empty())
        o.exclusions = WithoutExtension(o.output) + ".exc";
    return kSigmakeOk;
}

}  // namespace

int RunSigmake(const std::vector<std::string>& args, std::string& out, std::string& err)
{
    Options o;
    int status = ParseArguments(args, o, out, err);
    if (status == kUsageShown)
        return kSigmakeOk;
    if (status != kSigmakeOk)
        return status;
    // An output that names a folder, a device or a pipe is refused before any work. The
    // exclusions file may be a pipe to read; it is checked where it is written.
    for (const std::string& output : {o.output, WithoutExtension(o.output) + ".err"}) {
        std::string error;
        if (!CanReplace(output, error)) {
            err += "sigmake: " + error + "\n";
            return kSigmakeError;
        }
    }

    std::vector<PatModule> modules;
    std::vector<InputSummary> summaries;
    for (const std::string& path : o.inputs) {
        std::string error;
        size_t before = modules.size();
        if (!ReadPatFile(path, modules, error)) {
            err += "sigmake: " + error + "\n";
            return kSigmakeError;
        }
        summaries.push_back({path, modules.size() - before});
        // The pattern tool writes just the closing line for a library without code (GUIDs,
        // imports only); such a file adds nothing, which is worth a word but is no error.
        if (modules.size() == before)
            out += "sigmake: " + path + ": no modules (a library without code); nothing from it\n";
    }
    if (modules.empty()) {
        err += "sigmake: the pattern files hold no modules (libraries without code); no signature file written\n";
        return kSigmakeError;
    }

    std::vector<ExcEntry> exclusions;
    std::string exclusionsRead;
    std::string oldExclusions;
    bool haveOldExclusions = false;
    if (PathExists(o.exclusions)) {
        std::string error;
        if (!ReadWholeFile(o.exclusions, oldExclusions, error)) {
            err += "sigmake: " + error + "\n";
            return kSigmakeError;
        }
        haveOldExclusions = true;
        if (FindExcHeader(oldExclusions) != std::string::npos) {
            out += "sigmake: " + o.exclusions + " still has its header lines; it is read once they are deleted\n";
        } else {
            if (!ParseExcText(oldExclusions, o.exclusions, exclusions, error)) {
                err += "sigmake: " + error + "\n";
                return kSigmakeError;
            }
            exclusionsRead = o.exclusions;
        }
    }

    BuildResult result;
    BuildSignature(std::move(modules), exclusions, o.version, result);
    std::string base = WithoutExtension(o.output);

    if (!result.collisions.empty()) {
        // Choices already made in an edited file stay: the new header and groups go after them.
        // An unedited file (its header still there) loses everything from the header on.
        std::string text;
        if (haveOldExclusions) {
            size_t header = FindExcHeader(oldExclusions);
            text = oldExclusions.substr(0, header);
            if (!text.empty() && text.back() != '\n')
                text += "\r\n";
        }
        text += ExcHeader();
        for (const std::vector<ExcEntry>& group : result.collisions)
            text += FormatExcGroup(group);
        std::string report = FormatBuildReport(summaries, result, exclusionsRead, o.exclusions);
        std::string error;
        if (!WriteFilesAtomically({{o.exclusions, text}, {base + ".err", report}}, error)) {
            err += "sigmake: " + error + "\n";
            return kSigmakeError;
        }
        // A signature left from an earlier run would pass for this one's.
        if (FileExists(o.output))
            std::remove(o.output.c_str());
        err += "sigmake: " + std::to_string(result.collisions.size()) + " collision group(s); see " + o.exclusions +
               " and " + base + ".err\n";
        return kSigmakeCollisions;
    }

    SigFile sig;
    sig.version = o.version;
    sig.libraryName = o.libraryName;
    sig.appTypes = o.appTypes;
    sig.processor = o.processor;
    if (o.compress)
        sig.features |= kFeatureCompressed;
    sig.leaves = std::move(result.leaves);
    if (sig.leaves.empty()) {
        err += "sigmake: no modules to write (the pattern files hold none, all were excluded, or none has a fixed "
               "byte in its pattern)\n";
        return kSigmakeError;
    }
    std::string data, error;
    if (!FormatSig(sig, data, error)) {
        err += "sigmake: " + o.output + ": " + error + "\n";
        return kSigmakeError;
    }
    if (!WriteFileAtomically(o.output, data, error)) {
        err += "sigmake: " + error + "\n";
        return kSigmakeError;
    }
    if (FileExists(base + ".err"))
        std::remove((base + ".err").c_str());  // the report of an earlier failed run no longer holds
    out += "sigmake: " + o.output + ": " + std::to_string(result.stats.modulesWritten) + " modules in " +
           std::to_string(result.stats.leaves) + " leaves from " + std::to_string(result.stats.modulesRead) +
           " patterns in " + std::to_string(summaries.size()) + " file(s)";
    if (result.stats.modulesWithoutFixedByte > 0)
        out += "; " + std::to_string(result.stats.modulesWithoutFixedByte) +
               " left out: no fixed byte in their pattern, they would match anywhere";
    out += "\n";
    return kSigmakeOk;
}

}  // namespace flair
