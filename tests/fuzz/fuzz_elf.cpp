// libFuzzer target: any bytes as one ELF object. Whatever ParseElf accepts must be safe to index
// as its header promises: section data inside the input, relocations inside their sections
// with their variable bytes too, symbols and their sections in range, and a section that could
// not be read left empty; the modules built from it are written as pattern lines.
#include "flirt/pat.h"
#include "objects/elf/elf.h"
#include "patterns/elfmodules.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    flair::ElfObject object;
    flair::ElfKind kind;
    std::string error;
    if (!flair::ParseElf(data, size, 0, object, kind, error)) {
        if (error.empty())
            std::abort();
        return 0;
    }
    if (kind != flair::ElfKind::Object)
        return 0;
    for (const flair::ElfSymbol& symbol : object.symbols) {
        if (symbol.section >= object.sections.size())
            std::abort();
        // A name ends inside the input: its NUL was found there.
        const uint8_t* name = reinterpret_cast<const uint8_t*>(symbol.name.data());
        if (!symbol.name.empty() && (name < data || name + symbol.name.size() >= data + size))
            std::abort();
    }
    for (const flair::ElfSection& section : object.sections) {
        if (!section.problem.empty() && (section.dataSize != 0 || section.relocationCount != 0))
            std::abort();
        if (section.dataSize > 0 && (section.dataOffset > size || section.dataSize > size - section.dataOffset))
            std::abort();
        if (section.firstRelocation > object.relocations.size() ||
            section.relocationCount > object.relocations.size() - section.firstRelocation)
            std::abort();
        for (size_t r = section.firstRelocation; r < section.firstRelocation + section.relocationCount; ++r) {
            const flair::ElfRelocation& relocation = object.relocations[r];
            if (relocation.symbol >= object.symbols.size() || relocation.offset > section.dataSize)
                std::abort();
            if (relocation.variableLength > 0 && (relocation.variableStart > section.dataSize ||
                                                  relocation.variableLength > section.dataSize - relocation.variableStart))
                std::abort();
        }
    }
    std::vector<flair::PatModule> modules;
    std::vector<std::string> skipped;
    flair::BuildElfModules(data, object, modules, skipped);
    for (const std::string& problem : skipped) {
        if (problem.empty())
            std::abort();
    }
    std::string text = flair::FormatPatFile(modules);
    (void)text;
    return 0;
}
