// ARM (R_ARM_*: A32 and Thumb code) and AArch64 (R_AARCH64_*) relocations.
//
// Instruction relocations patch bit fields of one instruction; a byte that holds any bit of the
// field is variable. Where the linker may change more of the instruction, the whole of it is:
// - ARM: a BL becomes a BLX when its target is Thumb code (R_ARM_CALL, R_ARM_THM_CALL, ...),
//   the group relocations flip ADD and SUB, TLS descriptor calls are rewritten.
// - AArch64: the signed MOVW forms switch between MOVZ and MOVN; a GOT load
//   (ADRP + LDR :got_lo12:) becomes ADRP + ADD; TLS descriptor, initial exec and general
//   dynamic sequences become MOVZ/MOVK/MRS/NOP sequences (general dynamic: the BL to
//   __tls_get_addr and the NOP after it too).
// AArch64 instructions are little-endian in either byte order of data. A32 and Thumb objects
// of the big-endian ARM ABI keep their instructions big-endian until the link: there every
// instruction relocation takes its whole instruction.
#include "objects/elf/elfrules.h"

namespace flair {

namespace {

RelocationBytes Nothing()
{
    RelocationBytes bytes;
    return bytes;
}

RelocationBytes WholeInstruction(uint32_t width)
{
    return Field(width);
}

// Bits [low, high] of a little-endian instruction of width bytes; big-endian A32/Thumb: all of it.
RelocationBytes ArmBits(const RelocationSite& site, uint32_t width, int low, int high)
{
    if (site.bigEndian)
        return WholeInstruction(width);
    return InstructionBits(width, false, low, high);
}

}  // namespace

bool ArmRelocationBytes(const RelocationSite& site, RelocationBytes& out)
{
    const uint32_t type = site.type;
    switch (type) {
    case 0:     // R_ARM_NONE
    case 40:    // R_ARM_V4BX: a marker for the linker's interworking, changes nothing here
    case 100:   // R_ARM_GNU_VTENTRY
    case 101:   // R_ARM_GNU_VTINHERIT
        out = Nothing();
        return true;
    case 2:     // R_ARM_ABS32
    case 3:     // R_ARM_REL32
    case 9:     // R_ARM_SBREL32
    case 17:    // R_ARM_TLS_DTPMOD32
    case 18:    // R_ARM_TLS_DTPOFF32
    case 19:    // R_ARM_TLS_TPOFF32
    case 24:    // R_ARM_GOTOFF32
    case 25:    // R_ARM_BASE_PREL
    case 26:    // R_ARM_GOT_BREL
    case 31:    // R_ARM_BASE_ABS
    case 38:    // R_ARM_TARGET1
    case 39:    // R_ARM_SBREL31
    case 41:    // R_ARM_TARGET2
    case 42:    // R_ARM_PREL31
    case 55:    // R_ARM_ABS32_NOI
    case 56:    // R_ARM_REL32_NOI
    case 90:    // R_ARM_TLS_GOTDESC
    case 94:    // R_ARM_PLT32_ABS
    case 95:    // R_ARM_GOT_ABS
    case 96:    // R_ARM_GOT_PREL
    case 99:    // R_ARM_GOTRELAX
    case 104:   // R_ARM_TLS_GD32
    case 105:   // R_ARM_TLS_LDM32
    case 106:   // R_ARM_TLS_LDO32
    case 107:   // R_ARM_TLS_IE32
    case 108:   // R_ARM_TLS_LE32
        out = Field(4);
        return true;
    case 5:     // R_ARM_ABS16
        out = Field(2);
        return true;
    case 8:     // R_ARM_ABS8
        out = Field(1);
        return true;

    // A32 instructions.
    case 1:     // R_ARM_PC24: B/BL (a BL may become BLX)
    case 15:    // R_ARM_XPC25: BLX
    case 27:    // R_ARM_PLT32
    case 28:    // R_ARM_CALL: BL -> BLX for Thumb targets
    case 91:    // R_ARM_TLS_CALL
    case 92:    // R_ARM_TLS_DESCSEQ
        out = WholeInstruction(4);
        return true;
    case 29:    // R_ARM_JUMP24: imm24
        out = ArmBits(site, 4, 0, 23);
        return true;
    case 43:    // R_ARM_MOVW_ABS_NC: imm4 (bits 16-19) and imm12
    case 44:    // R_ARM_MOVT_ABS
    case 45:    // R_ARM_MOVW_PREL_NC
    case 46:    // R_ARM_MOVT_PREL
        out = ArmBits(site, 4, 0, 19);
        return true;
    case 6:     // R_ARM_ABS12: LDR imm12
    case 97:    // R_ARM_GOT_BREL12
    case 98:    // R_ARM_GOTOFF12
    case 109:   // R_ARM_TLS_LDO12
    case 110:   // R_ARM_TLS_LE12
    case 111:   // R_ARM_TLS_IE12GP
        out = ArmBits(site, 4, 0, 11);
        return true;
    case 4:     // R_ARM_LDR_PC_G0 and the other group relocations: the U bit or ADD/SUB changes too
    case 32: case 33: case 34: case 35: case 36: case 37:
    case 57: case 58: case 59: case 60: case 61: case 62: case 63: case 64: case 65: case 66: case 67:
    case 68: case 69: case 70: case 71: case 72: case 73: case 74: case 75: case 76: case 77: case 78:
    case 79: case 80: case 81: case 82: case 83:
    case 84:    // R_ARM_MOVW_BREL_NC
    case 85:    // R_ARM_MOVT_BREL
    case 86:    // R_ARM_MOVW_BREL
        out = WholeInstruction(4);
        return true;

    // Thumb: 32-bit instructions are two halfwords, each holding part of the field.
    case 10:    // R_ARM_THM_CALL: BL -> BLX for ARM targets
    case 16:    // R_ARM_THM_XPC22
    case 30:    // R_ARM_THM_JUMP24
    case 47:    // R_ARM_THM_MOVW_ABS_NC
    case 48:    // R_ARM_THM_MOVT_ABS
    case 49:    // R_ARM_THM_MOVW_PREL_NC
    case 50:    // R_ARM_THM_MOVT_PREL
    case 51:    // R_ARM_THM_JUMP19
    case 53:    // R_ARM_THM_ALU_PREL_11_0: ADDW/SUBW
    case 54:    // R_ARM_THM_PC12: LDR literal with its U bit
    case 87:    // R_ARM_THM_MOVW_BREL_NC
    case 88:    // R_ARM_THM_MOVT_BREL
    case 89:    // R_ARM_THM_MOVW_BREL
    case 93:    // R_ARM_THM_TLS_CALL
    case 130:   // R_ARM_THM_TLS_DESCSEQ32
    case 131:   // R_ARM_THM_GOT_BREL12
        out = WholeInstruction(4);
        return true;
    case 102:   // R_ARM_THM_JUMP11: imm11
        out = ArmBits(site, 2, 0, 10);
        return true;
    case 52:    // R_ARM_THM_JUMP6: CBZ/CBNZ i:imm5 (bits 3-9)
        out = ArmBits(site, 2, 3, 9);
        return true;
    case 7:     // R_ARM_THM_ABS5: bits 6-10
        out = ArmBits(site, 2, 6, 10);
        return true;
    case 11:    // R_ARM_THM_PC8: imm8
    case 14:    // R_ARM_THM_SWI8
    case 103:   // R_ARM_THM_JUMP8
    case 132:   // R_ARM_THM_ALU_ABS_G0_NC
    case 133:   // R_ARM_THM_ALU_ABS_G1_NC
    case 134:   // R_ARM_THM_ALU_ABS_G2_NC
    case 135:   // R_ARM_THM_ALU_ABS_G3_NC
        out = ArmBits(site, 2, 0, 7);
        return true;
    case 129:   // R_ARM_THM_TLS_DESCSEQ16
        out = WholeInstruction(2);
        return true;
    default:
        return false;
    }
}

bool Aarch64RelocationBytes(const RelocationSite& site, RelocationBytes& out)
{
    const uint32_t type = site.type;
    // Instruction fields, as bits of the (little-endian) instruction word.
    auto bits = [](int low, int high) { return InstructionBits(4, false, low, high); };
    switch (type) {
    case 0:     // R_AARCH64_NONE
    case 256:   // R_AARCH64_NONE (the older number)
        out = Nothing();
        return true;
    case 257:   // R_AARCH64_ABS64
    case 260:   // R_AARCH64_PREL64
    case 307:   // R_AARCH64_GOTREL64
        out = Field(8);
        return true;
    case 258:   // R_AARCH64_ABS32
    case 261:   // R_AARCH64_PREL32
    case 308:   // R_AARCH64_GOTREL32
    case 314:   // R_AARCH64_PLT32
        out = Field(4);
        return true;
    case 259:   // R_AARCH64_ABS16
    case 262:   // R_AARCH64_PREL16
        out = Field(2);
        return true;

    case 263: case 264: case 265: case 266: case 267: case 268: case 269:   // MOVW_UABS_G0 .. G3: imm16
    case 300: case 301: case 302: case 303: case 304: case 305: case 306:   // MOVW_GOTOFF_G0 .. G3
        out = bits(5, 20);
        return true;
    case 270: case 271: case 272:   // MOVW_SABS_G0 .. G2: MOVZ <-> MOVN
    case 287: case 288: case 289: case 290: case 291: case 292: case 293:   // MOVW_PREL_G0 .. G3
        out = WholeInstruction(4);
        return true;
    case 273:   // R_AARCH64_LD_PREL_LO19
    case 280:   // R_AARCH64_CONDBR19
        out = bits(5, 23);
        return true;
    case 279:   // R_AARCH64_TSTBR14
        out = bits(5, 18);
        return true;
    case 274:   // R_AARCH64_ADR_PREL_LO21: immlo (29-30) and immhi (5-23)
    case 275:   // R_AARCH64_ADR_PREL_PG_HI21
    case 276:   // R_AARCH64_ADR_PREL_PG_HI21_NC
    case 282:   // R_AARCH64_JUMP26
    case 283:   // R_AARCH64_CALL26
        out = WholeInstruction(4);
        return true;
    case 277:   // R_AARCH64_ADD_ABS_LO12_NC: imm12
    case 278:   // R_AARCH64_LDST8_ABS_LO12_NC
    case 284:   // R_AARCH64_LDST16_ABS_LO12_NC
    case 285:   // R_AARCH64_LDST32_ABS_LO12_NC
    case 286:   // R_AARCH64_LDST64_ABS_LO12_NC
    case 299:   // R_AARCH64_LDST128_ABS_LO12_NC
    case 310:   // R_AARCH64_LD64_GOTOFF_LO15
        out = bits(10, 21);
        return true;
    case 309:   // R_AARCH64_GOT_LD_PREL19
    case 311:   // R_AARCH64_ADR_GOT_PAGE
    case 312:   // R_AARCH64_LD64_GOT_LO12_NC: LDR -> ADD
    case 313:   // R_AARCH64_LD64_GOTPAGE_LO15
        out = WholeInstruction(4);
        return true;

    case 514:   // R_AARCH64_TLSGD_ADD_LO12_NC: ADD, BL __tls_get_addr, NOP all change
    case 519:   // R_AARCH64_TLSLD_ADD_LO12_NC
        out = Span(4, 0, 12);
        return true;
    case 512: case 513: case 515: case 516:   // the other general dynamic forms
    case 517: case 518: case 520: case 521: case 522:   // local dynamic
    case 523: case 524: case 525: case 526: case 527:   // TLSLD_MOVW_DTPREL_*
    case 539: case 540: case 541: case 542: case 543:   // initial exec
    case 544: case 545: case 546: case 547: case 548:   // TLSLE_MOVW_TPREL_*
    case 560: case 561: case 562: case 563: case 564: case 565: case 566: case 567: case 568: case 569:   // TLS descriptors
        out = WholeInstruction(4);
        return true;
    case 528: case 529: case 530:   // TLSLD_ADD_DTPREL_HI12 / LO12 / LO12_NC
    case 531: case 532: case 533: case 534: case 535: case 536: case 537: case 538:   // TLSLD_LDST*_DTPREL_LO12
    case 549: case 550: case 551:   // TLSLE_ADD_TPREL_HI12 / LO12 / LO12_NC
    case 552: case 553: case 554: case 555: case 556: case 557: case 558: case 559:   // TLSLE_LDST*_TPREL_LO12
    case 570: case 571: case 572: case 573:   // LDST128 forms
        out = bits(10, 21);
        return true;
    default:
        return false;
    }
}

}  // namespace flair
