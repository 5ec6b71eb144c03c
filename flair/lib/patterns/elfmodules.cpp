// From a parsed ELF object to the pattern builder's sources: which sections are modules, which
// symbols name them and which relocations give references (see elfmodules.h).
#include "patterns/elfmodules.h"

#include "patterns/patternbuilder.h"

#include <algorithm>

namespace flair {

namespace {

const size_t kMaximumNameLength = 1023;   // as for COFF names
const size_t kPatternLength = 32;

// ARM and AArch64 mapping symbols ("$a", "$t", "$d", "$x", also with a ".suffix") mark where
// code and data start; assembler-local labels (".L12", ".L992\x02" "1") are the assembler's own.
bool IsAssemblerSymbol(std::string_view name)
{
    if (name.size() >= 2 && name[0] == '$' && (name[1] == 'a' || name[1] == 't' || name[1] == 'd' || name[1] == 'x'))
        return name.size() == 2 || name[2] == '.';
    return name.size() >= 2 && name[0] == '.' && name[1] == 'L';
}

bool IsFunction(const ElfSymbol& symbol)
{
    return (symbol.type == kElfSymbolFunction || symbol.type == kElfSymbolIndirectFunction) && !symbol.name.empty() &&
           !IsAssemblerSymbol(symbol.name);
}

// A Thumb function's value has bit 0 set; its code starts at the even address below.
uint64_t FunctionOffset(const ElfObject& object, const ElfSymbol& symbol)
{
    return object.machine == kElfMachineArm ? symbol.value & ~uint64_t(1) : symbol.value;
}

int FixedBytesInPattern(const PatModule& module)
{
    int fixed = 0;
    for (size_t i = 0; i < kPatternLength; ++i)
        fixed += module.variable[i] ? 0 : 1;
    return fixed;
}

// Function symbols grouped by their section, in table order: counted, then laid out in one
// array, functions[start[s] .. start[s + 1]) for section s.
void FunctionsBySection(const ElfObject& object, std::vector<uint32_t>& start, std::vector<uint32_t>& functions)
{
    const size_t sectionCount = object.sections.size();
    start.assign(sectionCount + 1, 0);
    for (const ElfSymbol& symbol : object.symbols) {
        if (symbol.section > 0 && IsFunction(symbol))
            ++start[symbol.section + 1];
    }
    for (size_t s = 0; s < sectionCount; ++s)
        start[s + 1] += start[s];
    functions.assign(start[sectionCount], 0);
    std::vector<uint32_t> next(start.begin(), start.end() - 1);
    for (size_t i = 0; i < object.symbols.size(); ++i) {
        const ElfSymbol& symbol = object.symbols[i];
        if (symbol.section > 0 && IsFunction(symbol))
            functions[next[symbol.section]++] = static_cast<uint32_t>(i);
    }
}

// The variable bytes and references of section s: each relocated field is variable; each named
// target is referenced once, at its first field. Section symbols, assembler labels and the
// section's own symbols are no references: their names are the module's already.
void AddRelocations(const ElfObject& object, size_t s, ModuleSource& source, std::vector<std::string_view>& seen)
{
    const ElfSection& section = object.sections[s];
    const ElfRelocation* relocations = object.relocations.data() + section.firstRelocation;
    const ElfRelocation* relocationsEnd = relocations + section.relocationCount;
    seen.clear();
    for (const ElfRelocation* relocation = relocations; relocation != relocationsEnd; ++relocation) {
        if (relocation->variableLength == 0)
            continue;
        source.variable.push_back(VariableBytes{relocation->variableStart, relocation->variableLength});
        const ElfSymbol& target = object.symbols[relocation->symbol];
        if (relocation->symbol == 0 || target.type == kElfSymbolSection || target.name.empty() || target.section == s ||
            IsAssemblerSymbol(target.name))
            continue;
        if (std::find(seen.begin(), seen.end(), target.name) != seen.end())
            continue;
        seen.push_back(target.name);
        source.refs.push_back(PatRef{static_cast<int64_t>(relocation->offset), std::string(target.name.substr(0, kMaximumNameLength))});
    }
}

}  // namespace

void BuildElfModules(const uint8_t* data, const ElfObject& object, std::vector<PatModule>& modules, std::vector<std::string>& skipped)
{
    std::vector<uint32_t> start, functions;
    FunctionsBySection(object, start, functions);

    ModuleSource source;
    std::vector<uint8_t> variable;
    std::vector<std::string_view> seen;
    for (size_t s = 1; s < object.sections.size(); ++s) {
        const ElfSection& section = object.sections[s];
        if ((section.flags & kElfSectionExecutable) == 0 || start[s] == start[s + 1])
            continue;
        if (!section.problem.empty()) {
            skipped.push_back(section.problem);
            continue;
        }
        if (section.dataSize == 0)
            continue;
        source.bytes = data + section.dataOffset;
        source.length = static_cast<uint32_t>(section.dataSize);
        source.variable.clear();
        source.names.clear();
        source.refs.clear();

        for (uint32_t k = start[s]; k < start[s + 1]; ++k) {
            const ElfSymbol& symbol = object.symbols[functions[k]];
            const uint64_t offset = FunctionOffset(object, symbol);
            if (offset >= section.dataSize)
                continue;   // a label at the very end names no code
            source.names.push_back(PatName{static_cast<uint32_t>(offset), symbol.binding == kElfBindLocal,
                                           std::string(symbol.name.substr(0, kMaximumNameLength))});
        }
        if (source.names.empty())
            continue;
        AddRelocations(object, s, source, seen);

        modules.emplace_back();
        BuildPatModule(source, variable, modules.back());
        // A pattern of almost only variable bytes would match nearly anywhere.
        if (FixedBytesInPattern(modules.back()) < kElfMinimumFixedBytes)
            modules.pop_back();
    }
}

}  // namespace flair
