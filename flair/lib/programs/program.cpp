/*
 * Turns a program file into a Program by looking at its leading bytes. "\x7F" "ELF", "MZ" or a
 * Mach-O or universal header picks the format reader, and an MZ file is routed further by the
 * signature found at e_lfanew. On success, sections and symbols are sorted by address. On failure,
 * out is reset to an empty Program. The Machine helpers map the enum to code alignment, names and
 * IDA processor numbers, and MachineFromName inverts MachineName over the same seven values.
 */
#include "programs/program.h"

#include "programs/programbytes.h"

#include "objects/macho/macho.h"
#include "objects/macho/universal.h"

namespace flair {

namespace {

void SortProgram(Program& out)
{
    // A stable sort keeps entries that share an address, such as several symbols at one place, in
    // the order their reader produced them.
    std::stable_sort(out.sections.begin(), out.sections.end(),
                     [](const ProgramSection& a, const ProgramSection& b) { return a.address < b.address; });
    std::stable_sort(out.symbols.begin(), out.symbols.end(),
                     [](const ProgramSymbol& a, const ProgramSymbol& b) { return a.address < b.address; });
}

// A DOS header leads to a PE or LE header at e_lfanew when one is there, and is a DOS program
// of its own otherwise. A 16-bit Windows or OS/2 program (NE, LX) is refused by name.
bool ReadDosFamily(const ProgramBytes& in, const std::string& fileName, Program& out, std::string& error)
{
    // e_lfanew is the dword at 0x3C of the 64-byte DOS header. When the input is shorter than 0x40
    // bytes, header is 0, beyond is false, and the file is read as plain MZ.
    const uint64_t header = in.Has(0, 0x40) ? in.U32(0x3C) : 0;
    // An offset below 0x40 would point back into the DOS header. Has also keeps the signature
    // compares below within the input.
    const bool beyond = header >= 0x40 && in.Has(header, 4);
    if (beyond && std::memcmp(in.data + header, "PE\0\0", 4) == 0)
        return ReadPe(in, fileName, out, error);
    if (beyond && std::memcmp(in.data + header, "LE", 2) == 0)
        return ReadLe(in, header, fileName, out, error);
    if (beyond && (std::memcmp(in.data + header, "NE", 2) == 0 || std::memcmp(in.data + header, "LX", 2) == 0)) {
        error = fileName + ": offset " + std::to_string(header) + ": an " + std::string(reinterpret_cast<const char*>(in.data + header), 2) +
                " program (16-bit Windows or OS/2), which sigscan does not read";
        return false;
    }
    return ReadMz(in, fileName, out, error);
}

}  // namespace

unsigned CodeAlignment(Machine machine)
{
    switch (machine) {
    case Machine::I386:
    case Machine::Amd64:
        return 1;
    case Machine::Arm:
        return 2;
    default:
        // Arm64, Mips, PowerPc and PowerPc64 all land here with a step of 4.
        return 4;
    }
}

const char* MachineName(Machine machine)
{
    switch (machine) {
    case Machine::I386: return "i386";
    case Machine::Amd64: return "amd64";
    case Machine::Arm: return "arm";
    case Machine::Arm64: return "arm64";
    case Machine::Mips: return "mips";
    case Machine::PowerPc: return "ppc";
    case Machine::PowerPc64: return "ppc64";
    }
    // Reached only for a value outside the listed enumerators.
    return "?";
}

int IdaProcessor(Machine machine)
{
    switch (machine) {
    case Machine::I386:
    case Machine::Amd64: return 0;
    case Machine::Arm:
    case Machine::Arm64: return 13;
    case Machine::Mips: return 12;
    case Machine::PowerPc:
    case Machine::PowerPc64: return 15;
    }
    return -1;
}

bool MachineFromName(const std::string& name, Machine& machine)
{
    for (Machine m : {Machine::I386, Machine::Amd64, Machine::Arm, Machine::Arm64, Machine::Mips, Machine::PowerPc,
                      Machine::PowerPc64}) {
        if (name == MachineName(m)) {
            machine = m;
            return true;
        }
    }
    return false;
}

bool ReadProgram(const uint8_t* data, size_t size, const std::string& fileName, Program& out, std::string& error,
                 const ProgramChoice& choice)
{
    // Cleared first so nothing from an earlier use of out survives into this read.
    out = Program();
    ProgramBytes in{data, size, false};
    bool ok = false;
    if (in.Has(0, 4) && std::memcmp(data, "\x7F" "ELF", 4) == 0)
        ok = ReadElfProgram(in, fileName, out, error);
    else if (in.Has(0, 2) && data[0] == 'M' && data[1] == 'Z')
        ok = ReadDosFamily(in, fileName, out, error);
    else if (IsMachO(data, size) || IsUniversal(data, size))
        ok = ReadMachOProgram(in, fileName, choice, out, error);
    else
        error = fileName + ": not a program sigscan reads (PE, ELF, MZ, LE or Mach-O; a raw blob needs -b<base>)";
    if (!ok) {
        // A reader may have filled part of out before failing, so a false return always leaves out
        // empty.
        out = Program();
        return false;
    }
    SortProgram(out);
    return true;
}

uint64_t CodeBytes(const Program& program)
{
    uint64_t bytes = 0;
    // Sums only the bytes present in the input, since a section's size excludes its zero-filled
    // rest.
    for (const ProgramSection& s : program.sections)
        bytes += s.size;
    return bytes;
}

void RawProgram(size_t size, uint64_t base, Machine machine, bool bigEndian, Program& out)
{
    out = Program();
    out.format = "raw";
    out.machine = machine;
    out.bigEndian = bigEndian;
    // Only the three 64-bit machines get 8-byte pointers.
    out.pointerSize = (machine == Machine::Amd64 || machine == Machine::Arm64 || machine == Machine::PowerPc64) ? 8 : 4;
    // An empty blob gets no section, so CodeBytes reports 0 for it.
    if (size > 0) {
        ProgramSection section;
        section.name = "raw";
        section.address = base;
        section.offset = 0;
        section.size = size;
        out.sections.push_back(section);
    }
}

}  // namespace flair
