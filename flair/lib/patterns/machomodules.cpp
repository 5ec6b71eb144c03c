// From a parsed Mach-O object to the pattern builder's sources: atoms (or whole sections), their
// names, variable bytes and references (see machomodules.h).
#include "patterns/machomodules.h"

#include "patterns/patternbuilder.h"

#include <algorithm>

namespace flair {

namespace {

const size_t kMaximumNameLength = 1023;   // as for COFF names
const size_t kPatternLength = 32;

// A symbol defined in a code section, at its offset there.
struct Label {
    uint64_t offset = 0;
    uint32_t symbol = 0;
};

int FixedBytesInPattern(const PatModule& module)
{
    int fixed = 0;
    for (size_t i = 0; i < kPatternLength; ++i)
        fixed += module.variable[i] ? 0 : 1;
    return fixed;
}

bool IsLocal(const MachSymbol& symbol)
{
    return (symbol.type & kMachSymbolExternal) == 0;
}

uint64_t LabelOffset(const MachObject& object, const MachSection& section, const MachSymbol& symbol)
{
    uint64_t offset = symbol.value - section.address;
    // A Thumb function's value may carry the Thumb bit; its code starts at the even address.
    if (object.cpuType == kMachCpuArm && (symbol.desc & kMachThumbDefinition) != 0)
        offset &= ~uint64_t(1);
    return offset;
}

// The labels of each code section, sorted by offset, then symbol table order.
std::vector<std::vector<Label>> LabelsBySection(const MachObject& object)
{
    std::vector<std::vector<Label>> labels(object.sections.size());
    for (size_t i = 0; i < object.symbols.size(); ++i) {
        const MachSymbol& symbol = object.symbols[i];
        if (symbol.section == 0 || !object.sections[symbol.section - 1].code)
            continue;
        const MachSection& section = object.sections[symbol.section - 1];
        labels[symbol.section - 1].push_back(Label{LabelOffset(object, section, symbol), static_cast<uint32_t>(i)});
    }
    for (std::vector<Label>& list : labels)
        std::stable_sort(list.begin(), list.end(), [](const Label& a, const Label& b) { return a.offset < b.offset; });
    return labels;
}

// The names of the atom whose labels are [first, last): at equal offsets public names before
// local ones.
void AddNames(const MachObject& object, const Label* first, const Label* last, uint64_t start, ModuleSource& source)
{
    for (int pass = 0; pass < 2; ++pass) {
        for (const Label* label = first; label != last; ++label) {
            const MachSymbol& symbol = object.symbols[label->symbol];
            if (IsLocal(symbol) != (pass == 1) || !IsMachModuleName(symbol.name))
                continue;
            source.names.push_back(PatName{static_cast<uint32_t>(label->offset - start), IsLocal(symbol),
                                           std::string(symbol.name.substr(0, kMaximumNameLength))});
        }
    }
    std::stable_sort(source.names.begin(), source.names.end(), [](const PatName& a, const PatName& b) { return a.offset < b.offset; });
}

// Variable bytes and references of the atom [start, end) of section s; first is the first of
// the section's fixups that may reach into it.
void AddFixups(const MachObject& object, size_t s, uint64_t start, uint64_t end, const MachFixup* first, const MachFixup* last,
               ModuleSource& source)
{
    const MachSection& section = object.sections[s];
    for (const MachFixup* fixup = first; fixup != last && fixup->start < end; ++fixup) {
        const uint64_t fixupEnd = uint64_t(fixup->start) + fixup->length;
        if (fixupEnd <= start)
            continue;
        const uint64_t from = std::max<uint64_t>(fixup->start, start);
        source.variable.push_back(VariableBytes{static_cast<uint32_t>(from - start), static_cast<uint32_t>(fixupEnd - from)});
        if (fixup->symbol == kMachNoSymbol || fixup->field < start || fixup->field >= end)
            continue;
        const MachSymbol& target = object.symbols[fixup->symbol];
        if (!IsMachModuleName(target.name))
            continue;
        if (target.section == s + 1) {
            const uint64_t at = LabelOffset(object, section, target);
            if (at >= start && at < end)
                continue;   // inside the module: its own name or label
        }
        const std::string name(target.name.substr(0, kMaximumNameLength));
        bool seen = false;
        for (const PatRef& ref : source.refs)
            seen = seen || ref.name == name;
        if (!seen)
            source.refs.push_back(PatRef{static_cast<int64_t>(fixup->field - start), name});
    }
}

// Where the modules of a section start: each label but alternate entries (atoms), or the
// section's start.
void ModuleStarts(const MachObject& object, const std::vector<Label>& labels, uint64_t size, bool atoms, std::vector<uint64_t>& starts)
{
    starts.clear();
    if (!atoms) {
        starts.push_back(0);
        return;
    }
    for (const Label& label : labels) {
        if ((object.symbols[label.symbol].desc & kMachAltEntry) == 0 && label.offset < size &&
            (starts.empty() || starts.back() != label.offset))
            starts.push_back(label.offset);
    }
}

}  // namespace

bool IsMachModuleName(std::string_view name)
{
    if (name.empty() || name[0] == 'l' || name[0] == 'L')
        return false;
    if (name.size() >= 2 && (name[0] == '-' || name[0] == '+') && name[1] == '[')
        return false;
    for (unsigned char c : name) {
        if (c <= 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

void BuildMachModules(const uint8_t* data, const MachObject& object, std::vector<PatModule>& modules, std::vector<std::string>& skipped)
{
    const std::vector<std::vector<Label>> labels = LabelsBySection(object);
    const bool atoms = (object.flags & kMachSubsectionsViaSymbols) != 0;
    ModuleSource source;
    std::vector<uint8_t> variable;
    std::vector<uint64_t> starts;
    for (size_t s = 0; s < object.sections.size(); ++s) {
        const MachSection& section = object.sections[s];
        if (!section.code || labels[s].empty())
            continue;
        if (!section.problem.empty()) {
            if (std::any_of(labels[s].begin(), labels[s].end(),
                            [&](const Label& l) { return IsMachModuleName(object.symbols[l.symbol].name); }))
                skipped.push_back(section.problem);
            continue;
        }
        if (section.dataSize == 0)
            continue;

        ModuleStarts(object, labels[s], section.dataSize, atoms, starts);
        const MachFixup* fixups = object.fixups.data() + section.firstFixup;
        const MachFixup* fixupsEnd = fixups + section.fixupCount;
        const Label* label = labels[s].data();
        const Label* labelsEnd = label + labels[s].size();
        for (size_t k = 0; k < starts.size(); ++k) {
            const uint64_t start = starts[k];
            const uint64_t end = k + 1 < starts.size() ? starts[k + 1] : section.dataSize;
            source.names.clear();
            source.variable.clear();
            source.refs.clear();
            while (label != labelsEnd && label->offset < start)
                ++label;
            const Label* atomEnd = label;
            while (atomEnd != labelsEnd && atomEnd->offset < end)
                ++atomEnd;
            AddNames(object, label, atomEnd, start, source);
            if (source.names.empty())
                continue;
            while (fixups != fixupsEnd && uint64_t(fixups->start) + fixups->length <= start)
                ++fixups;
            AddFixups(object, s, start, end, fixups, fixupsEnd, source);
            source.bytes = data + section.dataOffset + start;
            source.length = static_cast<uint32_t>(end - start);
            modules.emplace_back();
            BuildPatModule(source, variable, modules.back());
            // A pattern of almost only variable bytes would match nearly anywhere.
            if (FixedBytesInPattern(modules.back()) < kMachMinimumFixedBytes)
                modules.pop_back();
        }
    }
}

}  // namespace flair
