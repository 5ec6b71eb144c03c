// libFuzzer target: any bytes as one COFF object. Whatever ParseCoff accepts must be safe to
// index as its header promises: relocations inside their sections and pointing at symbols,
// section data inside the input, and a section that could not be read left empty.
#include "flirt/pat.h"
#include "objects/coff/coff.h"
#include "patterns/coffmodules.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    flair::CoffObject object;
    flair::CoffKind kind;
    std::string error;
    if (!flair::ParseCoff(data, size, 0, object, kind, error)) {
        if (error.empty())
            std::abort();
        return 0;
    }
    if (kind != flair::CoffKind::Object)
        return 0;
    for (const flair::CoffSection& section : object.sections) {
        // A section that could not be read keeps nothing that could be indexed.
        if (!section.problem.empty() && (section.dataSize != 0 || section.relocationCount != 0))
            std::abort();
        if (section.dataSize > 0 && (section.dataOffset > size || section.dataSize > size - section.dataOffset))
            std::abort();
        if (section.firstRelocation > object.relocations.size() ||
            section.relocationCount > object.relocations.size() - section.firstRelocation)
            std::abort();
        for (size_t r = section.firstRelocation; r < section.firstRelocation + section.relocationCount; ++r) {
            const flair::CoffRelocation& relocation = object.relocations[r];
            if (relocation.symbolIndex >= object.symbols.size() || object.symbols[relocation.symbolIndex].isAux)
                std::abort();
            if (relocation.width > 0 && uint64_t(relocation.offset) + relocation.width > section.dataSize &&
                (section.characteristics & flair::kSectionUninitialized) == 0)
                std::abort();
        }
    }
    std::vector<flair::PatModule> modules;
    std::vector<std::string> skipped;
    flair::BuildModules(data, object, modules, skipped);
    for (const std::string& problem : skipped) {
        if (problem.empty())
            std::abort();
    }
    std::string text = flair::FormatPatFile(modules);
    (void)text;
    return 0;
}
