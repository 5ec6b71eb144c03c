// arm64 and arm64e relocations (ARM64_RELOC_*).
//
// An instruction relocation may change the whole instruction, not just its immediate: the
// linker turns a GOT load's "ldr x0, [x0, foo@GOTPAGEOFF]" into "add x0, x0, foo@PAGEOFF" for a
// target defined in the program, and may turn a branch or a page address into something else
// as well. Every relocated instruction is therefore variable as a whole. (The instructions a
// linker optimisation hint names are made variable by the object reader, which reads the
// hints: the third one of a hinted triple has no relocation.)
// ARM64_RELOC_ADDEND carries the addend of the record after it in its symbol field and marks
// no bytes of its own.
#include "objects/macho/machorules.h"

namespace flair {

bool MachArm64Rule(const MachRecord& record, MachRule& out)
{
    switch (record.type) {
    case 0:    // UNSIGNED: an absolute address (data in code)
    case 7:    // POINTER_TO_GOT: a GOT slot's address, pc-relative or not
    case 11:   // AUTHENTICATED_POINTER (arm64e)
        return MachLengthField(record.length, out);
    case 1:    // SUBTRACTOR: minus this symbol; the UNSIGNED record after it adds the other
        if (!MachLengthField(record.length, out))
            return false;
        out = MachPaired(out, 0);
        return true;
    case 2:    // BRANCH26: b, bl
    case 3:    // PAGE21: adrp
    case 4:    // PAGEOFF12: add, ldr, str
    case 5:    // GOT_LOAD_PAGE21
    case 6:    // GOT_LOAD_PAGEOFF12: ldr -> add
    case 8:    // TLVP_LOAD_PAGE21
    case 9:    // TLVP_LOAD_PAGEOFF12
        out = MachField(4);
        return true;
    case 10:   // ADDEND
        out = MachRule();
        out.symbolField = false;
        return true;
    default:
        return false;
    }
}

}  // namespace flair
