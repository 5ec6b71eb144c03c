// Universal ("fat") files: one file wrapping a file per architecture, as lipo writes them.
//
//   fat_header     magic 0xCAFEBABE (fat_arch) or 0xCAFEBABF (fat_arch_64), nfat_arch;
//                  big-endian, like every field here
//   fat_arch       cputype, cpusubtype, offset, size, align (20 bytes)
//   fat_arch_64    cputype, cpusubtype, offset(8), size(8), align, reserved (32 bytes)
//
// Each slice is a whole file of its own: an archive with its own symbol index, or one object
// or program. A slice that runs past the end of the file, or overlaps the header or another
// slice, cannot be trusted: it is left out with a note, and the others are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace flair {

struct UniversalSlice {
    uint32_t cpuType = 0;
    uint32_t cpuSubtype = 0;
    uint64_t offset = 0;   // in the file
    uint64_t size = 0;
    std::string architecture;   // "x86_64", "arm64e", "armv7s"...
};

// The magic of a universal file, with a slice count a universal file may have: a Java class
// file starts with 0xCAFEBABE too, followed by its version.
bool IsUniversal(const uint8_t* data, size_t size);

// The slices that can be read, in the file's order. Returns false with error = "byte offset
// 0x...: what" when the slice table itself does not fit the file; a slice that cannot be read
// leaves a note ("byte offset 0x...: what (slice skipped)").
bool ReadUniversal(const uint8_t* data, size_t size, std::vector<UniversalSlice>& slices, std::vector<std::string>& notes,
                   std::string& error);

}  // namespace flair
