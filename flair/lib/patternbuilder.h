// From objects to pattern-file modules: what pcf does with each input. ELF objects go through
// their own reader (elf.h), which decides their modules, names and references and hands them
// to BuildPatModule; what follows is how COFF objects become modules.
//
// Every code section with data becomes one module, its length the section's data size; the
// section is not split at function symbols, so all names defined in it belong to that module.
// Sections under 5 bytes are left out, and so are objects whose string table holds no name
// (the kit's tool skips those; on the real C runtimes exactly they are missing from its files).
//
// Names: external symbols defined in the section are public names, static symbols and labels
// local ones ("@"), at their offsets and in symbol table order. Left out are the section's own
// symbol, generated names: branch labels ("L12", "_B1_7", "$$00001A") and constants named
// by a letter and decimal digits ("_i1075"), and static symbols without function type that
// stand inside the code, where no function starts (MSVC's jump-table labels in debug builds);
// on ARM and ARM64 also symbols typed as data (literal-pool words) and exception state labels
// ("$M12"), see armrules.h.
//
// References: each relocated field is variable (".." in the pattern, tail and CRC block; on
// Thumb-2 the first byte of each instruction of a MOVW/MOVT pair stays fixed) and names its
// target ("^offset name"), each target once, at its first field, in relocation order.
// Targets defined in the module's own section, and local targets that are no names (generated
// names, labels inside code), are not listed. An i386 C import ("__imp__Sleep@4") is named like the imported function
// ("Sleep"); other import names ("__imp_Sleep", "__imp_?f@@YAXXZ") stay as they are.
// Names are cut at 1023 characters.
#pragma once

#include "coff.h"
#include "pat.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace flair {

// Sections shorter than this are not modules.
const uint32_t kMinimumModuleLength = 5;

// What a format reader hands the builder for one module: its bytes, the ranges of them that
// the link may change, its names and its references. The builder sees no format.
struct VariableBytes {
    uint32_t offset = 0;   // from the module's start
    uint32_t length = 0;   // bytes past the module's end are ignored
};

struct ModuleSource {
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    std::vector<VariableBytes> variable;
    std::vector<PatName> names;   // in the order they are written
    std::vector<PatRef> refs;
};

// The module of one source: pattern, CRC block and tail, with every byte in a variable range
// variable. Names and references move from source into module; variable is scratch space.
void BuildPatModule(ModuleSource& source, std::vector<uint8_t>& variable, PatModule& module);

// Appends the modules of one parsed object (data is the object's bytes) to modules. A code
// section that could not be read gives no module; its problem is appended to skipped.
void BuildModules(const uint8_t* data, const CoffObject& object, std::vector<PatModule>& modules, std::vector<std::string>& skipped);

// One input file: an archive (Microsoft, GNU or BSD) or a single COFF or ELF object. Modules are appended in
// member order, then section order. Members that hold no code (import members, machine-0
// objects) are skipped silently; members of another machine or with damaged tables, and code
// sections that cannot be read, are skipped with a note in notes
// ("<file>: member "<name>": byte offset 0x...: what (member skipped)"), and so are members
// compiled for link-time code generation (cl /GL objects, LLVM bitcode), which hold no machine
// code ("...: byte offset 0x...: LLVM bitcode, compiled for link-time code generation: ...").
// Returns false, with error = "<file>: [member "<name>": ]byte offset 0x...: what", for a file
// that is no archive or object, an archive whose members cannot be found, a lone object that
// cannot be read, and input that is all intermediate code: a lone /GL or bitcode object, or
// an archive that gives no module while some of its members are such objects.
bool ModulesFromFile(const uint8_t* data, size_t size, const std::string& fileName, std::vector<PatModule>& modules,
                     std::vector<std::string>& notes, std::string& error);

// The same, handing each object's modules to take as soon as they are built (in the same
// order), so that only one object's modules are held at a time. take may leave the list as
// it likes; it is emptied before the next object.
// machines, where given, receives the name of each machine whose objects were read, once
// ("x86-64 (ELF)", "i386 (COFF)").
bool ModulesFromFile(const uint8_t* data, size_t size, const std::string& fileName,
                     const std::function<void(std::vector<PatModule>&)>& take, std::vector<std::string>& notes,
                     std::string& error, std::vector<std::string>* machines = nullptr);

}  // namespace flair
