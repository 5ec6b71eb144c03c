// What a module's references are checked with: the places the code at a reference's field may
// point to, read as the machine encodes addresses, and whether a referenced name means a name
// the program gives.
#pragma once

#include "programs/program.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace flair {

// The places a reference at fieldAddress may point to, read from the code there (p, with avail
// bytes left in its section) as the machine encodes addresses: absolute words, PC-relative
// calls and jumps, address-forming instruction pairs.
void ReferenceTargets(const Program& program, uint64_t fieldAddress, const uint8_t* p, size_t avail,
                      std::vector<uint64_t>& out);

// Whether a referenced name of a signature means a name the program gives: equal, or equal once
// the import prefix "__imp_" and (for an import) the i386 decoration "_name@n" are set aside.
bool ReferenceNameAgrees(const std::string& referenced, const std::string& known, bool knownIsImport);

}  // namespace flair
