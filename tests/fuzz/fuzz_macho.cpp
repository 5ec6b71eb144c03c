// libFuzzer target: any bytes as one Mach-O object or universal file. Whatever ParseMachO accepts
// must be safe to index as its header promises: section data inside the input, fixups inside
// their sections and grouped by section, symbols and their sections in range, names inside the
// input, a section that could not be read left empty; the modules built from it are written as
// pattern lines. ReadUniversal's slices lie inside the input and apart, and each is read again.
#include "flirt/pat.h"
#include "objects/macho/macho.h"
#include "objects/macho/universal.h"
#include "patterns/machomodules.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void CheckObject(const uint8_t* data, size_t size)
{
    flair::MachObject object;
    flair::MachKind kind;
    std::string error;
    if (!flair::ParseMachO(data, size, 0, object, kind, error)) {
        if (error.empty())
            std::abort();
        return;
    }
    if (kind != flair::MachKind::Object)
        return;
    for (const flair::MachSymbol& symbol : object.symbols) {
        if (symbol.section > object.sections.size())
            std::abort();
        const uint8_t* name = reinterpret_cast<const uint8_t*>(symbol.name.data());
        if (!symbol.name.empty() && (name < data || name + symbol.name.size() >= data + size))
            std::abort();
    }
    size_t next = 0;
    for (const flair::MachSection& section : object.sections) {
        if (!section.problem.empty() && (section.dataSize != 0 || section.fixupCount != 0))
            std::abort();
        if (section.dataSize > 0 && (section.dataOffset > size || section.dataSize > size - section.dataOffset))
            std::abort();
        if (section.fixupCount > 0 && section.firstFixup != next)
            std::abort();   // grouped by section, in order
        next = section.firstFixup + section.fixupCount;
        if (next > object.fixups.size())
            std::abort();
        for (size_t f = section.firstFixup; f < next; ++f) {
            const flair::MachFixup& fixup = object.fixups[f];
            if (fixup.start > section.dataSize || fixup.length > section.dataSize - fixup.start)
                std::abort();
            if (fixup.symbol != flair::kMachNoSymbol && fixup.symbol >= object.symbols.size())
                std::abort();
            if (f > section.firstFixup && fixup.start < object.fixups[f - 1].start)
                std::abort();
        }
    }
    std::vector<flair::PatModule> modules;
    std::vector<std::string> skipped;
    flair::BuildMachModules(data, object, modules, skipped);
    for (const std::string& problem : skipped) {
        if (problem.empty())
            std::abort();
    }
    std::string text = flair::FormatPatFile(modules);
    (void)text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!flair::IsUniversal(data, size)) {
        CheckObject(data, size);
        return 0;
    }
    std::vector<flair::UniversalSlice> slices;
    std::vector<std::string> notes;
    std::string error;
    if (!flair::ReadUniversal(data, size, slices, notes, error)) {
        if (error.empty())
            std::abort();
        return 0;
    }
    for (size_t i = 0; i < slices.size(); ++i) {
        const flair::UniversalSlice& slice = slices[i];
        if (slice.offset > size || slice.size > size - slice.offset)
            std::abort();
        for (size_t j = 0; j < i; ++j) {
            if (slice.offset < slices[j].offset + slices[j].size && slices[j].offset < slice.offset + slice.size)
                std::abort();
        }
        CheckObject(data + slice.offset, static_cast<size_t>(slice.size));
    }
    return 0;
}
