// MIPS32 o32 relocations (R_MIPS_*), either byte order.
//
// Instructions are 4-byte words in the object's byte order; a 16-bit immediate is the low
// half of the word. What a static link rewrites beyond the field:
// - R_MIPS_GOT16 and R_MIPS_CALL16: the GOT load of an undefined weak symbol becomes
//   "addiu rt, zero, imm", a different instruction;
// - R_MIPS_JALR: "jalr t9" / "jr t9" becomes "bal" / "b" when the target is near.
// Each of these takes its whole instruction.
#include "objects/elf/elfrules.h"

namespace flair {

bool MipsRelocationBytes(const RelocationSite& site, RelocationBytes& out)
{
    const bool big = site.bigEndian;
    switch (site.type) {
    case 0:     // R_MIPS_NONE
    case 253:   // R_MIPS_GNU_VTINHERIT
    case 254:   // R_MIPS_GNU_VTENTRY
        out = RelocationBytes();
        return true;
    case 1:     // R_MIPS_16
        out = Field(2);
        return true;
    case 2:     // R_MIPS_32
    case 3:     // R_MIPS_REL32
    case 12:    // R_MIPS_GPREL32
    case 38:    // R_MIPS_TLS_DTPMOD32
    case 39:    // R_MIPS_TLS_DTPREL32
    case 47:    // R_MIPS_TLS_TPREL32
    case 248:   // R_MIPS_PC32
    case 249:   // R_MIPS_EH
        out = Field(4);
        return true;
    case 18:    // R_MIPS_64
    case 40:    // R_MIPS_TLS_DTPMOD64
    case 41:    // R_MIPS_TLS_DTPREL64
    case 48:    // R_MIPS_TLS_TPREL64
        out = Field(8);
        return true;
    case 4:     // R_MIPS_26: jal/j target (a jal may also become jalx)
    case 9:     // R_MIPS_GOT16
    case 11:    // R_MIPS_CALL16
    case 37:    // R_MIPS_JALR
    case 61:    // R_MIPS_PC26_S2
        out = Field(4);
        return true;
    case 5:     // R_MIPS_HI16
    case 6:     // R_MIPS_LO16
    case 7:     // R_MIPS_GPREL16
    case 8:     // R_MIPS_LITERAL
    case 10:    // R_MIPS_PC16
    case 19:    // R_MIPS_GOT_DISP
    case 20:    // R_MIPS_GOT_PAGE
    case 21:    // R_MIPS_GOT_OFST
    case 22:    // R_MIPS_GOT_HI16
    case 23:    // R_MIPS_GOT_LO16
    case 28:    // R_MIPS_HIGHER
    case 29:    // R_MIPS_HIGHEST
    case 30:    // R_MIPS_CALL_HI16
    case 31:    // R_MIPS_CALL_LO16
    case 42:    // R_MIPS_TLS_GD
    case 43:    // R_MIPS_TLS_LDM
    case 44:    // R_MIPS_TLS_DTPREL_HI16
    case 45:    // R_MIPS_TLS_DTPREL_LO16
    case 46:    // R_MIPS_TLS_GOTTPREL
    case 49:    // R_MIPS_TLS_TPREL_HI16
    case 50:    // R_MIPS_TLS_TPREL_LO16
    case 64:    // R_MIPS_PCHI16
    case 65:    // R_MIPS_PCLO16
    case 250:   // R_MIPS_GNU_REL16_S2
        out = InstructionBits(4, big, 0, 15);
        return true;
    case 60:    // R_MIPS_PC21_S2
        out = InstructionBits(4, big, 0, 20);
        return true;
    case 62:    // R_MIPS_PC18_S3
        out = InstructionBits(4, big, 0, 17);
        return true;
    case 63:    // R_MIPS_PC19_S2
        out = InstructionBits(4, big, 0, 18);
        return true;
    case 16:    // R_MIPS_SHIFT5
    case 17:    // R_MIPS_SHIFT6
        out = InstructionBits(4, big, 6, 10);
        return true;
    default:
        return false;
    }
}

}  // namespace flair
