#include "flirt/crc16.h"

namespace flair {

namespace {

// The CRC of each byte value on its own, so that a byte costs one look-up instead of eight
// shifts: pcf takes the CRC of every module.
struct Crc16Table {
    uint16_t entry[256];
    Crc16Table()
    {
        for (unsigned value = 0; value < 256; ++value) {
            unsigned crc = value;
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1;
            entry[value] = static_cast<uint16_t>(crc);
        }
    }
};
const Crc16Table kCrc16;

}  // namespace

uint16_t Crc16(const uint8_t* data, size_t size)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < size; ++i)
        crc = static_cast<uint16_t>((crc >> 8) ^ kCrc16.entry[(crc ^ data[i]) & 0xFF]);
    crc = static_cast<uint16_t>(~crc);
    return static_cast<uint16_t>((crc << 8) | (crc >> 8));
}

}  // namespace flair
