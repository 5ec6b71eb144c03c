#include "patterns/inputfile.h"

#include "io/readbytes.h"
#include "objects/archive.h"
#include "objects/coff/armrules.h"
#include "objects/coff/coff.h"
#include "objects/elf/elf.h"
#include "objects/macho/macho.h"
#include "objects/macho/universal.h"
#include "objects/omf/omf.h"
#include "patterns/coffmodules.h"
#include "patterns/elfmodules.h"
#include "patterns/machomodules.h"
#include "patterns/omfmodules.h"

#include <algorithm>
#include <iterator>

namespace flair {

namespace {

// Scratch space of one input file, kept so that its storage serves every member, and what
// became of its members.
struct Readers {
    CoffObject coff;
    ElfObject elf;
    MachObject macho;
    std::vector<std::string>* machines = nullptr;   // machines read so far, each once
    const std::vector<std::string>* architectures = nullptr;   // Mach-O architectures to read (-A); null: all
    std::string slice;           // "<arch> slice" while a universal file's slice is read
    bool linkTimeCode = false;   // the object last read was compiled for link-time code generation
    size_t objectsRead = 0;      // objects read, with code or without
    size_t objectsFailed = 0;    // objects skipped as unreadable or of another machine
    std::string firstFailure;    // the message of the first of them
    size_t linkTimeMembers = 0;
    size_t moduleCount = 0;
    std::vector<std::string> passedOver;   // architectures -A did not ask for, each once
};

std::string MemberPrefix(const std::string& fileName, const Readers& readers, const ArchiveMember* member)
{
    std::string prefix = fileName + ": ";
    if (!readers.slice.empty())
        prefix += readers.slice + ": ";
    if (member != nullptr)
        prefix += "member \"" + Printable(member->name) + "\": ";
    return prefix;
}

void NoteMachine(Readers& readers, const std::string& machine)
{
    if (readers.machines != nullptr && std::find(readers.machines->begin(), readers.machines->end(), machine) == readers.machines->end())
        readers.machines->push_back(machine);
}

std::string CoffMachineName(uint16_t machine)
{
    switch (machine) {
    case kMachineI386: return "i386 (COFF)";
    case kMachineAmd64: return "AMD64 (COFF)";
    case kMachineArmThumb2: return "ARM Thumb-2 (COFF)";
    case kMachineArm64: return "ARM64 (COFF)";
    default: return "machine " + Hex(machine) + " (COFF)";
    }
}

// A problem of a member: noted and skipped in an archive (and so is a universal file's slice
// that is one object), an error for a lone object.
bool MemberProblem(const std::string& fileName, Readers& readers, const ArchiveMember* member, const std::string& message,
                   std::vector<std::string>& notes, std::string& error)
{
    if (member == nullptr && readers.slice.empty()) {
        error = MemberPrefix(fileName, readers, member) + message;
        return false;
    }
    if (readers.objectsFailed++ == 0)
        readers.firstFailure = MemberPrefix(fileName, readers, member) + message;
    notes.push_back(MemberPrefix(fileName, readers, member) + message + (member != nullptr ? " (member skipped)" : " (slice skipped)"));
    return true;
}

// An object compiled for link-time code generation: an error alone, a note in an archive.
bool LinkTimeObject(const std::string& fileName, Readers& readers, const ArchiveMember* member, const std::string& message,
                    std::vector<std::string>& notes, std::string& error)
{
    readers.linkTimeCode = true;
    if (member == nullptr && readers.slice.empty()) {
        error = MemberPrefix(fileName, readers, member) + message;
        return false;
    }
    notes.push_back(MemberPrefix(fileName, readers, member) + message);
    return true;
}

void AddSectionNotes(const std::string& fileName, const Readers& readers, const ArchiveMember* member, size_t firstNote,
                     std::vector<std::string>& notes)
{
    for (size_t i = firstNote; i < notes.size(); ++i)
        notes[i] = MemberPrefix(fileName, readers, member) + notes[i] + " (section skipped)";
}

bool AddElfObject(const uint8_t* data, size_t size, uint64_t fileOffset, const std::string& fileName, const ArchiveMember* member,
                  Readers& readers, std::vector<PatModule>& modules, std::vector<std::string>& notes, std::string& error)
{
    ElfKind kind;
    std::string message;
    if (!ParseElf(data, size, fileOffset, readers.elf, kind, message) || kind == ElfKind::UnsupportedMachine)
        return MemberProblem(fileName, readers, member, message, notes, error);
    ++readers.objectsRead;
    NoteMachine(readers, ElfMachineName(readers.elf) + " (ELF)");
    const size_t firstNote = notes.size();
    BuildElfModules(data, readers.elf, modules, notes);
    AddSectionNotes(fileName, readers, member, firstNote, notes);
    return true;
}

// The architecture of a little-endian Mach-O header, "" where there is none to read.
std::string HeaderArchitecture(const uint8_t* data, size_t size)
{
    if (size < 12 || (ReadLittle32(data) & 0xFFFFFFFE) != 0xFEEDFACE)
        return "";
    return MachArchitectureName(ReadLittle32(data + 4), ReadLittle32(data + 8));
}

// Whether -A asks for the architecture; one it does not ask for is remembered for the message
// when nothing is left.
bool Wanted(Readers& readers, const std::string& architecture)
{
    if (readers.architectures == nullptr || architecture.empty() ||
        std::find(readers.architectures->begin(), readers.architectures->end(), architecture) != readers.architectures->end())
        return true;
    if (std::find(readers.passedOver.begin(), readers.passedOver.end(), architecture) == readers.passedOver.end())
        readers.passedOver.push_back(architecture);
    return false;
}

bool AddMachObject(const uint8_t* data, size_t size, uint64_t fileOffset, const std::string& fileName, const ArchiveMember* member,
                   Readers& readers, std::vector<PatModule>& modules, std::vector<std::string>& notes, std::string& error)
{
    if (!Wanted(readers, HeaderArchitecture(data, size)))
        return true;   // another architecture than -A asks for
    MachObject& object = readers.macho;
    MachKind kind;
    std::string message;
    if (!ParseMachO(data, size, fileOffset, object, kind, message) || kind == MachKind::UnsupportedMachine)
        return MemberProblem(fileName, readers, member, message, notes, error);
    ++readers.objectsRead;
    NoteMachine(readers, MachArchitectureName(object.cpuType, object.cpuSubtype) + " (Mach-O)");
    for (const std::string& note : object.notes)
        notes.push_back(MemberPrefix(fileName, readers, member) + note);
    const size_t firstNote = notes.size();
    BuildMachModules(data, object, modules, notes);
    AddSectionNotes(fileName, readers, member, firstNote, notes);
    return true;
}

// Parses one object (a whole file or an archive member) and adds its modules. A damaged
// member of an archive costs only that member, a damaged code section only that section: both
// are noted.
bool AddObject(const uint8_t* data, size_t size, uint64_t fileOffset, const std::string& fileName, const ArchiveMember* member,
               Readers& readers, std::vector<PatModule>& modules, std::vector<std::string>& notes, std::string& error)
{
    readers.linkTimeCode = false;
    if (IsElf(data, size))
        return AddElfObject(data, size, fileOffset, fileName, member, readers, modules, notes, error);
    if (IsMachO(data, size))
        return AddMachObject(data, size, fileOffset, fileName, member, readers, modules, notes, error);
    CoffObject& object = readers.coff;
    CoffKind kind;
    std::string message;
    if (!ParseCoff(data, size, fileOffset, object, kind, message))
        return MemberProblem(fileName, readers, member, message, notes, error);
    switch (kind) {
    case CoffKind::Object: {
        ++readers.objectsRead;
        NoteMachine(readers, CoffMachineName(object.machine));
        // The kit leaves out every object whose string table holds no name (only its size
        // field): on the real libraries exactly those objects are missing from its pattern files.
        if (object.stringTableSize <= 4)
            return true;
        const size_t firstNote = notes.size();
        BuildModules(data, object, modules, notes);
        AddSectionNotes(fileName, readers, member, firstNote, notes);
        return true;
    }
    case CoffKind::ImportMember:
    case CoffKind::NoCode:
        ++readers.objectsRead;
        return true;
    case CoffKind::LinkTimeCode:
        return LinkTimeObject(fileName, readers, member, message, notes, error);
    case CoffKind::UnsupportedMachine:
        return MemberProblem(fileName, readers, member, message, notes, error);
    }
    return true;
}

// The members of an archive at data[0, size), which lies at fileOffset in the file.
bool AddArchive(const uint8_t* data, size_t size, uint64_t fileOffset, const std::string& fileName, Readers& readers,
                const std::function<void(std::vector<PatModule>&)>& take, std::vector<std::string>& notes, std::string& error)
{
    std::vector<ArchiveMember> members;
    std::string message;
    const size_t firstNote = notes.size();
    // The archive reader's offsets count from the archive's start, which in a universal file
    // is the slice's: the prefix says where that is.
    const std::string prefix = readers.slice.empty() ? fileName + ": " : fileName + ": " + readers.slice + " at " + Hex(fileOffset) + ", ";
    if (!ReadArchive(data, size, members, notes, message)) {
        error = prefix + message;
        return false;
    }
    for (size_t i = firstNote; i < notes.size(); ++i)
        notes[i] = prefix + notes[i];
    std::vector<PatModule> modules;
    for (ArchiveMember member : members) {
        modules.clear();
        member.dataOffset += fileOffset;
        if (!AddObject(data + member.dataOffset - fileOffset, static_cast<size_t>(member.size), member.dataOffset, fileName, &member,
                       readers, modules, notes, error))
            return false;
        readers.linkTimeMembers += readers.linkTimeCode;
        readers.moduleCount += modules.size();
        if (!modules.empty())
            take(modules);
    }
    return true;
}

// One file, or one slice of a universal file: an archive or a lone object.
bool AddFile(const uint8_t* data, size_t size, uint64_t fileOffset, const std::string& fileName, Readers& readers,
             const std::function<void(std::vector<PatModule>&)>& take, std::vector<std::string>& notes, std::string& error)
{
    if (IsArchive(data, size))
        return AddArchive(data, size, fileOffset, fileName, readers, take, notes, error);
    std::vector<PatModule> modules;
    if (!AddObject(data, size, fileOffset, fileName, nullptr, readers, modules, notes, error))
        return false;
    readers.linkTimeMembers += readers.linkTimeCode;
    readers.moduleCount += modules.size();
    take(modules);
    return true;
}

// A universal file: its slices, or those -A names, each read as a file of its own.
bool AddUniversal(const uint8_t* data, size_t size, const std::string& fileName, Readers& readers,
                  const std::function<void(std::vector<PatModule>&)>& take, std::vector<std::string>& notes, std::string& error)
{
    std::vector<UniversalSlice> slices;
    std::string message;
    std::vector<std::string> sliceNotes;
    if (!ReadUniversal(data, size, slices, sliceNotes, message)) {
        error = fileName + ": " + message;
        return false;
    }
    if (slices.empty()) {
        // Nothing can be trusted: the first slice's reason, or a file of no slice at all.
        const std::string suffix = " (slice skipped)";
        error = fileName + ": " + (sliceNotes.empty() ? std::string("byte offset 0x4: a universal file of no slices")
                                                      : sliceNotes.front().substr(0, sliceNotes.front().size() - suffix.size()) +
                                                            "; no slice can be read");
        return false;
    }
    for (const std::string& note : sliceNotes)
        notes.push_back(fileName + ": " + note);
    for (const UniversalSlice& slice : slices) {
        if (!Wanted(readers, slice.architecture))
            continue;
        readers.slice = slice.architecture + " slice";
        const bool ok = AddFile(data + slice.offset, static_cast<size_t>(slice.size), slice.offset, fileName, readers, take, notes, error);
        readers.slice.clear();
        if (!ok)
            return false;
    }
    return true;
}

// An OMF library or object: its modules in file order. It has the same .lib extension as a
// Microsoft library but is no archive.
bool AddOmfFile(const uint8_t* data, size_t size, const std::string& fileName,
                const std::function<void(std::vector<PatModule>&)>& take, std::vector<std::string>& notes,
                std::string& error, Readers& readers)
{
    std::vector<PatModule> modules;
    auto build = [&](OmfModule& module) {
        if (module.import)
            return;
        bool use32 = module.easyOmf;
        for (const OmfPiece& piece : module.pieces)
            use32 = use32 || (piece.code && piece.use32);
        NoteMachine(readers, use32 ? "i386 (OMF)" : "x86 16-bit (OMF)");
        modules.clear();
        BuildOmfModules(module, modules);
        if (!modules.empty())
            take(modules);
    };
    return ReadOmf(data, size, fileName, build, notes, error);
}

}  // namespace

bool ModulesFromFile(const uint8_t* data, size_t size, const std::string& fileName,
                     const std::function<void(std::vector<PatModule>&)>& take, std::vector<std::string>& notes,
                     std::string& error, std::vector<std::string>* machines, const std::vector<std::string>* architectures)
{
    Readers readers;
    readers.machines = machines;
    readers.architectures = architectures != nullptr && !architectures->empty() ? architectures : nullptr;
    if (IsOmf(data, size))
        return AddOmfFile(data, size, fileName, take, notes, error, readers);
    const bool ok = IsUniversal(data, size) ? AddUniversal(data, size, fileName, readers, take, notes, error)
                                            : AddFile(data, size, 0, fileName, readers, take, notes, error);
    if (!ok)
        return false;
    // A library built for link-time code generation has no machine code to give: asked for its
    // functions, pcf must fail rather than hand over an empty pattern file as a success.
    if (readers.linkTimeMembers > 0 && readers.moduleCount == 0) {
        error = fileName + ": no machine code: " + std::to_string(readers.linkTimeMembers) +
                (readers.linkTimeMembers == 1 ? " member was" : " members were") +
                " compiled for link-time code generation (cl /GL or LLVM bitcode) and no other member holds code;"
                " rebuild without /GL or -flto";
        return false;
    }
    // So must a library none of whose objects could be read (all damaged, or all for machines
    // pcf does not read).
    if (readers.objectsRead == 0 && readers.objectsFailed > 0) {
        error = readers.firstFailure + (readers.objectsFailed == 1 ? "; the library holds no other object"
                                                                   : "; none of its other " + std::to_string(readers.objectsFailed - 1) +
                                                                         " objects could be read either");
        return false;
    }
    if (readers.objectsRead == 0 && readers.objectsFailed == 0 && !readers.passedOver.empty()) {
        std::string present;
        for (const std::string& architecture : readers.passedOver)
            present += (present.empty() ? "" : ", ") + architecture;
        error = fileName + ": nothing for -A here: it holds " + present;
        return false;
    }
    return true;
}

bool ModulesFromFile(const uint8_t* data, size_t size, const std::string& fileName, std::vector<PatModule>& modules,
                     std::vector<std::string>& notes, std::string& error)
{
    auto append = [&](std::vector<PatModule>& built) {
        modules.insert(modules.end(), std::make_move_iterator(built.begin()), std::make_move_iterator(built.end()));
    };
    return ModulesFromFile(data, size, fileName, append, notes, error);
}

}  // namespace flair
