// From a parsed ELF object to pattern-file modules.
#pragma once

#include "flirt/pat.h"
#include "objects/elf/elf.h"

#include <cstdint>
#include <string>
#include <vector>

namespace flair {

// A module needs this many fixed bytes in its first 32: a pattern with fewer matches almost
// anywhere. The i386 C library alone holds about 1,700 such sections (PIC thunks in every
// object, short wrappers).
const int kElfMinimumFixedBytes = 12;

// The modules of one parsed object (data is the object's bytes), appended to modules: one per
// code section that holds a function. Names are the section's function symbols (STT_FUNC and
// STT_GNU_IFUNC; local ones marked local), at their offsets, with the Thumb bit cleared on ARM;
// mapping symbols ("$a", "$t", "$d", "$x") and assembler-local labels (".L...") never name
// anything. References: the named targets of relocations (not section symbols, not local
// labels, not symbols of the section itself), each once, at its first field. A module whose
// first 32 bytes hold fewer than kElfMinimumFixedBytes fixed bytes matches almost anywhere and
// is left out. A code section with functions that could not be read gives its problem in
// skipped instead.
void BuildElfModules(const uint8_t* data, const ElfObject& object, std::vector<PatModule>& modules,
                     std::vector<std::string>& skipped);

}  // namespace flair
