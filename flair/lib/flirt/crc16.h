// CRC16 of FLIRT pattern and signature files.
//
// The value is CRC-16/X-25 (reflected polynomial 0x8408, start 0xFFFF, final XOR 0xFFFF) with its
// two bytes swapped afterwards. That swapped value is what a .pat line prints as %04X and what a
// .sig stores big-endian, so the file bytes follow the order the text shows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace flair {

uint16_t Crc16(const uint8_t* data, size_t size);

}  // namespace flair
