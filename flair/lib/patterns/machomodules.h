// From a parsed Mach-O object to pattern-file modules: modules as the linker sees them.
//
// An object built with MH_SUBSECTIONS_VIA_SYMBOLS (nearly all of them) lets the linker keep or
// drop each atom of a code section on its own: an atom runs from one symbol to the next (a
// label marked N_ALT_ENTRY starts none), so each atom is a module. Without the flag
// (hand-written assembly, some old objects) the linker keeps the section whole, and the
// section is the module, as in COFF. Code before a section's first symbol makes an atom of no
// name, and a label at the very end of a section names no code; both give nothing.
//
// Names stay raw ("_foo", "__Z3barv", "_$s4main3FooV"), external ones public and the others
// local. No names: assembler temporaries ("ltmp0" at section starts, "l_.str", "LBB0_1": names
// starting with 'l' or 'L', written first they would crowd out the real one), names with
// control bytes (block descriptors) and Objective-C methods ("-[Class sel:]", "+[...]"), whose
// spaces a pattern line cannot hold and which IDA names from the program's own metadata. An
// atom left with no name is no module.
//
// Variable bytes are the section's fixups inside the module (relocated fields, the
// instructions rewritten around them, the instructions linker optimisation hints name).
// References: the external symbols that relocated fields name, when they are names and do not
// lie inside the module itself, each once, at its first field. A module with fewer than
// kMachMinimumFixedBytes fixed bytes in its first 32 is left out.
#pragma once

#include "flirt/pat.h"
#include "objects/macho/macho.h"

#include <string>
#include <string_view>
#include <vector>

namespace flair {

const int kMachMinimumFixedBytes = 12;

// Whether a Mach-O symbol name may name a module (see above).
bool IsMachModuleName(std::string_view name);

// The modules of one parsed object (data is the object's bytes), appended to modules. A code
// section with names that could not be read gives its problem in skipped instead.
void BuildMachModules(const uint8_t* data, const MachObject& object, std::vector<PatModule>& modules,
                      std::vector<std::string>& skipped);

}  // namespace flair
