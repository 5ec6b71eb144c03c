#include "patterns/coffmodules.h"

#include "objects/coff/armrules.h"
#include "patterns/patternbuilder.h"

#include <algorithm>

namespace flair {

namespace {

const size_t kMaximumNameLength = 1023;   // the longest name the real tool was seen to write

std::string NameText(std::string_view name)
{
    return std::string(name.substr(0, kMaximumNameLength));
}

// Static symbols and labels are local names, except the section's own symbol: a static
// symbol at offset 0 named like the section (with a definition record, or none as some
// tools write it).
bool IsLocalName(const CoffSymbol& symbol, const CoffSection& section)
{
    if (symbol.storageClass == kClassLabel)
        return true;
    return symbol.storageClass == kClassStatic && !(symbol.value == 0 && symbol.name == section.name);
}

bool AllOf(std::string_view text, bool (*accept)(char))
{
    return !text.empty() && std::all_of(text.begin(), text.end(), accept);
}

bool IsDecimal(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDecimal(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Names that assemblers and compilers generate by the hundred: branch labels ("L12", "_B1_7",
// "$$00001A") and constants named by their value ("_i1075", "i00100000"). They name no
// function, and the kit's pattern files never hold a name of one letter and decimal digits
// (after the C underscore), so these are left out as names and as references.
bool IsGeneratedLabel(std::string_view name)
{
    if (name.size() > 2 && name.substr(0, 2) == "$$")
        return AllOf(name.substr(2), IsHexDigit);
    if (name.size() > 2 && name.substr(0, 2) == "_B") {
        size_t underscore = name.find('_', 2);
        if (underscore != std::string_view::npos && AllOf(name.substr(2, underscore - 2), IsDecimal) &&
            AllOf(name.substr(underscore + 1), IsDecimal))
            return true;
    }
    if (!name.empty() && name[0] == '_')
        name.remove_prefix(1);
    return name.size() > 1 && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) &&
           AllOf(name.substr(1), IsDecimal);
}

// A call through the import table refers to "__imp_" + the decorated name. Only an i386 C
// name ("__imp__Sleep@4", "__imp__free") is shortened, to the function as the DLL exports it
// ("Sleep", "free"); every other one keeps its "__imp_": AMD64, ARM and ARM64 names
// ("__imp_Sleep") and C++ names on any machine ("__imp_?f@@YAXXZ").
std::string ReferenceName(std::string_view name, uint16_t machine)
{
    const std::string_view prefix = "__imp__";
    if (machine != kMachineI386 || name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix)
        return NameText(name);
    name.remove_prefix(prefix.size());
    size_t at = name.rfind('@');
    if (at != std::string_view::npos && at > 0 && AllOf(name.substr(at + 1), IsDecimal))
        name = name.substr(0, at);
    return NameText(name);
}

bool IsFunctionType(uint16_t type)
{
    return ((type >> 4) & 3) == 2;   // the derived part of the COFF type: 2 is "function"
}

// Marks, by symbol table index, the static symbols that label a spot inside a function's code
// rather than a function: in a code section, with no function type, after the start of a
// function-typed symbol and before the section's end, where no function or external symbol
// starts. MSVC's debug builds label each jump table this way ("$LN12" after the code of a
// switch): such a label names no function, and the kit's tool leaves it out. MSVC's branch
// labels ("$LN7" too) are LABEL symbols and stay names; so do the static labels of assembly
// code, where no symbol has a function type.
// defined[start[s] .. start[s + 1]) are the symbols of section s.
std::vector<uint8_t> MarkInnerLabels(const CoffObject& object, const std::vector<uint32_t>& defined,
                                     const std::vector<uint32_t>& start)
{
    std::vector<uint8_t> inner(object.symbols.size(), 0);
    std::vector<uint32_t> starts;   // of functions and externals, sorted
    for (size_t s = 0; s < object.sections.size(); ++s) {
        const CoffSection& section = object.sections[s];
        if ((section.characteristics & kSectionCode) == 0)
            continue;
        bool anyFunction = false;
        uint32_t firstFunction = 0;
        starts.clear();
        for (uint32_t k = start[s]; k < start[s + 1]; ++k) {
            const CoffSymbol& symbol = object.symbols[defined[k]];
            if (IsFunctionType(symbol.type)) {
                firstFunction = anyFunction ? std::min(firstFunction, symbol.value) : symbol.value;
                anyFunction = true;
            }
            if (IsFunctionType(symbol.type) || symbol.storageClass == kClassExternal)
                starts.push_back(symbol.value);
        }
        if (!anyFunction)
            continue;
        std::sort(starts.begin(), starts.end());
        for (uint32_t k = start[s]; k < start[s + 1]; ++k) {
            const CoffSymbol& symbol = object.symbols[defined[k]];
            inner[defined[k]] = symbol.storageClass == kClassStatic && !IsFunctionType(symbol.type) &&
                                symbol.value > firstFunction && symbol.value < section.dataSize &&
                                !std::binary_search(starts.begin(), starts.end(), symbol.value);
        }
    }
    return inner;
}

// Storage that serves every section of an object.
struct Scratch {
    std::vector<uint8_t> variable;       // per byte of the section: 1 where the link may change it
    std::vector<std::string_view> seen;  // reference targets already listed
    std::vector<uint8_t> inner;          // per symbol: 1 for a label inside a function (MarkInnerLabels)
    ModuleSource source;
};

// The bytes each relocation lets the link change: its whole field, or on ARM the bytes of the
// field that its instruction form leaves to the link.
void AddVariableBytes(uint16_t machine, const CoffRelocation* relocations, const CoffRelocation* relocationsEnd,
                      ModuleSource& source)
{
    const bool arm = IsArmMachine(machine);
    for (const CoffRelocation* relocation = relocations; relocation != relocationsEnd; ++relocation) {
        if (relocation->width == 0)
            continue;
        const uint8_t mask = arm ? ArmVariableBytes(machine, relocation->type, relocation->width) : 0xFF;
        if (mask == 0xFF || mask == static_cast<uint8_t>((1u << relocation->width) - 1)) {
            source.variable.push_back(VariableBytes{relocation->offset, relocation->width});
            continue;
        }
        for (uint32_t k = 0; k < relocation->width; ++k) {
            if ((mask >> k) & 1)
                source.variable.push_back(VariableBytes{relocation->offset + k, 1});
        }
    }
}

// definedHere: indices of the symbols defined in the section, in table order.
void BuildCoffModule(const uint8_t* data, const CoffObject& object, size_t sectionIndex, const uint32_t* definedHere,
                     size_t definedCount, Scratch& scratch, std::vector<PatModule>& modules)
{
    const CoffSection& section = object.sections[sectionIndex];
    ModuleSource& source = scratch.source;
    source.bytes = data + section.dataOffset;
    source.length = section.dataSize;
    source.variable.clear();
    source.names.clear();
    source.refs.clear();

    const CoffRelocation* relocations = object.relocations.data() + section.firstRelocation;
    const CoffRelocation* relocationsEnd = relocations + section.relocationCount;
    AddVariableBytes(object.machine, relocations, relocationsEnd, source);

    const bool arm = IsArmMachine(object.machine);

    // At most one name per symbol and one reference per relocation.
    source.names.reserve(definedCount);
    source.refs.reserve(section.relocationCount);
    for (size_t k = 0; k < definedCount; ++k) {
        const CoffSymbol& symbol = object.symbols[definedHere[k]];
        if (arm && !IsArmModuleName(symbol.name, symbol.type))
            continue;
        if (symbol.storageClass == kClassExternal) {
            source.names.push_back(PatName{symbol.value, false, NameText(symbol.name)});
        } else if (IsLocalName(symbol, section) && !IsGeneratedLabel(symbol.name) && !scratch.inner[definedHere[k]]) {
            source.names.push_back(PatName{symbol.value, true, NameText(symbol.name)});
        }
    }

    // Each target once, at its first relocation. Targets inside the module itself are left
    // out: their names are already the module's own.
    std::vector<std::string_view>& seen = scratch.seen;
    seen.clear();
    for (const CoffRelocation* relocation = relocations; relocation != relocationsEnd; ++relocation) {
        const CoffSymbol& symbol = object.symbols[relocation->symbolIndex];
        if (relocation->width == 0 || symbol.section == static_cast<int32_t>(sectionIndex + 1))
            continue;
        if (symbol.storageClass != kClassExternal && (IsGeneratedLabel(symbol.name) || scratch.inner[relocation->symbolIndex]))
            continue;
        if (std::find(seen.begin(), seen.end(), symbol.name) != seen.end())
            continue;
        seen.push_back(symbol.name);
        source.refs.push_back(PatRef{relocation->offset, ReferenceName(symbol.name, object.machine)});
    }
    modules.emplace_back();
    BuildPatModule(source, scratch.variable, modules.back());
}

}  // namespace

void BuildModules(const uint8_t* data, const CoffObject& object, std::vector<PatModule>& modules, std::vector<std::string>& skipped)
{
    // Symbols grouped by the section that defines them, in table order: counted first, then
    // laid out in one array (start[s] .. start[s + 1] for section s).
    const size_t sectionCount = object.sections.size();
    std::vector<uint32_t> start(sectionCount + 1, 0);
    for (const CoffSymbol& symbol : object.symbols) {
        if (!symbol.isAux && symbol.section > 0)
            ++start[symbol.section];
    }
    for (size_t s = 0; s < sectionCount; ++s)
        start[s + 1] += start[s];
    std::vector<uint32_t> defined(start[sectionCount]);
    std::vector<uint32_t> next(start.begin(), start.end() - 1);
    for (size_t i = 0; i < object.symbols.size(); ++i) {
        const CoffSymbol& symbol = object.symbols[i];
        if (!symbol.isAux && symbol.section > 0)
            defined[next[symbol.section - 1]++] = static_cast<uint32_t>(i);
    }

    Scratch scratch;
    scratch.inner = MarkInnerLabels(object, defined, start);
    for (size_t s = 0; s < sectionCount; ++s) {
        const CoffSection& section = object.sections[s];
        if ((section.characteristics & kSectionCode) == 0)
            continue;
        if (!section.problem.empty())
            skipped.push_back(section.problem);
        else if (section.dataSize >= kMinimumModuleLength)
            BuildCoffModule(data, object, s, defined.data() + start[s], start[s + 1] - start[s], scratch, modules);
    }
}

}  // namespace flair
