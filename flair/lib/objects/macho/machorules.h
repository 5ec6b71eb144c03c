// What a Mach-O relocation may change when a program is linked, per machine: the relocated
// field and, where the linker rewrites the instruction around it, those bytes too. Every other
// byte is fixed in a pattern, so a rule that leaves out a byte the linker changes makes the
// signature miss the function, and one that takes in a byte it never changes weakens it.
//
// One file per machine: machorules_x86_64.cpp, machorules_arm64.cpp, machorules_i386.cpp,
// machorules_arm.cpp. Some records come in pairs: the second (a PAIR on i386 and ARM, the
// UNSIGNED after a SUBTRACTOR on x86_64 and arm64) holds the rest of the first's value, marks
// no bytes, and its address field need not be a place in the section.
#pragma once

#include <cstdint>

namespace flair {

// One relocation record, decoded.
struct MachRecord {
    uint32_t address = 0;         // r_address: the field's offset in its section
    uint32_t symbolOrValue = 0;   // r_symbolnum (a symbol, or a section from 1), or a scattered record's r_value
    uint8_t type = 0;             // r_type
    uint8_t length = 0;           // r_length: 0-3 for 1, 2, 4, 8 bytes (ARM HALF: which half, A32 or Thumb)
    bool pcRelative = false;
    bool external = false;        // symbolOrValue is a symbol
    bool scattered = false;
};

struct MachSpan {
    int32_t start = 0;            // from the record's address
    uint32_t length = 0;
};

// The rule's answer for one record.
struct MachRule {
    uint32_t fieldWidth = 0;      // bytes from the address that must lie inside the section (0: none)
    MachSpan spans[2];            // the bytes the link may change
    uint8_t spanCount = 0;
    bool symbolField = true;      // r_symbolnum is a symbol or section index (not so for ARM64_RELOC_ADDEND)
    bool takesPair = false;       // the next record is this one's second half
    uint8_t pairType = 0;         // ... and has this type
};

// Each returns false for a type its machine does not have (or a PAIR on its own).
bool MachX86_64Rule(const MachRecord& record, MachRule& out);
bool MachArm64Rule(const MachRecord& record, MachRule& out);
bool MachI386Rule(const MachRecord& record, MachRule& out);
bool MachArmRule(const MachRecord& record, MachRule& out);

// The rules of one machine (a Mach-O cputype); false for a machine without rules or an unknown type.
bool MachRelocationRule(uint32_t cpuType, const MachRecord& record, MachRule& out);

// Helpers for the rule files: a field of `width` bytes, all of it variable; bytes [start, end)
// around the address.
inline MachRule MachField(uint32_t width)
{
    MachRule rule;
    rule.fieldWidth = width;
    rule.spans[0] = MachSpan{0, width};
    rule.spanCount = width > 0 ? 1 : 0;
    return rule;
}

inline MachRule MachPaired(MachRule rule, uint8_t pairType)
{
    rule.takesPair = true;
    rule.pairType = pairType;
    return rule;
}

// A field of width 1 << length; lengths above 3 do not exist.
inline bool MachLengthField(uint8_t length, MachRule& out)
{
    if (length > 3)
        return false;
    out = MachField(1u << length);
    return true;
}

}  // namespace flair
