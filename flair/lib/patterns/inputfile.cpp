#include "patterns/inputfile.h"

#include "io/readbytes.h"
#include "objects/archive.h"
#include "objects/coff/armrules.h"
#include "objects/coff/coff.h"
#include "objects/elf/elf.h"
#include "objects/omf/omf.h"
#include "patterns/coffmodules.h"
#include "patterns/elfmodules.h"
#include "patterns/omfmodules.h"

#include <algorithm>
#include <iterator>

namespace flair {

namespace {

std::string MemberPrefix(const std::string& fileName, const ArchiveMember* member)
{
    std::string prefix = fileName + ": ";
    if (member != nullptr)
        prefix += "member \"" + Printable(member->name) + "\": ";
    return prefix;
}

// Scratch space of one input file, kept so that its storage serves every member.
struct Readers {
    CoffObject coff;
    ElfObject elf;
    std::vector<std::string>* machines = nullptr;   // machines read so far, each once
    bool linkTimeCode = false;   // the object last read was compiled for link-time code generation
};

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

// A problem of a member: noted and skipped in an archive, an error for a lone object.
bool MemberProblem(const std::string& fileName, const ArchiveMember* member, const std::string& message,
                   std::vector<std::string>& notes, std::string& error)
{
    if (member == nullptr) {
        error = MemberPrefix(fileName, member) + message;
        return false;
    }
    notes.push_back(MemberPrefix(fileName, member) + message + " (member skipped)");
    return true;
}

bool AddElfObject(const uint8_t* data, size_t size, uint64_t fileOffset, const std::string& fileName, const ArchiveMember* member,
                  Readers& readers, std::vector<PatModule>& modules, std::vector<std::string>& notes, std::string& error)
{
    ElfKind kind;
    std::string message;
    if (!ParseElf(data, size, fileOffset, readers.elf, kind, message))
        return MemberProblem(fileName, member, message, notes, error);
    if (kind == ElfKind::UnsupportedMachine)
        return MemberProblem(fileName, member, message, notes, error);
    NoteMachine(readers, ElfMachineName(readers.elf) + " (ELF)");
    const size_t firstNote = notes.size();
    BuildElfModules(data, readers.elf, modules, notes);
    for (size_t i = firstNote; i < notes.size(); ++i)
        notes[i] = MemberPrefix(fileName, member) + notes[i] + " (section skipped)";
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
    CoffObject& object = readers.coff;
    CoffKind kind;
    std::string message;
    if (!ParseCoff(data, size, fileOffset, object, kind, message))
        return MemberProblem(fileName, member, message, notes, error);
    switch (kind) {
    case CoffKind::Object: {
        NoteMachine(readers, CoffMachineName(object.machine));
        // The kit leaves out every object whose string table holds no name (only its size
        // field): on the real libraries exactly those objects are missing from its pattern files.
        if (object.stringTableSize <= 4)
            return true;
        const size_t firstNote = notes.size();
        BuildModules(data, object, modules, notes);
        for (size_t i = firstNote; i < notes.size(); ++i)
            notes[i] = MemberPrefix(fileName, member) + notes[i] + " (section skipped)";
        return true;
    }
    case CoffKind::ImportMember:
    case CoffKind::NoCode:
        return true;
    case CoffKind::LinkTimeCode:
        readers.linkTimeCode = true;
        if (member == nullptr) {
            error = MemberPrefix(fileName, member) + message;
            return false;
        }
        notes.push_back(MemberPrefix(fileName, member) + message);
        return true;
    case CoffKind::UnsupportedMachine:
        return MemberProblem(fileName, member, message, notes, error);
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
                     std::string& error, std::vector<std::string>* machines)
{
    Readers readers;
    readers.machines = machines;
    if (IsOmf(data, size))
        return AddOmfFile(data, size, fileName, take, notes, error, readers);
    std::vector<PatModule> modules;
    if (!IsArchive(data, size)) {
        if (!AddObject(data, size, 0, fileName, nullptr, readers, modules, notes, error))
            return false;
        take(modules);
        return true;
    }

    std::vector<ArchiveMember> members;
    std::string message;
    const size_t firstNote = notes.size();
    if (!ReadArchive(data, size, members, notes, message)) {
        error = fileName + ": " + message;
        return false;
    }
    for (size_t i = firstNote; i < notes.size(); ++i)
        notes[i] = fileName + ": " + notes[i];
    size_t linkTimeMembers = 0;
    size_t moduleCount = 0;
    for (const ArchiveMember& member : members) {
        modules.clear();
        if (!AddObject(data + member.dataOffset, member.size, member.dataOffset, fileName, &member, readers, modules, notes, error))
            return false;
        linkTimeMembers += readers.linkTimeCode;
        moduleCount += modules.size();
        if (!modules.empty())
            take(modules);
    }
    // A library built for link-time code generation has no machine code to give: asked for its
    // functions, pcf must fail rather than hand over an empty pattern file as a success.
    if (linkTimeMembers > 0 && moduleCount == 0) {
        error = fileName + ": no machine code: " + std::to_string(linkTimeMembers) +
                (linkTimeMembers == 1 ? " member was" : " members were") +
                " compiled for link-time code generation (cl /GL or LLVM bitcode) and no other member holds code;"
                " rebuild without /GL or -flto";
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
