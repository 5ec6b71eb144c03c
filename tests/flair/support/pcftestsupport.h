// Shared pieces of the pcf tests: fixture paths, running the builder over a file, looking into
// modules, and a small writer of synthetic COFF objects and GNU archives whose fields the
// error tests then damage one at a time.
#pragma once

#include "SharedFiles.h"
#include "TestFiles.h"
#include "flirt/pat.h"
#include "patterns/inputfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace pcftest {

// Built by tests/flair/objects/coff/fixtures.cmake next to the test's working folder.
inline std::string FixturePath(const std::string& name)
{
    return "pcf-fixtures/" + name;
}

// The real files made by the kit's own tools (and real libraries), beside the project:
// ../shared/fixtures, holding flirt/ and flirt-corpus/. A test that finds one missing ends with
// SHARED_FILES_MISSING(path): skipped, or failed under CI=true.
inline std::string RealFixturesDir()
{
    return sharedfiles::FixturesDir();
}

using testfiles::ReadBytes;

inline bool FileReadable(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file != nullptr)
        std::fclose(file);
    return file != nullptr;
}

inline const uint8_t* Bytes(const std::string& data)
{
    return reinterpret_cast<const uint8_t*>(data.data());
}

// The modules of one file; a failure is reported and gives no modules.
inline std::vector<flair::PatModule> ModulesOf(const std::string& path, std::vector<std::string>* notes = nullptr)
{
    std::vector<flair::PatModule> modules;
    std::string data, error;
    std::vector<std::string> ownNotes;
    if (!ReadBytes(path, data)) {
        ADD_FAILURE() << "cannot read " << path;
        return modules;
    }
    if (!flair::ModulesFromFile(Bytes(data), data.size(), path, modules, notes != nullptr ? *notes : ownNotes, error))
        ADD_FAILURE() << error;
    return modules;
}

inline const flair::PatModule* FindModule(const std::vector<flair::PatModule>& modules, const std::string& name)
{
    for (const flair::PatModule& module : modules) {
        for (const flair::PatName& entry : module.names) {
            if (entry.name == name)
                return &module;
        }
    }
    return nullptr;
}

// Whether the module byte at offset is relocated (".." in the line).
inline bool IsVariableAt(const flair::PatModule& module, uint32_t offset)
{
    if (offset < 32)
        return module.variable[offset];
    if (offset < 32u + module.crcLength)
        return false;
    return module.tailVariable.at(offset - 32 - module.crcLength);
}

// The line with its names in offset order: the order within a line is the symbol table's,
// which differs between assemblers.
inline std::string CanonicalLine(flair::PatModule module)
{
    std::stable_sort(module.names.begin(), module.names.end(),
                     [](const flair::PatName& a, const flair::PatName& b) { return a.offset < b.offset; });
    return flair::FormatPatLine(module);
}

// ---- Synthetic objects ----------------------------------------------------------------------

struct TestRelocation {
    uint32_t offset = 0;
    uint32_t symbol = 0;
    uint16_t type = 0x06;   // i386 DIR32
};

struct TestSection {
    std::string name = ".text";
    uint32_t characteristics = 0x60500020;   // code, execute, read, 16-byte aligned
    std::vector<uint8_t> bytes;
    std::vector<TestRelocation> relocations;
};

struct TestSymbol {
    std::string name;
    uint32_t value = 0;
    int16_t section = 0;
    uint8_t storageClass = 2;
    uint8_t auxCount = 0;
    uint16_t type = 0;       // the COFF type field: base type in the low 4 bits
};

struct TestObject {
    uint16_t machine = 0x014C;
    std::vector<TestSection> sections;
    std::vector<TestSymbol> symbols;   // auxiliary records are added as zeros after a symbol
};

// Where the writer put things, for tests that damage one field.
struct ObjectLayout {
    size_t sectionHeaders = 0;
    std::vector<size_t> sectionData;
    std::vector<size_t> relocations;   // per section
    size_t symbolTable = 0;
    size_t stringTable = 0;
};

inline void Put16(std::vector<uint8_t>& out, size_t at, uint32_t value)
{
    out[at] = static_cast<uint8_t>(value);
    out[at + 1] = static_cast<uint8_t>(value >> 8);
}

inline void Put32(std::vector<uint8_t>& out, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

inline std::vector<uint8_t> BuildObject(const TestObject& object, ObjectLayout* layoutOut = nullptr)
{
    ObjectLayout layout;
    std::vector<uint8_t> out(20, 0);
    Put16(out, 0, object.machine);
    Put16(out, 2, static_cast<uint32_t>(object.sections.size()));

    std::string strings(4, '\0');
    auto longName = [&](const std::string& name) {
        uint32_t offset = static_cast<uint32_t>(strings.size());
        strings += name;
        strings += '\0';
        return offset;
    };

    layout.sectionHeaders = out.size();
    out.resize(out.size() + 40 * object.sections.size(), 0);
    for (size_t s = 0; s < object.sections.size(); ++s) {
        const TestSection& section = object.sections[s];
        size_t header = layout.sectionHeaders + 40 * s;
        if (section.name.size() <= 8) {
            std::memcpy(&out[header], section.name.data(), section.name.size());
        } else {
            std::string reference = "/" + std::to_string(longName(section.name));
            std::memcpy(&out[header], reference.data(), reference.size());
        }
        layout.sectionData.push_back(out.size());
        Put32(out, header + 16, static_cast<uint32_t>(section.bytes.size()));
        Put32(out, header + 20, section.bytes.empty() ? 0 : static_cast<uint32_t>(out.size()));
        out.insert(out.end(), section.bytes.begin(), section.bytes.end());
        layout.relocations.push_back(out.size());
        if (!section.relocations.empty())
            Put32(out, header + 24, static_cast<uint32_t>(out.size()));
        Put16(out, header + 32, static_cast<uint32_t>(section.relocations.size()));
        Put32(out, header + 36, section.characteristics);
        for (const TestRelocation& relocation : section.relocations) {
            size_t at = out.size();
            out.resize(at + 10, 0);
            Put32(out, at, relocation.offset);
            Put32(out, at + 4, relocation.symbol);
            Put16(out, at + 8, relocation.type);
        }
    }

    layout.symbolTable = out.size();
    uint32_t records = 0;
    for (const TestSymbol& symbol : object.symbols) {
        size_t at = out.size();
        out.resize(at + 18 * (1 + symbol.auxCount), 0);
        if (symbol.name.size() <= 8)
            std::memcpy(&out[at], symbol.name.data(), symbol.name.size());
        else
            Put32(out, at + 4, longName(symbol.name));
        Put32(out, at + 8, symbol.value);
        Put16(out, at + 12, static_cast<uint16_t>(symbol.section));
        Put16(out, at + 14, symbol.type);
        out[at + 16] = symbol.storageClass;
        out[at + 17] = symbol.auxCount;
        records += 1 + symbol.auxCount;
    }
    Put32(out, 8, static_cast<uint32_t>(layout.symbolTable));
    Put32(out, 12, records);

    layout.stringTable = out.size();
    out.insert(out.end(), strings.begin(), strings.end());
    Put32(out, layout.stringTable, static_cast<uint32_t>(strings.size()));
    if (layoutOut != nullptr)
        *layoutOut = layout;
    return out;
}

// A valid i386 object: one 40-byte code section with a public function, a static label, a long
// section-less external, and one DIR32 field at 0x22 that refers to the external.
inline TestObject SampleObject()
{
    TestObject object;
    TestSection text;
    text.name = ".text$mn";
    for (int i = 0; i < 40; ++i)
        text.bytes.push_back(static_cast<uint8_t>(0x40 + i));
    text.relocations.push_back({0x22, 3, 0x06});
    object.sections.push_back(text);
    object.symbols.push_back({".text$mn", 0, 1, 3, 1});                     // records 0-1
    object.symbols.push_back({"_sample_function", 0, 1, 2, 0});              // record 2
    object.symbols.push_back({"_a_rather_long_external_name", 0, 0, 2, 0});  // record 3
    object.symbols.push_back({"$inner", 0x10, 1, 6, 0});                     // record 4
    return object;
}

// A GNU archive: "/" symbol index (empty), "//" long names when needed, then the members.
// headerOffsets receives where each member's header starts.
inline std::vector<uint8_t> BuildArchive(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& members,
                                         std::vector<size_t>* headerOffsets = nullptr)
{
    auto header = [](const std::string& name, size_t size) {
        char text[61];
        std::snprintf(text, sizeof text, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", name.c_str(), "0", "0", "0", "644", size);
        return std::string(text, 60);
    };
    std::string longNames;
    std::vector<std::string> fieldNames;
    for (const auto& member : members) {
        if (member.first.size() < 16) {
            fieldNames.push_back(member.first + "/");
        } else {
            fieldNames.push_back("/" + std::to_string(longNames.size()));
            longNames += member.first + "/\n";
        }
    }
    std::string out = "!<arch>\n";
    out += header("/", 4) + std::string(4, '\0');
    if (!longNames.empty()) {
        out += header("//", longNames.size()) + longNames;
        if (longNames.size() % 2 != 0)
            out += '\n';
    }
    for (size_t i = 0; i < members.size(); ++i) {
        if (headerOffsets != nullptr)
            headerOffsets->push_back(out.size());
        out += header(fieldNames[i], members[i].second.size());
        out.append(members[i].second.begin(), members[i].second.end());
        if (members[i].second.size() % 2 != 0)
            out += '\n';
    }
    return std::vector<uint8_t>(out.begin(), out.end());
}

}  // namespace pcftest
