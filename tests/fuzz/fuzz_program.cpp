// libFuzzer target: any bytes as a program (PE, ELF, MZ or LE). Whatever ReadProgram accepts must be safe
// to scan as it promises: every code section inside the input, and a scan over it with a small
// signature (whose modules match almost anywhere and carry references, so that references are
// read at every kind of place) stays inside the sections.
#include "flirt/sig.h"
#include "matching/sigmatch.h"
#include "programs/program.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Two modules that differ only in their references (so references must be read to decide),
// and a lone short one with a reference, under a pattern with one fixed byte of each common kind.
std::vector<flair::ScanSignature> MakeSignatures()
{
    flair::SigFile file;
    for (uint8_t first : {0x00, 0x55, 0xE8, 0xFF}) {
        flair::SigLeaf leaf;
        leaf.pattern[0] = first;
        for (size_t i = 1; i < 32; ++i)
            leaf.variable[i] = true;
        flair::SigModule a;
        a.length = 8;
        a.names = {{0, 0, "a"}, {4, flair::kNameLocal, "a_inner"}};
        a.refs = {{1, "b"}};
        flair::SigModule b = a;
        b.names = {{0, 0, "b"}};
        b.refs = {{1, "__imp_c"}};
        flair::SigModule c;
        c.length = 40;
        c.crcLength = 4;
        c.crc = 0x1234;
        c.names = {{0, 0, "c"}};
        c.tail = {{2, 0x90}};
        leaf.modules = {a, b, c};
        file.leaves.push_back(leaf);
    }
    std::vector<flair::ScanSignature> sigs(1);
    flair::PrepareSignature(file, "fuzz.sig", sigs[0]);
    return sigs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<flair::ScanSignature> sigs = MakeSignatures();
    flair::Program program;
    std::string error;
    if (!flair::ReadProgram(data, size, "fuzz", program, error)) {
        if (error.rfind("fuzz: ", 0) != 0 || !program.sections.empty())
            std::abort();
        return 0;
    }
    // Sections index the input, or the program as loaded where loading changes bytes (MZ, LE).
    const size_t indexed = program.loaded.empty() ? size : program.loaded.size();
    for (const flair::ProgramSection& s : program.sections)
        if (s.offset > indexed || s.size > indexed - s.offset)
            std::abort();
    for (const std::string& note : program.notes)
        if (note.rfind("fuzz: ", 0) != 0)
            std::abort();
    flair::ScanResult result;
    flair::ScanProgram(flair::ProgramData(program, data), program, sigs, result);
    for (const flair::AppliedModule& m : result.modules) {
        bool inside = false;
        for (const flair::ProgramSection& s : program.sections)
            inside = inside || (m.address >= s.address && m.address - s.address + 8 <= s.size);
        if (!inside)
            std::abort();
    }
    return 0;
}
