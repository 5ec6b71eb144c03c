// Shared pieces of the sigscan tests: code bytes made up for a case, modules built from them the
// way pcf builds them from a section, signatures built from those by sigmake's own builder and
// passed through the file format, and the lines a scan prints.
#pragma once

#include "SharedFiles.h"
#include "TestFiles.h"
#include "flirt/crc16.h"
#include "flirt/pat.h"
#include "flirt/sig.h"
#include "matching/sigmatch.h"
#include "programs/program.h"
#include "signatures/sigbuild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace scantest {

using Bytes = std::vector<uint8_t>;

// n bytes that look like nothing in particular; different seeds give different bytes.
inline Bytes Body(unsigned seed, size_t n)
{
    Bytes out(n);
    uint32_t state = 0x9E3779B9u * (seed + 1);
    for (uint8_t& b : out) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(state >> 24);
    }
    return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes With(Bytes bytes, size_t at, uint8_t value)
{
    bytes.at(at) = value;
    return bytes;
}

inline Bytes Head(const Bytes& bytes, size_t n)
{
    return Bytes(bytes.begin(), bytes.begin() + n);
}

struct Name {
    uint32_t offset;
    std::string name;
    bool local = false;
};

struct Ref {
    uint32_t offset;
    std::string name;
};

// A module of code as pcf would write it: [from, from + count) ranges are variable (relocated)
// bytes; the CRC covers the fixed bytes from offset 32 up to the first variable one (255 at
// most), the rest is the tail.
inline flair::PatModule Module(const Bytes& code, std::vector<Name> names, std::vector<Ref> refs = {},
                               std::vector<std::pair<size_t, size_t>> variable = {})
{
    std::vector<bool> isVariable(code.size(), false);
    for (const auto& range : variable)
        for (size_t i = range.first; i < range.first + range.second; ++i)
            isVariable.at(i) = true;
    flair::PatModule m;
    m.length = static_cast<uint32_t>(code.size());
    for (size_t i = 0; i < 32; ++i) {
        m.variable[i] = i >= code.size() || isVariable[i];
        m.pattern[i] = m.variable[i] ? 0 : code[i];
    }
    size_t crcEnd = 32;
    while (crcEnd < code.size() && crcEnd < 32 + 255 && !isVariable[crcEnd])
        ++crcEnd;
    if (code.size() > 32) {
        m.crcLength = static_cast<uint8_t>(crcEnd - 32);
        m.crc = flair::Crc16(code.data() + 32, crcEnd - 32);
        for (size_t i = crcEnd; i < code.size(); ++i) {
            m.tail.push_back(isVariable[i] ? 0 : code[i]);
            m.tailVariable.push_back(isVariable[i]);
        }
    }
    for (const Name& n : names)
        m.names.push_back({n.offset, n.local, n.name});
    for (const Ref& r : refs)
        m.refs.push_back({r.offset, r.name});
    return m;
}

// The signature written and read back through the file format, ready to scan.
inline flair::ScanSignature ReadBack(const flair::SigFile& file)
{
    std::string data, error;
    EXPECT_TRUE(flair::FormatSig(file, data, error)) << error;
    flair::SigFile read;
    EXPECT_TRUE(flair::ParseSig(data, "test.sig", read, error)) << error;
    flair::ScanSignature sig;
    flair::PrepareSignature(std::move(read), "test.sig", sig);
    return sig;
}

// A signature of the modules, built by sigmake's builder (which adds the tail bytes and
// references that tell modules apart), written and read back through the file format.
inline flair::ScanSignature Signature(std::vector<flair::PatModule> modules, const std::string& library = "test")
{
    flair::BuildResult built;
    flair::BuildSignature(std::move(modules), {}, 9, built);
    EXPECT_TRUE(built.collisions.empty()) << "the case's modules collide";
    flair::SigFile file;
    file.version = 9;
    file.libraryName = library;
    file.leaves = std::move(built.leaves);
    return ReadBack(file);
}

// A signature of the modules as given, without sigmake's builder: one leaf per pattern, each
// module with its own names and references and no tail bytes, a "?" name flagged as the
// placeholder of an excluded collision group. For shapes the builder would not keep beside each
// other (it drops an unnamed module that a named one cannot be told from), such as a placeholder
// and a named module of the same bytes that only a reference tells apart.
inline flair::ScanSignature SignatureAsGiven(std::vector<flair::PatModule> modules)
{
    std::stable_sort(modules.begin(), modules.end(), [](const flair::PatModule& a, const flair::PatModule& b) {
        int order = flair::ComparePatterns(a.pattern, a.variable, b.pattern, b.variable);
        return order != 0 ? order < 0 : std::make_pair(a.crcLength, a.crc) < std::make_pair(b.crcLength, b.crc);
    });
    flair::SigFile file;
    file.version = 9;
    file.libraryName = "test";
    for (const flair::PatModule& m : modules) {
        if (file.leaves.empty() || flair::ComparePatterns(file.leaves.back().pattern, file.leaves.back().variable,
                                                          m.pattern, m.variable) != 0) {
            file.leaves.emplace_back();
            file.leaves.back().pattern = m.pattern;
            file.leaves.back().variable = m.variable;
        }
        flair::SigModule module;
        module.crcLength = m.crcLength;
        module.crc = m.crc;
        module.length = m.length;
        for (const flair::PatName& n : m.names)
            module.names.push_back({n.offset, static_cast<uint8_t>((n.local ? flair::kNameLocal : 0) |
                                                                   (n.name == "?" ? flair::kNameCollision : 0)),
                                    n.name});
        for (const flair::PatRef& r : m.refs)
            module.refs.push_back({static_cast<uint32_t>(r.offset), r.name});
        file.leaves.back().modules.push_back(std::move(module));
    }
    return ReadBack(file);
}

inline std::string Hex(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

// "ADDRESS NAME" per name applied, as sigscan prints them.
inline std::vector<std::string> Lines(const flair::ScanResult& result)
{
    std::vector<std::string> lines;
    for (const flair::AppliedName& n : result.names)
        lines.push_back(Hex(n.address) + " " + n.name->name);
    return lines;
}

using testfiles::ReadFile;
using testfiles::WriteFile;

// A fresh temporary folder of these tests, removed at the end.
class TempDir : public testfiles::TempDir {
public:
    TempDir() : testfiles::TempDir("sigscan-test") {}
};

// Built by tests/flair/programs/fixtures.cmake beside the test's working folder.
inline std::string ProgramPath(const std::string& name)
{
    return "sigscan-fixtures/" + name;
}

inline bool Exists(const std::string& path)
{
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

}  // namespace scantest
