#include "objects/coff/armrules.h"

#include <algorithm>

namespace flair {

namespace {

const uint16_t kThumbMov32 = 0x0011;   // IMAGE_REL_ARM_MOV32T

// IMAGE_REL_ARM_* (Windows on ARM runs Thumb-2 code; the ARM-state types are read too).
int ThumbWidth(uint16_t type)
{
    switch (type) {
    case 0x0000: return 0;   // ABSOLUTE
    case 0x0001:             // ADDR32
    case 0x0002:             // ADDR32NB
    case 0x0003:             // BRANCH24: ARM-state B / BL
    case 0x0004:             // BRANCH11: a 16-bit Thumb BL pair, two 11-bit halves
    case 0x0005:             // TOKEN
    case 0x0006:             // GPREL12: an ARM-state load or store
    case 0x0008:             // BLX24
    case 0x0009:             // BLX11: like BRANCH11
    case 0x000A:             // REL32
    case 0x000F:             // SECREL
    case 0x0012:             // BRANCH20T: conditional B.W
    case 0x0014:             // BRANCH24T: B.W / BL
    case 0x0015: return 4;   // BLX23T: BL / BLX
    case 0x0010:             // MOV32: ARM-state MOVW + MOVT
    case 0x0011: return 8;   // MOV32T: Thumb-2 MOVW + MOVT
    case 0x0007:             // GPREL7: a 16-bit Thumb load or store
    case 0x000E: return 2;   // SECTION
    case 0x0016: return 0;   // PAIR: the displacement of the record before it, patches nothing
    default: return -1;
    }
}

// IMAGE_REL_ARM64_*: every instruction relocation patches one 4-byte instruction.
int Arm64Width(uint16_t type)
{
    switch (type) {
    case 0x0000: return 0;   // ABSOLUTE
    case 0x0001:             // ADDR32
    case 0x0002:             // ADDR32NB
    case 0x0003:             // BRANCH26: B / BL
    case 0x0004:             // PAGEBASE_REL21: ADRP
    case 0x0005:             // REL21: ADR
    case 0x0006:             // PAGEOFFSET_12A: ADD
    case 0x0007:             // PAGEOFFSET_12L: LDR / STR
    case 0x0008:             // SECREL
    case 0x0009:             // SECREL_LOW12A
    case 0x000A:             // SECREL_HIGH12A
    case 0x000B:             // SECREL_LOW12L
    case 0x000C:             // TOKEN
    case 0x000F:             // BRANCH19: B.cond / CBZ / LDR literal
    case 0x0010:             // BRANCH14: TBZ / TBNZ
    case 0x0011: return 4;   // REL32
    case 0x000D: return 2;   // SECTION
    case 0x000E: return 8;   // ADDR64
    default: return -1;
    }
}

bool AllDecimal(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

int ArmRelocationWidth(uint16_t machine, uint16_t type)
{
    return machine == kMachineArm64 ? Arm64Width(type) : ThumbWidth(type);
}

uint8_t ArmVariableBytes(uint16_t machine, uint16_t type, int width)
{
    // The real tool keeps the first byte of MOVW and of MOVT as it stands in the object (its
    // low nibble holds imm4, zero before linking) and marks the other three of each.
    if (machine == kMachineArmThumb2 && type == kThumbMov32)
        return 0xEE;
    return static_cast<uint8_t>((1u << width) - 1);
}

bool IsArmModuleName(std::string_view name, uint16_t type)
{
    // The low four bits of the type field are the base type (0: none); code labels and
    // functions have none, the data words of a literal pool are typed.
    if ((type & 0x000F) != 0)
        return false;
    return !(name.size() > 2 && name.substr(0, 2) == "$M" && AllDecimal(name.substr(2)));
}

}  // namespace flair
