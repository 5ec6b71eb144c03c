// 32-bit PowerPC relocations (R_PPC_*), big-endian.
//
// Branches patch bits of the instruction word at the relocation's offset; 16-bit relocations
// point at the immediate half of their instruction. What a static link rewrites beyond the
// field: every TLS access. With the thread pointer's offset known, general and local dynamic
// sequences become initial or local exec ones, "bl __tls_get_addr" becomes an addi, the
// "add rD, rA, x@tls" of initial exec an addi, and in local exec the "@ha" instruction a nop
// and the "@l" one changes its base register to r2. Each of those takes its whole instruction.
#include "objects/elf/elfrules.h"

namespace flair {

namespace {

// The whole instruction that holds the field at offset (a 16-bit field sits in its second half).
RelocationBytes WholeInstructionAround(const RelocationSite& site, uint32_t fieldWidth)
{
    RelocationBytes bytes;
    bytes.fieldWidth = fieldWidth;
    bytes.start = -static_cast<int32_t>(site.offset & 3);
    bytes.length = 4;
    return bytes;
}

}  // namespace

bool PpcRelocationBytes(const RelocationSite& site, RelocationBytes& out)
{
    const bool big = site.bigEndian;
    switch (site.type) {
    case 0:     // R_PPC_NONE
    case 253:   // R_PPC_GNU_VTINHERIT
    case 254:   // R_PPC_GNU_VTENTRY
        out = RelocationBytes();
        return true;
    case 1:     // R_PPC_ADDR32
    case 24:    // R_PPC_UADDR32
    case 26:    // R_PPC_REL32
    case 27:    // R_PPC_PLT32
    case 28:    // R_PPC_PLTREL32
    case 68:    // R_PPC_DTPMOD32
    case 73:    // R_PPC_TPREL32
    case 78:    // R_PPC_DTPREL32
        out = Field(4);
        return true;
    case 3:     // R_PPC_ADDR16
    case 4:     // R_PPC_ADDR16_LO
    case 5:     // R_PPC_ADDR16_HI
    case 6:     // R_PPC_ADDR16_HA
    case 14:    // R_PPC_GOT16
    case 15:    // R_PPC_GOT16_LO
    case 16:    // R_PPC_GOT16_HI
    case 17:    // R_PPC_GOT16_HA
    case 25:    // R_PPC_UADDR16
    case 29:    // R_PPC_PLT16_LO
    case 30:    // R_PPC_PLT16_HI
    case 31:    // R_PPC_PLT16_HA
    case 32:    // R_PPC_SDAREL16
    case 33:    // R_PPC_SECTOFF
    case 34:    // R_PPC_SECTOFF_LO
    case 35:    // R_PPC_SECTOFF_HI
    case 36:    // R_PPC_SECTOFF_HA
    case 249:   // R_PPC_REL16
    case 250:   // R_PPC_REL16_LO
    case 251:   // R_PPC_REL16_HI
    case 252:   // R_PPC_REL16_HA
    case 255:   // R_PPC_TOC16
        out = Field(2);
        return true;
    case 2:     // R_PPC_ADDR24: LI (bits 2-25)
    case 10:    // R_PPC_REL24
    case 18:    // R_PPC_PLTREL24
    case 23:    // R_PPC_LOCAL24PC
        out = InstructionBits(4, big, 2, 25);
        return true;
    case 7:     // R_PPC_ADDR14: BD (bits 2-15)
    case 11:    // R_PPC_REL14
        out = InstructionBits(4, big, 2, 15);
        return true;
    case 8:     // R_PPC_ADDR14_BRTAKEN: BD and the branch hint (bit 21)
    case 9:     // R_PPC_ADDR14_BRNTAKEN
    case 12:    // R_PPC_REL14_BRTAKEN
    case 13:    // R_PPC_REL14_BRNTAKEN
        out = InstructionBits(4, big, 2, 21);
        return true;
    case 67:    // R_PPC_TLS: "add rD, rA, x@tls"
    case 95:    // R_PPC_TLSGD: "bl __tls_get_addr(x@tlsgd)"
    case 96:    // R_PPC_TLSLD
    case 119:   // R_PPC_PLTSEQ: an inline PLT call sequence the linker may turn into nops
    case 120:   // R_PPC_PLTCALL
    case 246:   // R_PPC_REL16DX_HA: addpcis
        out = Field(4);
        return true;
    case 69: case 70: case 71: case 72:   // R_PPC_TPREL16, _LO, _HI, _HA
    case 74: case 75: case 76: case 77:   // R_PPC_DTPREL16, _LO, _HI, _HA
    case 79: case 80: case 81: case 82:   // R_PPC_GOT_TLSGD16, _LO, _HI, _HA
    case 83: case 84: case 85: case 86:   // R_PPC_GOT_TLSLD16, ...
    case 87: case 88: case 89: case 90:   // R_PPC_GOT_TPREL16, ...
    case 91: case 92: case 93: case 94:   // R_PPC_GOT_DTPREL16, ...
        out = WholeInstructionAround(site, 2);
        return true;
    default:
        return false;
    }
}

}  // namespace flair
