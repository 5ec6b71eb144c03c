// The one pattern builder: a module's bytes, the ranges of them that the link may change, its
// names and references become a pattern-file module (32-byte pattern, CRC block, tail). Each
// object format cuts its own modules and hands them over as ModuleSource (coffmodules.h,
// elfmodules.h); the builder sees no format.
#pragma once

#include "flirt/pat.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace flair {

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

}  // namespace flair
