// x86_64 relocations (X86_64_RELOC_*).
//
// Fields are 4 bytes (rip-relative displacements, branch targets) or 4 and 8 (absolute and
// difference values, as r_length says). Beyond the field the linker rewrites one instruction:
// a GOT load (X86_64_RELOC_GOT_LOAD, "movq foo@GOTPCREL(%rip), %reg") of a target defined in
// the program becomes "leaq foo(%rip), %reg", and a thread-local variable's load
// (X86_64_RELOC_TLV) the same: the opcode byte two before the field changes (0x8B to 0x8D);
// the REX prefix and the ModRM byte between them stay.
#include "objects/macho/machorules.h"

namespace flair {

bool MachX86_64Rule(const MachRecord& record, MachRule& out)
{
    switch (record.type) {
    case 0:   // UNSIGNED: an absolute address
        return MachLengthField(record.length, out);
    case 1:   // SIGNED: a rip-relative displacement
    case 2:   // BRANCH: call or jmp rel32
    case 4:   // GOT: another use of a GOT slot's address, which the linker leaves alone
    case 6:   // SIGNED_1: a displacement with 1 byte of immediate after it
    case 7:   // SIGNED_2
    case 8:   // SIGNED_4
        out = MachField(4);
        return true;
    case 3:   // GOT_LOAD: movq -> leaq
    case 9:   // TLV: the same
        out = MachField(4);
        out.spans[1] = MachSpan{-2, 1};
        out.spanCount = 2;
        return true;
    case 5:   // SUBTRACTOR: minus this symbol; the UNSIGNED record after it adds the other
        if (!MachLengthField(record.length, out))
            return false;
        out = MachPaired(out, 0);
        return true;
    default:
        return false;
    }
}

}  // namespace flair
