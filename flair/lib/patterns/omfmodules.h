// From a read OMF module to pattern-file modules.
//
// The linker takes an OMF module whole and places each of its segments with the segments of the
// same name, so each code piece (a code segment, a code COMDAT, a Borland virtual segment of a code
// segment) is a module of its own: its publics at their offsets, local names (LPUBDEF, a local
// COMDAT or virtual segment) marked local. A piece without a name is no module. Every byte a fixup
// writes is variable; each external a fixup refers to is a reference, once, at its first field,
// unless the piece names it itself. Aliases (names at one offset) are listed in sorted order.
//
// A piece whose first name lies past its start (data or an unnamed routine first) is a module from
// its start, with the name at its offset; where that leaves fewer than kOmfMinimumFixedBytes
// fixed bytes in the first 32, the module starts at its first name instead. A module whose first
// 32 bytes still hold fewer such bytes matches almost anywhere and is left out.
#pragma once

#include "flirt/pat.h"
#include "objects/omf/omf.h"

#include <string>
#include <vector>

namespace flair {

const int kOmfMinimumFixedBytes = 12;

// Appends the modules of one OMF module to modules (none for an import module).
void BuildOmfModules(const OmfModule& module, std::vector<PatModule>& modules);

}  // namespace flair
