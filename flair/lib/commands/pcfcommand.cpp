#include "commands/pcfcommand.h"

#include "flirt/pat.h"
#include "io/files.h"
#include "io/mappedfile.h"
#include "patterns/inputfile.h"

namespace flair {

namespace {

const char kUsage[] =
    "usage: pcf [-h] <input> [<output.pat>]\n"
    "  Makes a FLIRT pattern file from the code in COFF, ELF and OMF objects.\n"
    "  <input>       a library (Microsoft .lib; System V, GNU or BSD ar .a; OMF .lib of\n"
    "                Microsoft, Borland, Watcom, Digital Mars, MetaWare) or an object: COFF\n"
    "                (regular or bigobj), ELF relocatable (ELF32/ELF64, either byte order)\n"
    "                or OMF;\n"
    "                '*' and '?' in the file name take every matching file, in name order,\n"
    "                into one pattern file\n"
    "  <output.pat>  the pattern file; default: the input's name with .pat\n"
    "  -h            show this text\n"
    "  Machines read: COFF i386, AMD64, ARM Thumb-2, ARM64; ELF i386, x86-64, ARM (A32 and\n"
    "  Thumb), AArch64, MIPS32 o32 (both byte orders), 32-bit PowerPC; OMF x86 16-bit and\n"
    "  i386 (Phar Lap Easy OMF-386 too). The machines read are named on standard error with\n"
    "  the sigmake -p switch for them. Members for other machines, members and OMF modules\n"
    "  that cannot be read and code sections that cannot be read are skipped with a note, and\n"
    "  so are members compiled for link-time code generation (cl /GL, clang -flto), which hold\n"
    "  no machine code; a library without code (import or data only) gives a file of just\n"
    "  \"---\". Exit status: 0 when the pattern file was written, 1 on an error (no library or\n"
    "  object, members that cannot be found, a lone object that cannot be read or is for\n"
    "  another machine, a library whose code is all link-time code generation output),\n"
    "  and then nothing is written.\n";

int Fail(std::string& err, const std::string& message)
{
    err += "pcf: " + message + "\n";
    return 1;
}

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
    auto starts = [&](const char* prefix) { return machine.compare(0, std::char_traits<char>::length(prefix), prefix) == 0; };
    if (starts("ARM") || starts("AArch64"))
        return "-parm";
    if (starts("MIPS"))
        return "-pmips";
    if (starts("PowerPC"))
        return "-pppc";
    return "-p386";
}

// The input and the output from the command line. Returns -1 when the run goes on, otherwise
// the exit status (usage shown, or a bad command line).
int ParseArguments(const std::vector<std::string>& arguments, std::string& input, std::string& output, std::string& out,
                   std::string& err)
{
    std::vector<std::string> names;
    for (const std::string& argument : arguments) {
        if (argument == "-h" || argument == "-?" || argument == "/?" || argument == "--help") {
            out += kUsage;
            return 0;
        }
        if (argument.size() > 1 && argument[0] == '-')
            return Fail(err, "unknown switch " + argument + "\n" + kUsage);
        names.push_back(argument);
    }
    if (names.empty() || names.size() > 2)
        return Fail(err, std::string(names.empty() ? "no input given" : "too many arguments") + "\n" + kUsage);
    input = names[0];
    if (names.size() < 2 && HasWildcards(input))
        return Fail(err, input + ": name the output file when the input has wildcards");
    output = names.size() == 2 ? names[1] : WithPatExtension(input);
    return -1;
}

// The modules of every file, written to the pattern file. Lines are written out object by
// object, so that only one object's modules are held at a time, and the text goes to the file
// in pieces, so that it is never held whole either. The text is the pattern file's: each line
// and CRLF, then "---". The file takes the output's name only once it is complete.
bool WritePatternFile(const std::vector<std::string>& files, const std::string& output, std::vector<std::string>& notes,
                      std::vector<std::string>& machines, size_t& moduleCount, std::string& error)
{
    AtomicFile pat;
    if (!pat.Create(output, error))
        return false;
    constexpr size_t kPiece = 64 << 10;
    std::string text, writeError;
    moduleCount = 0;
    auto write = [&](std::vector<PatModule>& modules) {
        for (const PatModule& module : modules) {
            AppendPatLine(text, module);
            text += "\r\n";
        }
        moduleCount += modules.size();
        if (text.size() >= kPiece) {
            if (writeError.empty())
                pat.Write(text, writeError);
            text.clear();
        }
    };
    text.reserve(2 * kPiece);
    for (const std::string& file : files) {
        MappedFile data;
        if (!data.Open(file, error, true) || !ModulesFromFile(data.Data(), data.Size(), file, write, notes, error, &machines))
            return false;
    }
    text += "---\r\n";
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
    std::string line = "pcf: machine" + std::string(machines.size() > 1 ? "s" : "") + " read:";
    for (size_t i = 0; i < machines.size(); ++i)
        line += (i == 0 ? " " : ", ") + machines[i] + " (sigmake " + ProcessorSwitch(machines[i]) + ")";
    return line + "\n";
}

}  // namespace

int RunPcf(const std::vector<std::string>& arguments, std::string& out, std::string& err)
{
    std::string input, output;
    const int status = ParseArguments(arguments, input, output, out, err);
    if (status >= 0)
        return status;

    std::vector<std::string> files;
    std::string error;
    if (!ExpandWildcards(input, files, error))
        return Fail(err, error);
    std::vector<std::string> notes;
    std::vector<std::string> machines;
    size_t moduleCount = 0;
    if (!WritePatternFile(files, output, notes, machines, moduleCount, error))
        return Fail(err, error);
    for (const std::string& note : notes)
        err += "pcf: " + note + "\n";
    if (!machines.empty())
        err += MachinesLine(machines);
    out += output + ": " + std::to_string(moduleCount) + " modules from " + std::to_string(files.size()) +
           (files.size() == 1 ? " file\n" : " files\n");
    return 0;
}

}  // namespace flair
