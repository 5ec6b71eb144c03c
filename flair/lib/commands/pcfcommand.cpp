/*
 * Runs the pcf command: it parses the command line (help, -A architecture lists, an input and an
 * optional output), expands wildcards in the input, and streams the modules of every file into one
 * pattern file. Output goes into the out and err strings the caller passes, and the return value
 * is the exit status, 0 or 1. After a successful write, err gets the notes from reading, the
 * machines read with their sigmake switches and, where needed, per-processor advice; out gets a
 * one-line summary.
 */
#include "commands/pcfcommand.h"

#include "flirt/pat.h"
#include "io/files.h"
#include "io/mappedfile.h"
#include "patterns/inputfile.h"

#include <algorithm>
#include <utility>

namespace flair {

namespace {

const char kUsage[] =
    "usage: pcf [-h] [-A <arch>[,<arch>...]] <input> [<output.pat>]\n"
    "  Makes a FLIRT pattern file from the code in COFF, ELF, OMF and Mach-O objects.\n"
    "  <input>       a library (Microsoft .lib; System V, GNU or BSD ar .a; OMF .lib of\n"
    "                Microsoft, Borland, Watcom, Digital Mars, MetaWare; a universal Mach-O\n"
    "                file of one library per architecture) or an object: COFF (regular or\n"
    "                bigobj), ELF relocatable (ELF32/ELF64, either byte order), OMF or\n"
    "                Mach-O relocatable; '*' and '?' in the file name take every matching\n"
    "                file, in name order, into one pattern file\n"
    "  <output.pat>  the pattern file; default: the input's name with .pat\n"
    "  -A <arch>     read only these architectures of Mach-O files (x86_64, x86_64h, arm64,\n"
    "                arm64e, armv6, armv7, armv7s, i386...; several with commas); without it\n"
    "                every slice of a universal file is read\n"
    "  -h            show this text\n"
    "  Machines read: COFF i386, AMD64, ARM Thumb-2, ARM64; ELF i386, x86-64, ARM (A32 and\n"
    "  Thumb), AArch64, MIPS32 o32 (both byte orders), 32-bit PowerPC; OMF x86 16-bit and\n"
    "  i386 (Phar Lap Easy OMF-386 too); Mach-O x86_64, arm64 and arm64e, ARM (armv6, armv7,\n"
    "  armv7s: A32 and Thumb), i386. The machines read are named on standard error with the\n"
    "  sigmake -p switch for them; where they need different processors in IDA, pcf says\n"
    "  which -A switches make one pattern file per processor. Members for other machines,\n"
    "  members and OMF modules that cannot be read and code sections that cannot be read are\n"
    "  skipped with a note, and so are members compiled for link-time code generation (cl /GL,\n"
    "  clang -flto), which hold no machine code; a library without code (import or data only)\n"
    "  gives a file of just \"---\". Exit status: 0 when the pattern file was written, 1 on an\n"
    "  error (no library or object, members that cannot be found, a lone object that cannot be\n"
    "  read or is for another machine, a library none of whose objects could be read or whose\n"
    "  code is all link-time code generation output, nothing of the -A architectures), and\n"
    "  then nothing is written.\n";

// The architecture names -A takes: those of the Mach-O machines pcf reads.
const char* const kArchitectures[] = {"i386", "x86_64", "x86_64h", "arm64", "arm64e", "armv4t", "armv5", "armv6", "armv6m",
                                      "armv7", "armv7f", "armv7s", "armv7k", "armv7m", "armv7em", "armv8"};

// Appends a prefixed line to err and returns 1, so callers can return it as the exit status.
int Fail(std::string& err, const std::string& message)
{
    err += "pcf: " + message + "\n";
    return 1;
}

// The extension is replaced only when the last dot lies inside the final name and not at its
// start: a final name lib.a gives lib.pat, while a dot only in a directory name or a leading dot
// gets .pat appended.
std::string WithPatExtension(const std::string& path)
{
    size_t nameStart = 0;
    for (size_t i = 0; i < path.size(); ++i) {
        if (IsPathSeparator(path[i]))
            nameStart = i + 1;
    }
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot <= nameStart)
        return path + ".pat";
    return path.substr(0, dot) + ".pat";
}

// The sigmake switch for the header's processor: IDA offers a signature only for its processor.
std::string ProcessorSwitch(const std::string& machine)
{
    // A machine shorter than the prefix compares unequal; every machine not matched, x86 included,
    // gets -p386.
    auto starts = [&](const char* prefix) { return machine.compare(0, std::char_traits<char>::length(prefix), prefix) == 0; };
    if (starts("ARM") || starts("AArch64") || starts("arm"))
        return "-parm";
    if (starts("MIPS"))
        return "-pmips";
    if (starts("PowerPC"))
        return "-pppc";
    return "-p386";
}

// "-A x86_64,arm64": each name one pcf reads.
bool ParseArchitectures(const std::string& list, std::vector<std::string>& architectures, std::string& error)
{
    if (list.empty()) {
        error = "-A needs architectures, as in -A x86_64 or -A arm64,arm64e";
        return false;
    }
    // The loop runs while start <= size, so a trailing or doubled comma gives an empty name, which
    // is refused as unknown. For "x86_64,arm64" (12 characters) it takes x86_64, then arm64, and
    // stops with start at 13.
    for (size_t start = 0; start <= list.size();) {
        size_t end = list.find(',', start);
        if (end == std::string::npos)
            end = list.size();
        const std::string name = list.substr(start, end - start);
        bool known = false;
        for (const char* architecture : kArchitectures)
            known = known || name == architecture;
        if (!known) {
            error = "-A: unknown architecture '" + name + "' (x86_64, x86_64h, arm64, arm64e, armv6, armv7, armv7s, i386...)";
            return false;
        }
        // Names are appended, so several -A switches add up, and repeats are kept.
        architectures.push_back(name);
        start = end + 1;
    }
    return true;
}

// Where the Mach-O machines read need different processors in IDA, one pattern file per
// processor is what a signature can use: which -A and sigmake -p switches make them.
std::string ProcessorAdvice(const std::vector<std::string>& machines)
{
    const std::string suffix = " (Mach-O)";
    // Groups keep the order in which their processor was first met.
    std::vector<std::pair<std::string, std::string>> groups;   // switch, architectures
    for (const std::string& machine : machines) {
        const std::string processor = ProcessorSwitch(machine);
        auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == processor; });
        if (group == groups.end())
            group = groups.insert(groups.end(), {processor, ""});
        // Only names ending in " (Mach-O)" add an architecture, with the suffix cut off: "arm64
        // (Mach-O)" adds arm64 to the -parm group.
        const bool macho = machine.size() > suffix.size() && machine.compare(machine.size() - suffix.size(), suffix.size(), suffix) == 0;
        if (macho)
            group->second += (group->second.empty() ? "" : ",") + machine.substr(0, machine.size() - suffix.size());
    }
    // No advice when all machines share one processor, or when no group holds a Mach-O
    // architecture, since -A selects only Mach-O slices.
    if (groups.size() < 2 || std::none_of(groups.begin(), groups.end(), [](const auto& g) { return !g.second.empty(); }))
        return "";
    std::string line = "pcf: these machines need different processors in IDA: make one pattern file for each:";
    for (size_t i = 0; i < groups.size(); ++i) {
        line += (i == 0 ? " " : "; ");
        // A group with no Mach-O architecture cannot be chosen with -A, so it is named as the
        // other inputs.
        line += groups[i].second.empty() ? "the other inputs" : "pcf -A " + groups[i].second;
        line += " with sigmake " + groups[i].first;
    }
    return line + "\n";
}

// The input, the output and the -A architectures from the command line. Returns -1 when the run
// goes on, otherwise the exit status (usage shown, or a bad command line).
int ParseArguments(const std::vector<std::string>& arguments, std::string& input, std::string& output,
                   std::vector<std::string>& architectures, std::string& out, std::string& err)
{
    std::vector<std::string> names;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Help wins at once, whatever other arguments come before or after it.
        if (argument == "-h" || argument == "-?" || argument == "/?" || argument == "--help") {
            out += kUsage;
            return 0;
        }
        // Both "-Ax86_64" and "-A x86_64" work; a trailing "-A" with nothing after it leaves an
        // empty list, which ParseArchitectures refuses.
        if (argument.compare(0, 2, "-A") == 0) {
            std::string list = argument.substr(2), error;
            if (list.empty() && i + 1 < arguments.size())
                list = arguments[++i];
            if (!ParseArchitectures(list, architectures, error))
                return Fail(err, error);
            continue;
        }
        // A lone "-" is taken as a file name, not a switch.
        if (argument.size() > 1 && argument[0] == '-')
            return Fail(err, "unknown switch " + argument + "\n" + kUsage);
        names.push_back(argument);
    }
    if (names.empty() || names.size() > 2)
        return Fail(err, std::string(names.empty() ? "no input given" : "too many arguments") + "\n" + kUsage);
    input = names[0];
    // A name derived from a wildcard input would itself hold wildcards, so the output must be
    // named.
    if (names.size() < 2 && HasWildcards(input))
        return Fail(err, input + ": name the output file when the input has wildcards");
    output = names.size() == 2 ? names[1] : WithPatExtension(input);
    return -1;
}

// The modules of every file, written to the pattern file. Lines are written out object by
// object, so that only one object's modules are held at a time, and the text goes to the file
// in pieces, so that it is never held whole either. The text is the pattern file's: each line
// and CRLF, then "---". The file takes the output's name only once it is complete.
bool WritePatternFile(const std::vector<std::string>& files, const std::vector<std::string>& architectures,
                      const std::string& output, std::vector<std::string>& notes, std::vector<std::string>& machines,
                      size_t& moduleCount, std::string& error)
{
    AtomicFile pat;
    if (!pat.Create(output, error))
        return false;
    // 64 KiB pieces; twice that is reserved because one object's lines can push the text past the
    // threshold before it is flushed.
    constexpr size_t kPiece = 64 << 10;
    std::string text, writeError;
    moduleCount = 0;
    auto write = [&](std::vector<PatModule>& modules) {
        for (const PatModule& module : modules) {
            AppendPatLine(text, module);
            text += "\r\n";
        }
        moduleCount += modules.size();
        // After a first failed write, later pieces are dropped without writing while reading and
        // counting go on; the error is reported at the end.
        if (text.size() >= kPiece) {
            if (writeError.empty())
                pat.Write(text, writeError);
            text.clear();
        }
    };
    text.reserve(2 * kPiece);
    for (const std::string& file : files) {
        MappedFile data;
        // The first file that cannot be opened or read ends the run before Commit, so the output
        // name is never given.
        if (!data.Open(file, error, true) || !ModulesFromFile(data.Data(), data.Size(), file, write, notes, error, &machines, &architectures))
            return false;
    }
    text += "---\r\n";
    // An earlier piece's write error takes precedence over anything from the final write or
    // Commit.
    if (!writeError.empty() || !pat.Write(text, error) || !pat.Commit(error)) {
        if (!writeError.empty())
            error = writeError;
        return false;
    }
    return true;
}

// "pcf: machines read: ..." with the sigmake switch for each.
std::string MachinesLine(const std::vector<std::string>& machines)
{
    // "machines" is plural only with more than one entry.
    std::string line = "pcf: machine" + std::string(machines.size() > 1 ? "s" : "") + " read:";
    for (size_t i = 0; i < machines.size(); ++i)
        line += (i == 0 ? " " : ", ") + machines[i] + " (sigmake " + ProcessorSwitch(machines[i]) + ")";
    return line + "\n";
}

}  // namespace

int RunPcf(const std::vector<std::string>& arguments, std::string& out, std::string& err)
{
    std::string input, output;
    std::vector<std::string> architectures;
    // -1 means go on; 0 is the help exit and 1 a command-line error.
    const int status = ParseArguments(arguments, input, output, architectures, out, err);
    if (status >= 0)
        return status;

    std::vector<std::string> files;
    std::string error;
    if (!ExpandWildcards(input, files, error))
        return Fail(err, error);
    std::vector<std::string> notes;
    std::vector<std::string> machines;
    size_t moduleCount = 0;
    if (!WritePatternFile(files, architectures, output, notes, machines, moduleCount, error))
        return Fail(err, error);
    for (const std::string& note : notes)
        err += "pcf: " + note + "\n";
    // Machine lines are written only when some machine was read, as with a library of only import
    // or data members there may be none.
    if (!machines.empty())
        err += MachinesLine(machines) + ProcessorAdvice(machines);
    // The summary counts the files the wildcard expansion gave, not only those with code.
    out += output + ": " + std::to_string(moduleCount) + " modules from " + std::to_string(files.size()) +
           (files.size() == 1 ? " file\n" : " files\n");
    return 0;
}

}  // namespace flair
