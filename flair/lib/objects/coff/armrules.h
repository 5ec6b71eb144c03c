// ARM (Thumb-2) and ARM64 objects: what their relocations and symbols mean for a pattern.
//
// A relocation names one field that the linker patches; in a pattern those bytes are variable.
// On these machines the field is an instruction, or a pair of them, rather than a plain
// address: a Thumb-2 branch spreads its offset over both halfwords of a 32-bit instruction, a
// MOVW/MOVT pair (MOV32T) carries one address in two instructions, and every ARM64 instruction
// relocation rewrites bits of one 4-byte instruction. Data relocations (ADDR32 in a literal
// pool, SECREL, SECTION) patch plain fields, as on x86.
//
// The Microsoft compilers for these machines also give code sections symbols that the x86
// ones do not: the words of a literal pool ("$LN6", typed DWORD) and the state labels of
// exception handling ("$M12"). Neither names a function, and the real tool leaves both out.
// A reference through the import table keeps its "__imp_" name on these machines.
#pragma once

#include <cstdint>
#include <string_view>

namespace flair {

const uint16_t kMachineArmThumb2 = 0x01C4;   // ARMv7 Thumb-2 (Windows on ARM)
const uint16_t kMachineArm64 = 0xAA64;

inline bool IsArmMachine(uint16_t machine)
{
    return machine == kMachineArmThumb2 || machine == kMachineArm64;
}

// Bytes of the field a relocation type patches, from the relocation's offset on; 0 for a
// no-op; -1 for a type unknown on that machine. machine is one of the two above.
int ArmRelocationWidth(uint16_t machine, uint16_t type);

// Which bytes of that field are variable in a pattern: bit k stands for byte k. Every byte,
// except in a Thumb-2 MOVW/MOVT pair, where the first byte of each instruction stays fixed.
uint8_t ArmVariableBytes(uint16_t machine, uint16_t type, int width);

// Whether a symbol defined in a code section may name its module; type is the symbol's COFF
// type field. False for literal-pool words and exception state labels.
bool IsArmModuleName(std::string_view name, uint16_t type);

}  // namespace flair
