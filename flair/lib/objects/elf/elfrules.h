// What an ELF relocation may change when a program is linked, per machine: the relocated field
// (where a field covers part of a byte, the whole byte), and where the static linker rewrites
// instructions around the field, those instructions too. Every other byte is fixed in a
// pattern, so a rule that leaves out a byte the linker changes makes the signature miss the
// function, and one that takes in a byte it never changes weakens the signature.
//
// One file per machine family: elfrules_x86.cpp (i386, x86-64), elfrules_arm.cpp (ARM,
// AArch64), elfrules_mips.cpp, elfrules_ppc.cpp.
#pragma once

#include <cstdint>

namespace flair {

// A relocation at `offset` of a section of `size` bytes (its bytes at `section`, for the rules
// that look at the instruction to see which form the linker will rewrite).
struct RelocationSite {
    uint32_t type = 0;
    bool bigEndian = false;
    const uint8_t* section = nullptr;
    uint64_t size = 0;
    uint64_t offset = 0;
};

// The rule's answer, relative to the relocation's offset.
struct RelocationBytes {
    uint32_t fieldWidth = 0;   // bytes of the relocation's own field from its offset (0: a no-op);
                               // they must lie inside the section
    int32_t start = 0;         // the bytes the link may change: [offset + start, + length);
    uint32_t length = 0;       // may reach outside the section (then only its bytes count)
};

// Each returns false for a type unknown on its machine.
bool X86RelocationBytes(const RelocationSite& site, RelocationBytes& out);
bool X86_64RelocationBytes(const RelocationSite& site, RelocationBytes& out);
bool ArmRelocationBytes(const RelocationSite& site, RelocationBytes& out);
bool Aarch64RelocationBytes(const RelocationSite& site, RelocationBytes& out);
bool MipsRelocationBytes(const RelocationSite& site, RelocationBytes& out);
bool PpcRelocationBytes(const RelocationSite& site, RelocationBytes& out);

// The rules of one ELF machine (e_machine); false for a machine without rules or an unknown type.
bool ElfRelocationBytes(uint16_t machine, const RelocationSite& site, RelocationBytes& out);

// Helpers for the rule files: a whole field, and an instruction field given by the bits of
// the instruction word it covers (bit 0 the least significant), as bytes in the file's order.
inline RelocationBytes Field(uint32_t width)
{
    RelocationBytes bytes;
    bytes.fieldWidth = width;
    bytes.length = width;
    return bytes;
}

// Bytes [start, end) around a field of fieldWidth bytes, relative to the field's start: an
// instruction that the link may rewrite beyond its relocated field.
inline RelocationBytes Span(uint32_t fieldWidth, int32_t start, int32_t end)
{
    RelocationBytes bytes;
    bytes.fieldWidth = fieldWidth;
    bytes.start = start;
    bytes.length = static_cast<uint32_t>(end - start);
    return bytes;
}

// The bytes of a `width`-byte instruction unit that hold bits [low, high] of its value.
inline RelocationBytes InstructionBits(uint32_t width, bool bigEndian, int low, int high)
{
    RelocationBytes bytes;
    bytes.fieldWidth = width;
    int first = low / 8;
    int last = high / 8;
    if (bigEndian) {
        int w = static_cast<int>(width);
        int from = w - 1 - last;
        bytes.start = from;
        bytes.length = static_cast<uint32_t>(last - first + 1);
    } else {
        bytes.start = first;
        bytes.length = static_cast<uint32_t>(last - first + 1);
    }
    return bytes;
}

}  // namespace flair
