// From a parsed COFF object to pattern-file modules.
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

#include "flirt/pat.h"
#include "objects/coff/coff.h"

#include <cstdint>
#include <string>
#include <vector>

namespace flair {

// Sections shorter than this are not modules.
const uint32_t kMinimumModuleLength = 5;

// Appends the modules of one parsed object (data is the object's bytes) to modules. A code
// section that could not be read gives no module; its problem is appended to skipped.
void BuildModules(const uint8_t* data, const CoffObject& object, std::vector<PatModule>& modules, std::vector<std::string>& skipped);

}  // namespace flair
