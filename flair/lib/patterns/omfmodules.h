// From a read OMF module to pattern-file modules.
//
// The linker takes an OMF module whole and places each of its segments with the segments of the
// same name, so each code piece (a code segment, a code COMDAT, a Borland virtual segment of a code
// segment) is a module of its own: its publics at their offsets, local names (LPUBDEF, a local
// COMDAT or virtual segment) marked local. A piece without a name is no module. Every byte a fixup
// writes is variable; each external a fixup refers to is a reference, once, at its first field,
// unless the piece names it itself. A module whose first 32 bytes hold fewer than
// kOmfMinimumFixedBytes fixed bytes matches almost anywhere and is left out.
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
