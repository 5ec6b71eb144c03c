#include "matching/references.h"

#include "io/readbytes.h"

#include <string_view>

namespace flair {

namespace {

// Reads a field of width bytes in the program's byte order.
uint64_t ReadField(const Program& program, const uint8_t* p, size_t width)
{
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
        size_t at = program.bigEndian ? i : width - 1 - i;
        value = (value << 8) | p[at];
    }
    return value;
}

int64_t SignExtend(uint64_t value, unsigned bits)
{
    uint64_t sign = uint64_t(1) << (bits - 1);
    value &= (sign << 1) - 1;
    return static_cast<int64_t>((value ^ sign) - sign);
}

// The targets found so far, each cut to the program's address width.
struct Targets {
    const Program& program;
    std::vector<uint64_t>& out;

    void Add(uint64_t target) { out.push_back(target & (program.pointerSize == 8 ? ~uint64_t(0) : 0xFFFFFFFFull)); }
};

// A 32-bit displacement from the end of the instruction, which may carry up to 4 more bytes after
// the field (an immediate operand).
void X86Targets(Targets& targets, uint64_t fieldAddress, uint32_t word)
{
    int64_t displacement = SignExtend(word, 32);
    for (unsigned extra = 0; extra <= (targets.program.machine == Machine::Amd64 ? 4u : 0u); ++extra)
        targets.Add(fieldAddress + 4 + extra + displacement);
}

void Arm64Targets(Targets& targets, uint64_t fieldAddress, const uint8_t* p, size_t avail, uint32_t word)
{
    if ((word & 0x7C000000) == 0x14000000) {   // B, BL
        targets.Add(fieldAddress + SignExtend(word & 0x03FFFFFF, 26) * 4);
        return;
    }
    if ((word & 0x9F000000) != 0x90000000)
        return;
    // ADRP, often followed by ADD or LDR/STR
    uint64_t immediate = ((word >> 29) & 3) | (((word >> 5) & 0x7FFFF) << 2);
    uint64_t page = (fieldAddress & ~uint64_t(0xFFF)) + (SignExtend(immediate, 21) << 12);
    targets.Add(page);
    if (avail < 8)
        return;
    uint32_t next = static_cast<uint32_t>(ReadField(targets.program, p + 4, 4));
    uint32_t offset12 = (next >> 10) & 0xFFF;
    if ((next & 0x7F800000) == 0x11000000)   // ADD (immediate), unshifted
        targets.Add(page + offset12);
    else if ((next & 0x3B000000) == 0x39000000)   // LDR/STR (unsigned offset)
        targets.Add(page + (uint64_t(offset12) << (next >> 30)));
}

void ArmTargets(Targets& targets, uint64_t fieldAddress, const uint8_t* p, size_t avail, uint32_t word)
{
    // Thumb-2 BL / BLX / B.W: two halfwords, each in the program's byte order.
    uint32_t high = static_cast<uint32_t>(ReadField(targets.program, p, 2));
    uint32_t low = static_cast<uint32_t>(ReadField(targets.program, p + 2, 2));
    if ((high & 0xF800) == 0xF000 && (low & 0xC000) == 0xC000) {
        uint32_t s = (high >> 10) & 1, j1 = (low >> 13) & 1, j2 = (low >> 11) & 1;
        uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
        uint64_t offset = (uint64_t(s) << 24) | (uint64_t(i1) << 23) | (uint64_t(i2) << 22) |
                          (uint64_t(high & 0x3FF) << 12) | (uint64_t(low & 0x7FF) << 1);
        uint64_t target = fieldAddress + 4 + SignExtend(offset, 25);
        targets.Add((low & 0x1000) ? target : target & ~uint64_t(3));   // BLX goes to 4-byte aligned A32 code
    }
    // MOVW then MOVT of one register: a whole address in two 16-bit halves.
    if (avail >= 8 && (high & 0xFBF0) == 0xF240) {
        uint32_t high2 = static_cast<uint32_t>(ReadField(targets.program, p + 4, 2));
        uint32_t low2 = static_cast<uint32_t>(ReadField(targets.program, p + 6, 2));
        auto imm16 = [](uint32_t h, uint32_t l) {
            return ((h & 0xF) << 12) | (((h >> 10) & 1) << 11) | (((l >> 12) & 7) << 8) | (l & 0xFF);
        };
        if ((high2 & 0xFBF0) == 0xF2C0)
            targets.Add((uint64_t(imm16(high2, low2)) << 16) | imm16(high, low));
    }
    // A32 BL / B.
    if ((word & 0x0E000000) == 0x0A000000)
        targets.Add(fieldAddress + 8 + SignExtend(word & 0xFFFFFF, 24) * 4);
}

// 16-bit x86 (a DOS program): a near call or jump's 16-bit displacement from the end of the
// field, or a far pointer (offset, then segment: linear segment * 16 + offset, the segment as
// loaded). A bare 16-bit offset is relative to a segment the bytes do not tell.
void ReferenceTargets16(uint64_t fieldAddress, const uint8_t* p, size_t avail, std::vector<uint64_t>& out)
{
    if (avail < 2)
        return;
    const uint16_t offset = ReadLittle16(p);
    out.push_back(fieldAddress + 2 + static_cast<int16_t>(offset));
    if (avail >= 4)
        out.push_back(uint64_t(ReadLittle16(p + 2)) * 16 + offset);
}

}  // namespace

void ReferenceTargets(const Program& program, uint64_t fieldAddress, const uint8_t* p, size_t avail,
                      std::vector<uint64_t>& out)
{
    if (program.pointerSize == 2) {
        ReferenceTargets16(fieldAddress, p, avail, out);
        return;
    }
    Targets targets{program, out};
    if (avail >= 4)
        targets.Add(ReadField(program, p, 4));   // an absolute word
    if (program.pointerSize == 8 && avail >= 8)
        targets.Add(ReadField(program, p, 8));
    if (avail < 4)
        return;
    const uint32_t word = static_cast<uint32_t>(ReadField(program, p, 4));
    switch (program.machine) {
    case Machine::I386:
    case Machine::Amd64:
        X86Targets(targets, fieldAddress, word);
        break;
    case Machine::Arm64:
        Arm64Targets(targets, fieldAddress, p, avail, word);
        break;
    case Machine::Arm:
        ArmTargets(targets, fieldAddress, p, avail, word);
        break;
    case Machine::Mips:
        if ((word >> 26) == 2 || (word >> 26) == 3)   // J, JAL
            targets.Add(((fieldAddress + 4) & ~uint64_t(0x0FFFFFFF)) | (uint64_t(word & 0x03FFFFFF) << 2));
        break;
    case Machine::PowerPc:
    case Machine::PowerPc64:
        if ((word >> 26) == 18) {   // b, bl (AA: absolute)
            int64_t offset = SignExtend(word & 0x03FFFFFC, 26);
            targets.Add((word & 2) ? static_cast<uint64_t>(offset) : fieldAddress + offset);
        }
        break;
    }
}

bool ReferenceNameAgrees(const std::string& referenced, const std::string& known, bool knownIsImport)
{
    if (referenced == known)
        return true;
    // Views, not copies: this is asked wherever a reference points at a name.
    auto strip = [](std::string_view name) { return name.substr(0, 6) == "__imp_" ? name.substr(6) : name; };
    std::string_view a = strip(referenced), b = strip(known);
    if (a == b)
        return true;
    if (!knownIsImport)
        return false;
    // An i386 import is referenced as __imp__name@n; the import table holds the DLL's name.
    if (!a.empty() && a[0] == '_')
        a.remove_prefix(1);
    size_t at = a.rfind('@');
    if (at != std::string_view::npos && at + 1 < a.size() &&
        a.find_first_not_of("0123456789", at + 1) == std::string_view::npos)
        a = a.substr(0, at);
    return a == b;
}

}  // namespace flair
