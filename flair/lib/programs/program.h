// Programs as the signature matcher sees them: the code sections to scan, where the machine's
// code may start, and the names the program itself gives to addresses.
//
// PE (.exe, .dll; PE32 and PE32+): sections with the execute or code flag, at image base + RVA;
// the COFF symbol table when the linker kept one, the export table, and the import address
// table (each slot named "__imp_<name>"). ELF executables and shared objects, 32 and 64 bits,
// either byte order: SHF_EXECINSTR sections (PT_LOAD segments with PF_X when there are no
// section headers) and the .symtab and .dynsym symbols. DOS MZ programs: the whole load module,
// loaded at paragraph 1000h (linear 10000h) with its relocations applied, 16-bit code. DOS/4G LE
// programs: the executable objects at their base addresses, built from their pages with their
// fixups applied. Mach-O executables, dynamic libraries and bundles (x86_64, arm64 and arm64e,
// ARM, i386), thin or one slice of a universal file: the sections with instructions, the symbol
// table, and the stubs and pointer slots named after the imports they stand for. A raw blob: one
// section at a given base.
//
// Every table is checked against the input once, when it is read; afterwards sections and names
// are used freely. A problem in a table the scan can do without (symbols, imports, exports) or
// in one code section costs that part and leaves a note; a file whose headers or section table
// cannot be read is an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace flair {

enum class Machine { I386, Amd64, Arm, Arm64, Mips, PowerPc, PowerPc64 };

struct ProgramSection {
    std::string name;
    uint64_t address = 0;        // virtual address of the first byte
    size_t offset = 0;           // of the bytes in the input
    size_t size = 0;             // bytes present in the input (a zero-filled rest is not scanned)
};

struct ProgramSymbol {
    uint64_t address = 0;
    std::string name;
    uint64_t size = 0;           // bytes, where the format says (ELF); 0 otherwise
    bool function = false;       // a function symbol (what --truth scores against)
    bool imported = false;       // an import address table slot: "__imp_<name as the DLL exports it>"
};

struct Program {
    std::string format;          // "PE32", "PE32+", "ELF32", "ELF64", "MZ", "LE", "Mach-O 32", "Mach-O 64", "raw"
    std::string architecture;    // Mach-O: the architecture read ("arm64e"); empty for the others
    Machine machine = Machine::I386;
    bool bigEndian = false;
    unsigned pointerSize = 4;    // 2 for the 16-bit code of a DOS MZ program
    // The program as loaded, where loading changes its bytes (MZ relocations, LE pages and
    // fixups): sections' offsets then index this instead of the input.
    std::vector<uint8_t> loaded;
    std::vector<ProgramSection> sections;   // executable ones, ascending address
    std::vector<ProgramSymbol> symbols;     // ascending address; several may share one
    // Address ranges [first, second) the loaded program occupies, code and data; empty when not
    // known (a raw blob). A reference that points outside them cannot be what a module means.
    std::vector<std::pair<uint64_t, uint64_t>> image;
    std::vector<std::string> notes;         // parts that could not be read: "<file>: ..."
};

// The step between addresses at which code may start: 1 on x86, 2 for ARM (Thumb), 4 for the
// other machines.
unsigned CodeAlignment(Machine machine);
const char* MachineName(Machine machine);
// IDA's processor number that a signature for the machine's code carries (0 x86 and AMD64,
// 13 ARM and AArch64, 12 MIPS, 15 PowerPC).
int IdaProcessor(Machine machine);
// "i386", "amd64", "arm", "arm64", "mips", "ppc", "ppc64", as MachineName gives them.
bool MachineFromName(const std::string& name, Machine& machine);

// Which slice of a universal Mach-O file to read: the architecture named (sigscan -A), else the
// first slice for the processor of a signature (IDA's number: 0 x86, 13 ARM), else the first.
// A thin Mach-O program of another architecture than the one named is an error.
struct ProgramChoice {
    std::string architecture;
    int processor = -1;
};

// Reads a PE, ELF, MZ, LE or Mach-O program. data must stay alive while out is used (sections
// point into it, or into out.loaded when that is not empty): ProgramData gives the bytes to scan.
// On error returns false and sets error to "<fileName>: <what>".
bool ReadProgram(const uint8_t* data, size_t size, const std::string& fileName, Program& out, std::string& error,
                 const ProgramChoice& choice = ProgramChoice());

// The bytes that sections' offsets index: the loaded program, or else the input data.
inline const uint8_t* ProgramData(const Program& program, const uint8_t* data)
{
    return program.loaded.empty() ? data : program.loaded.data();
}

// The bytes of the program's code sections.
uint64_t CodeBytes(const Program& program);

// Whether address lies in the program's image (true when the image is not known).
// In the header: a reference's targets are each looked up here, millions of times.
inline bool InImage(const Program& program, uint64_t address)
{
    if (program.image.empty())
        return true;
    for (const auto& range : program.image)
        if (address >= range.first && address < range.second)
            return true;
    return false;
}

// A blob of code at base, for the given machine and byte order.
void RawProgram(size_t size, uint64_t base, Machine machine, bool bigEndian, Program& out);

}  // namespace flair
