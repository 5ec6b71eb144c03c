// Shared pieces of the OMF tests: a writer of OMF records, small modules built from them and OMF
// libraries (of those or of the objects nasm writes), fixture paths, and where the real files are.
#pragma once

#include "SharedFiles.h"
#include "TestFiles.h"
#include "flirt/pat.h"
#include "patterns/inputfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace omftest {

using Bytes = std::vector<uint8_t>;

// Built by tests/flair/objects/omf/fixtures.cmake next to the test's working folder.
inline std::string FixturePath(const std::string& name)
{
    return "omf-fixtures/" + name;
}

// ../shared/fixtures/omf-corpus beside the project.
inline std::string CorpusDir()
{
    return sharedfiles::FixturesDir() + "/omf-corpus";
}

using testfiles::ReadBytes;

inline const uint8_t* Data(const Bytes& b) { return b.data(); }

// ---- Fields -----------------------------------------------------------------------------------

inline void Add16(Bytes& b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

inline void Add32(Bytes& b, uint32_t v)
{
    Add16(b, v & 0xFFFF);
    Add16(b, v >> 16);
}

// An offset or length: 4 bytes in 32-bit records (and Easy OMF), else 2.
inline void AddOffset(Bytes& b, uint32_t v, bool wide)
{
    if (wide)
        Add32(b, v);
    else
        Add16(b, v);
}

inline void AddIndex(Bytes& b, uint32_t index)
{
    if (index < 0x80) {
        b.push_back(static_cast<uint8_t>(index));
    } else {
        b.push_back(static_cast<uint8_t>(0x80 | (index >> 8)));
        b.push_back(static_cast<uint8_t>(index));
    }
}

inline void AddName(Bytes& b, const std::string& name)
{
    b.push_back(static_cast<uint8_t>(name.size()));
    b.insert(b.end(), name.begin(), name.end());
}

inline void AddBytes(Bytes& b, const Bytes& more)
{
    b.insert(b.end(), more.begin(), more.end());
}

// ---- Records ----------------------------------------------------------------------------------

// A record: type, length (contents + checksum), contents, checksum (the bytes sum to 0).
inline Bytes Record(uint8_t type, const Bytes& contents)
{
    Bytes out{type};
    Add16(out, static_cast<uint32_t>(contents.size() + 1));
    AddBytes(out, contents);
    uint8_t sum = 0;
    for (uint8_t byte : out)
        sum = static_cast<uint8_t>(sum + byte);
    out.push_back(static_cast<uint8_t>(-sum));
    return out;
}

inline Bytes Theadr(const std::string& name)
{
    Bytes c;
    AddName(c, name);
    return Record(0x80, c);
}

inline Bytes Lnames(const std::vector<std::string>& names)
{
    Bytes c;
    for (const std::string& name : names)
        AddName(c, name);
    return Record(0x96, c);
}

// A public segment (combination 2), paragraph aligned; use32 sets its P bit.
inline Bytes Segdef(uint32_t length, uint32_t nameIndex, uint32_t classIndex, bool wide, bool use32 = false)
{
    Bytes c{static_cast<uint8_t>(0x68 | (use32 ? 1 : 0))};
    AddOffset(c, length, wide);
    AddIndex(c, nameIndex);
    AddIndex(c, classIndex);
    AddIndex(c, 1);   // overlay: the first name (OMF writers give an empty name there)
    return Record(wide ? 0x99 : 0x98, c);
}

struct Public {
    std::string name;
    uint32_t offset;
};

inline Bytes Pubdef(uint32_t segment, const std::vector<Public>& publics, bool wide, bool local = false)
{
    Bytes c;
    AddIndex(c, 0);
    AddIndex(c, segment);
    for (const Public& p : publics) {
        AddName(c, p.name);
        AddOffset(c, p.offset, wide);
        AddIndex(c, 0);
    }
    return Record(static_cast<uint8_t>((local ? 0xB6 : 0x90) | (wide ? 1 : 0)), c);
}

inline Bytes Extdef(const std::vector<std::string>& names, uint8_t type = 0x8C)
{
    Bytes c;
    for (const std::string& name : names) {
        AddName(c, name);
        AddIndex(c, 0);
    }
    return Record(type, c);
}

inline Bytes Ledata(uint32_t segment, uint32_t offset, const Bytes& data, bool wide)
{
    Bytes c;
    AddIndex(c, segment);
    AddOffset(c, offset, wide);
    AddBytes(c, data);
    return Record(wide ? 0xA1 : 0xA0, c);
}

// An explicit FIXUP subrecord: location type, the field's offset in the data record,
// segment-relative or self-relative, frame F5 (the target's), target T2 (an external) or T0 (a
// segment) with a displacement of 0.
inline void AddFixup(Bytes& c, uint8_t location, uint32_t offset, uint32_t targetIndex, bool external = true,
                     bool segmentRelative = true, bool wideDisplacement = false)
{
    c.push_back(static_cast<uint8_t>(0x80 | (segmentRelative ? 0x40 : 0) | (location << 2) | (offset >> 8)));
    c.push_back(static_cast<uint8_t>(offset));
    c.push_back(static_cast<uint8_t>(0x50 | (external ? 2 : 0)));   // F5, explicit target, displacement follows
    AddIndex(c, targetIndex);
    AddOffset(c, 0, wideDisplacement);
}

inline Bytes Fixupp(const Bytes& subrecords, bool wide)
{
    return Record(wide ? 0x9D : 0x9C, subrecords);
}

inline Bytes Modend(bool wide)
{
    return Record(wide ? 0x8B : 0x8A, Bytes{0x00});
}

// Code of n bytes that no other module has: a counter of bytes from seed on.
inline Bytes Code(size_t n, uint8_t seed)
{
    Bytes b;
    for (size_t i = 0; i < n; ++i)
        b.push_back(static_cast<uint8_t>(seed + 7 * i));
    return b;
}

// ---- A small module and a library -------------------------------------------------------------

// Where the records of SmallModule start, for tests that damage one.
struct SmallLayout {
    size_t pubdef = 0, ledata = 0, fixupp = 0, modend = 0;
};

// A 16-bit module: one code segment (_TEXT, class CODE) of 40 bytes from Code(40, seed) with the
// public <name> at 0, an external "ext_<name>" and one fixup on it: a 16-bit offset at 0x10.
inline Bytes SmallModule(const std::string& name, uint8_t seed, SmallLayout* layout = nullptr)
{
    Bytes out = Theadr(name + ".c");
    AddBytes(out, Lnames({"", "_TEXT", "CODE"}));
    AddBytes(out, Segdef(40, 2, 3, false));
    AddBytes(out, Extdef({"ext_" + name}));
    SmallLayout where;
    where.pubdef = out.size();
    AddBytes(out, Pubdef(1, {{name, 0}}, false));
    where.ledata = out.size();
    AddBytes(out, Ledata(1, 0, Code(40, seed), false));
    where.fixupp = out.size();
    Bytes fix;
    AddFixup(fix, 1, 0x10, 1);
    AddBytes(out, Fixupp(fix, false));
    where.modend = out.size();
    AddBytes(out, Modend(false));
    if (layout != nullptr)
        *layout = where;
    return out;
}

// An OMF library: a header record of pageSize bytes, each object on a page boundary (zero
// padding), an end record and an empty dictionary block. offsets receives where each object
// starts.
inline Bytes Library(const std::vector<Bytes>& objects, uint32_t pageSize, std::vector<size_t>* offsets = nullptr)
{
    Bytes out{0xF0};
    Add16(out, pageSize - 3);
    out.resize(pageSize, 0);
    for (const Bytes& object : objects) {
        if (offsets != nullptr)
            offsets->push_back(out.size());
        AddBytes(out, object);
        out.resize((out.size() + pageSize - 1) / pageSize * pageSize, 0);
    }
    out.push_back(0xF1);
    Add16(out, 512 - 3);
    out.resize((out.size() + 511) / 512 * 512 + 512, 0);
    return out;
}

// ---- Reading --------------------------------------------------------------------------------

struct Read {
    bool ok = false;
    std::vector<flair::PatModule> modules;
    std::vector<std::string> notes;
    std::string error;
};

inline Read Modules(const Bytes& data, const std::string& name = "test.lib")
{
    Read r;
    r.ok = flair::ModulesFromFile(data.data(), data.size(), name, r.modules, r.notes, r.error);
    return r;
}

inline const flair::PatModule* FindModule(const std::vector<flair::PatModule>& modules, const std::string& name)
{
    for (const flair::PatModule& module : modules)
        for (const flair::PatName& entry : module.names)
            if (entry.name == name)
                return &module;
    return nullptr;
}

// Whether the module byte at offset is variable (".." in the line).
inline bool IsVariableAt(const flair::PatModule& module, uint32_t offset)
{
    if (offset < 32)
        return module.variable[offset];
    if (offset < 32u + module.crcLength)
        return false;
    return module.tailVariable.at(offset - 32 - module.crcLength);
}

// The offsets of a module's variable bytes.
inline std::vector<uint32_t> VariableOffsets(const flair::PatModule& module)
{
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < module.length; ++i)
        if (IsVariableAt(module, i))
            out.push_back(i);
    return out;
}

// [offset, offset + width) for each field, as a sorted list of byte offsets.
inline std::vector<uint32_t> Fields(const std::vector<std::pair<uint32_t, uint32_t>>& fields)
{
    std::vector<uint32_t> out;
    for (const auto& field : fields)
        for (uint32_t k = 0; k < field.second; ++k)
            out.push_back(field.first + k);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace omftest
