// From a read OMF module to the pattern builder's sources (see omfmodules.h).
#include "patterns/omfmodules.h"

#include "patterns/patternbuilder.h"

#include <algorithm>

namespace flair {

namespace {

const size_t kMaximumNameLength = 1023;   // as for COFF names
const size_t kPatternLength = 32;

int FixedBytesInPattern(const PatModule& module)
{
    int fixed = 0;
    for (size_t i = 0; i < kPatternLength; ++i)
        fixed += module.variable[i] ? 0 : 1;
    return fixed;
}

// Builds the module of piece that starts at start (names and fields before it left out).
void BuildFrom(const OmfModule& module, const OmfPiece& piece, uint32_t start, std::vector<const OmfFixup*>& fixups,
               ModuleSource& source, std::vector<uint8_t>& variable, PatModule& out)
{
    const uint32_t length = static_cast<uint32_t>(piece.bytes.size());
    source.bytes = piece.bytes.data() + start;
    source.length = length - start;
    source.variable.clear();
    source.names.clear();
    source.refs.clear();
    for (const OmfSymbol& symbol : piece.symbols) {
        if (symbol.offset >= start && symbol.offset < length)
            source.names.push_back(PatName{symbol.offset - start, symbol.local, symbol.name.substr(0, kMaximumNameLength)});
    }
    // Aliases (names at one offset) in sorted order: which one a signature keeps then does not
    // depend on the order of the records, and it is the one that sorts first.
    std::sort(source.names.begin(), source.names.end(), [](const PatName& a, const PatName& b) {
        return a.offset != b.offset ? a.offset < b.offset : a.name < b.name;
    });
    for (const OmfFixup* fixup : fixups) {
        if (fixup->offset + fixup->width <= start)
            continue;
        const uint32_t from = std::max(fixup->offset, start);
        source.variable.push_back(VariableBytes{from - start, fixup->offset + fixup->width - from});
        if (fixup->external == 0 || fixup->offset < start)
            continue;
        const std::string& target = module.externals[fixup->external - 1];
        if (target.empty())
            continue;
        const std::string name = target.substr(0, kMaximumNameLength);
        bool known = std::any_of(source.refs.begin(), source.refs.end(), [&](const PatRef& r) { return r.name == name; }) ||
                     std::any_of(piece.symbols.begin(), piece.symbols.end(), [&](const OmfSymbol& s) { return s.name == target; });
        if (!known)
            source.refs.push_back(PatRef{static_cast<int64_t>(fixup->offset - start), name});
    }
    BuildPatModule(source, variable, out);
}

}  // namespace

void BuildOmfModules(const OmfModule& module, std::vector<PatModule>& modules)
{
    if (module.import)
        return;
    ModuleSource source;
    std::vector<uint8_t> variable;
    std::vector<const OmfFixup*> fixups;
    for (const OmfPiece& piece : module.pieces) {
        if (!piece.code || piece.bytes.empty() || piece.symbols.empty())
            continue;
        uint32_t firstName = UINT32_MAX;
        for (const OmfSymbol& symbol : piece.symbols)
            firstName = std::min(firstName, symbol.offset);
        if (firstName >= piece.bytes.size())
            continue;
        fixups.clear();
        for (const OmfFixup& fixup : piece.fixups)
            fixups.push_back(&fixup);
        std::stable_sort(fixups.begin(), fixups.end(), [](const OmfFixup* a, const OmfFixup* b) { return a->offset < b->offset; });

        // The linker places the piece whole, so the bytes before its first name (a jump table,
        // strings, a static routine) sit right before that name in the program and are the
        // module's too. Where they leave too few fixed bytes (a table of fixups), the module
        // starts at its first name instead.
        modules.emplace_back();
        BuildFrom(module, piece, 0, fixups, source, variable, modules.back());
        if (firstName > 0 && FixedBytesInPattern(modules.back()) < kOmfMinimumFixedBytes)
            BuildFrom(module, piece, firstName, fixups, source, variable, modules.back());
        if (FixedBytesInPattern(modules.back()) < kOmfMinimumFixedBytes)
            modules.pop_back();
    }
}

}  // namespace flair
