// One input file of pcf (an archive or a lone object, of any format it reads) to pattern-file
// modules: archive members found, each object handed to its format's reader and module rules.
#pragma once

#include "flirt/pat.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace flair {

// One input file: an archive (Microsoft, GNU or BSD), an OMF library, a single COFF, ELF, OMF or
// Mach-O object, or a universal (fat) Mach-O file wrapping one archive or object per
// architecture, whose slices are read in the file's order. Modules are appended in slice order,
// member (or OMF module) order, then section order. A damaged OMF module is skipped with a note
// ("<file>: module "<name>": byte offset 0x...: what (module skipped)"). Members that hold no code (import members, machine-0
// objects) are skipped silently; members of another machine or with damaged tables, and code
// sections that cannot be read, are skipped with a note in notes
// ("<file>: member "<name>": byte offset 0x...: what (member skipped)"), and so are members
// compiled for link-time code generation (cl /GL objects, LLVM bitcode), which hold no machine
// code ("...: byte offset 0x...: LLVM bitcode, compiled for link-time code generation: ...").
// Returns false, with error = "<file>: [member "<name>": ]byte offset 0x...: what", for a file
// that is no archive or object, an archive whose members cannot be found, a lone object that
// cannot be read, input that is all intermediate code (a lone /GL or bitcode object, or an
// archive that gives no module while some of its members are such objects), and an archive
// none of whose objects could be read (the error is the first one's note, and says so).
// Inside a universal file messages name the slice ("<file>: arm64 slice: member ...").
bool ModulesFromFile(const uint8_t* data, size_t size, const std::string& fileName, std::vector<PatModule>& modules,
                     std::vector<std::string>& notes, std::string& error);

// The same, handing each object's modules to take as soon as they are built (in the same
// order), so that only one object's modules are held at a time. take may leave the list as
// it likes; it is emptied before the next object.
// machines, where given, receives the name of each machine whose objects were read, once
// ("x86-64 (ELF)", "i386 (COFF)", "arm64e (Mach-O)").
// architectures, where given and not empty, are the Mach-O architectures to read (pcf -A:
// "x86_64", "arm64", "armv7s"...): other slices and objects are passed over, and a file that
// holds none of them is an error.
bool ModulesFromFile(const uint8_t* data, size_t size, const std::string& fileName,
                     const std::function<void(std::vector<PatModule>&)>& take, std::vector<std::string>& notes,
                     std::string& error, std::vector<std::string>* machines = nullptr,
                     const std::vector<std::string>* architectures = nullptr);

}  // namespace flair
