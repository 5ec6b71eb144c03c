// i386 relocations (GENERIC_RELOC_*).
//
// A field of 1, 2 or 4 bytes (r_length): absolute addresses, call and jump displacements, and
// the differences of two addresses that position-independent code loads data by
// (GENERIC_RELOC_SECTDIFF and LOCAL_SECTDIFF: scattered records whose PAIR after them holds
// the address subtracted). A thread-local variable's load (GENERIC_RELOC_TLV) may become a
// "leal": its opcode and ModRM bytes are variable too.
#include "objects/macho/machorules.h"

namespace flair {

bool MachI386Rule(const MachRecord& record, MachRule& out)
{
    switch (record.type) {
    case 0:   // VANILLA
    case 3:   // PB_LA_PTR: a lazy pointer's value
        return MachLengthField(record.length, out);
    case 2:   // SECTDIFF
    case 4:   // LOCAL_SECTDIFF
        if (!MachLengthField(record.length, out))
            return false;
        out = MachPaired(out, 1);
        return true;
    case 5:   // TLV
        out = MachField(4);
        out.spans[1] = MachSpan{-2, 2};
        out.spanCount = 2;
        return true;
    default:   // 1, PAIR, only after a record that takes one
        return false;
    }
}

}  // namespace flair
