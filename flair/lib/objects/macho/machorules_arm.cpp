// ARM relocations (ARM_RELOC_*): A32 and Thumb code of armv6, armv7 and armv7s.
//
// Branches: ARM_RELOC_BR24 (A32 b/bl/blx) and ARM_THUMB_RELOC_BR22 (the Thumb bl/blx pair of
// halfwords) take the whole instruction, since the linker turns a bl into a blx (and back)
// where the target's instruction set differs. Data in code (literal pools): a 4-byte address
// (VANILLA) or the difference of two (SECTDIFF, LOCAL_SECTDIFF, with a PAIR after them).
// ARM_RELOC_HALF and HALF_SECTDIFF patch the 16-bit immediate of a movw or movt; their
// r_length is no width: bit 0 says low or high half, bit 1 A32 or Thumb. In A32 the immediate
// lies in the low three bytes (imm4 and imm12, with Rd between them); in Thumb in all four
// (imm4 and i, imm3 and imm8 across both halfwords). Their PAIR holds the other half of the
// value in its address field, which is therefore no place in the section.
#include "objects/macho/machorules.h"

namespace flair {

bool MachArmRule(const MachRecord& record, MachRule& out)
{
    switch (record.type) {
    case 0:   // VANILLA
    case 4:   // PB_LA_PTR
        return MachLengthField(record.length, out);
    case 2:   // SECTDIFF
    case 3:   // LOCAL_SECTDIFF
        if (!MachLengthField(record.length, out))
            return false;
        out = MachPaired(out, 1);
        return true;
    case 5:   // BR24
    case 6:   // THUMB_RELOC_BR22
    case 7:   // THUMB_32BIT_BRANCH (no longer written)
        out = MachField(4);
        return true;
    case 8:   // HALF
    case 9:   // HALF_SECTDIFF
        out = MachField(4);
        if ((record.length & 2) == 0)
            out.spans[0].length = 3;   // A32: the condition and opcode byte stays
        out = MachPaired(out, 1);
        return true;
    default:   // 1, PAIR, only after a record that takes one
        return false;
    }
}

}  // namespace flair
