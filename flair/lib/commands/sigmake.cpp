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

// One switch (its letter and value; arg as given) into o. Returns kSigmakeOk to go on,
// kUsageShown after -h, or an error status.
int ApplySwitch(char letter, const std::string& value, const std::string& arg, Options& o, std::string& out,
                std::string& err)
{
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
        return kSigmakeOk;
    case 'x':
        if (value.empty()) {
            err += "sigmake: -x needs a file name\n";
            return kSigmakeError;
        }
        o.exclusions = value;
        return kSigmakeOk;
    case 'a': {
        char* end = nullptr;
        unsigned long bits = std::strtoul(value.c_str(), &end, 16);
        if (value.empty() || *end != '\0' || bits > 0xFFFF) {
            err += "sigmake: -a needs hexadecimal application type bits up to FFFF, not '" + value + "'\n";
            return kSigmakeError;
        }
        o.appTypes = static_cast<uint16_t>(bits);
        return kSigmakeOk;
    }
    case 'p':
        if (!ProcessorId(value, o.processor)) {
            err += "sigmake: -p needs the processor: 386, arm, mips or ppc, not '" + value + "'\n";
            return kSigmakeError;
        }
        return kSigmakeOk;
    case 'v':
        if (value != "9" && value != "10") {
            err += "sigmake: -v needs the signature file version, 9 or 10, not '" + value + "'\n";
            return kSigmakeError;
        }
        o.version = static_cast<uint8_t>(std::atoi(value.c_str()));
        return kSigmakeOk;
    case 'z':
        o.compress = true;
        return kSigmakeOk;
    default:
        err += "sigmake: unknown switch " + arg + "\n" + kUsage;
        return kSigmakeError;
    }
}

// The file arguments: the last is the output (".sig" added where it has no extension), the
// others the inputs, split at '+' and their wildcards expanded. Returns kSigmakeOk or an error
// status.
int TakeFiles(std::vector<std::string> files, Options& o, std::string& err)
{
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
    return kSigmakeOk;
}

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
        int status = ApplySwitch(letter, value, arg, o, out, err);
        if (status != kSigmakeOk)
            return status;
    }
    int status = TakeFiles(std::move(files), o, err);
    if (status != kSigmakeOk)
        return status;
    if (o.exclusions.empty())
        o.exclusions = WithoutExtension(o.output) + ".exc";
    return kSigmakeOk;
}

// Every input's modules into modules, with a summary of each. Returns kSigmakeOk or an error
// status.
int ReadInputs(const Options& o, std::vector<PatModule>& modules, std::vector<InputSummary>& summaries,
               std::string& out, std::string& err)
{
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
    return kSigmakeOk;
}

// The exclusions file as this run finds it.
struct Exclusions {
    bool present = false;         // the file exists
    std::string text;             // its text
    std::string read;             // its name where its entries were read (its header was gone), or ""
    std::vector<ExcEntry> entries;
};

// Reads the exclusions file, and its entries once its header is gone. Returns kSigmakeOk or an
// error status.
int ReadExclusions(const Options& o, Exclusions& x, std::string& out, std::string& err)
{
    if (!PathExists(o.exclusions))
        return kSigmakeOk;   // a folder or a device by that name is an error of the read below
    std::string error;
    if (!ReadWholeFile(o.exclusions, x.text, error)) {
        err += "sigmake: " + error + "\n";
        return kSigmakeError;
    }
    x.present = true;
    if (FindExcHeader(x.text) != std::string::npos) {
        out += "sigmake: " + o.exclusions + " still has its header lines; it is read once they are deleted\n";
        return kSigmakeOk;
    }
    if (!ParseExcText(x.text, o.exclusions, x.entries, error)) {
        err += "sigmake: " + error + "\n";
        return kSigmakeError;
    }
    x.read = o.exclusions;
    return kSigmakeOk;
}

// The exclusions file and the report of a build that left collisions; no signature file.
int WriteCollisions(const Options& o, const Exclusions& x, const std::vector<InputSummary>& summaries,
                    const BuildResult& result, std::string& err)
{
    std::string base = WithoutExtension(o.output);
    // Choices already made in an edited file stay: the new header and groups go after them.
    // An unedited file (its header still there) loses everything from the header on.
    std::string text;
    if (x.present) {
        size_t header = FindExcHeader(x.text);
        text = x.text.substr(0, header);
        if (!text.empty() && text.back() != '\n')
            text += "\r\n";
    }
    text += ExcHeader();
    for (const std::vector<ExcEntry>& group : result.collisions)
        text += FormatExcGroup(group);
    std::string report = FormatBuildReport(summaries, result, x.read, o.exclusions);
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

// The signature file of a build that settled every collision.
int WriteSignature(const Options& o, BuildResult& result, size_t inputCount, std::string& out, std::string& err)
{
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
    const std::string report = WithoutExtension(o.output) + ".err";
    if (FileExists(report))
        std::remove(report.c_str());  // the report of an earlier failed run no longer holds
    out += "sigmake: " + o.output + ": " + std::to_string(result.stats.modulesWritten) + " modules in " +
           std::to_string(result.stats.leaves) + " leaves from " + std::to_string(result.stats.modulesRead) +
           " patterns in " + std::to_string(inputCount) + " file(s)";
    if (result.stats.modulesWithoutFixedByte > 0)
        out += "; " + std::to_string(result.stats.modulesWithoutFixedByte) +
               " left out: no fixed byte in their pattern, they would match anywhere";
    out += "\n";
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
    status = ReadInputs(o, modules, summaries, out, err);
    if (status != kSigmakeOk)
        return status;
    Exclusions exclusions;
    status = ReadExclusions(o, exclusions, out, err);
    if (status != kSigmakeOk)
        return status;
    BuildResult result;
    BuildSignature(std::move(modules), exclusions.entries, o.version, result);
    if (!result.collisions.empty())
        return WriteCollisions(o, exclusions, summaries, result, err);
    return WriteSignature(o, result, summaries.size(), out, err);
}

}  // namespace flair
