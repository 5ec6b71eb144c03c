/*
 * Reads the slice table of a universal file. IsUniversal accepts the big-endian magic only with a
 * slice count of at most 44, which separates it from a Java class file. ReadUniversal then reads
 * 20- or 32-byte entries after the 8-byte header. Each entry is first checked on its own against
 * the file's end, the table and emptiness; the entries that pass are then compared pairwise, and
 * any pair that overlaps drops both. The whole read fails only on a wrong magic or a table that
 * does not fit the file; every other problem costs one slice and leaves a note.
 */
#include "objects/macho/universal.h"

#include "io/readbytes.h"
#include "objects/macho/macho.h"

#include <algorithm>

namespace flair {

namespace {

const uint32_t kFatMagic = 0xCAFEBABE;
const uint32_t kFatMagic64 = 0xCAFEBABF;
// Java class files share the magic 0xCAFEBABE; their next word (minor and major version) is at
// least 45, the first major version. No universal file holds that many slices.
const uint32_t kMostSlices = 44;

}  // namespace

bool IsUniversal(const uint8_t* data, size_t size)
{
    if (size < 8)
        return false;
    const uint32_t magic = ReadBig32(data);
    return (magic == kFatMagic || magic == kFatMagic64) && ReadBig32(data + 4) <= kMostSlices;
}

bool ReadUniversal(const uint8_t* data, size_t size, std::vector<UniversalSlice>& slices, std::vector<std::string>& notes,
                   std::string& error)
{
    slices.clear();
    if (!IsUniversal(data, size)) {
        error = "byte offset 0x0: not a universal file";
        return false;
    }
    const bool wide = ReadBig32(data) == kFatMagic64;
    const uint64_t entrySize = wide ? 32 : 20;
    const uint64_t count = ReadBig32(data + 4);
    // Dividing instead of multiplying keeps count * entrySize from overflowing, and IsUniversal
    // has already ensured size >= 8. For example, a 100-byte file holds at most (100 - 8) / 20 = 4
    // narrow entries.
    if (count > (size - 8) / entrySize) {
        error = "byte offset 0x4: the universal header claims " + std::to_string(count) + " slices, more than the file (" +
                std::to_string(size) + " bytes) holds";
        return false;
    }
    const uint64_t tableEnd = 8 + count * entrySize;
    std::vector<UniversalSlice> candidates;
    // Runs parallel to candidates and keeps each one's table position, so the overlap notes can
    // point at the right entry.
    std::vector<uint64_t> entryAt;
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* p = data + 8 + i * entrySize;
        UniversalSlice slice;
        slice.cpuType = ReadBig32(p);
        slice.cpuSubtype = ReadBig32(p + 4);
        slice.offset = wide ? ReadBig64(p + 8) : ReadBig32(p + 8);
        slice.size = wide ? ReadBig64(p + 16) : ReadBig32(p + 12);
        slice.architecture = MachArchitectureName(slice.cpuType, slice.cpuSubtype);
        const std::string where = "byte offset " + Hex(8 + i * entrySize) + ": slice " + std::to_string(i) + " (" + slice.architecture + ", " +
                                  std::to_string(slice.size) + " bytes at " + Hex(slice.offset) + ")";
        // The offset is checked against size first, so size - slice.offset cannot wrap and offset
        // + size is never computed here.
        if (slice.offset > size || slice.size > size - slice.offset)
            notes.push_back(where + " runs past the end of the file (" + std::to_string(size) + " bytes) (slice skipped)");
        else if (slice.offset < tableEnd)
            notes.push_back(where + " overlaps the universal header (slice skipped)");
        else if (slice.size == 0)
            notes.push_back(where + " is empty (slice skipped)");
        else {
            candidates.push_back(slice);
            entryAt.push_back(8 + i * entrySize);
        }
    }
    // Slices that overlap each other: neither can be trusted.
    std::vector<bool> overlaps(candidates.size(), false);
    for (size_t i = 0; i < candidates.size(); ++i) {
        for (size_t j = i + 1; j < candidates.size(); ++j) {
            const UniversalSlice& a = candidates[i];
            const UniversalSlice& b = candidates[j];
            // This is a half-open interval test. Slices [0x1000, 0x2000) and [0x2000, 0x3000) only
            // touch and do not overlap. Both ends stay within the file, so the sums cannot wrap.
            if (a.offset < b.offset + b.size && b.offset < a.offset + a.size)
                overlaps[i] = overlaps[j] = true;
        }
    }
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (overlaps[i])
            notes.push_back("byte offset " + Hex(entryAt[i]) + ": slice " + candidates[i].architecture + " (" + std::to_string(candidates[i].size) +
                            " bytes at " + Hex(candidates[i].offset) + ") overlaps another slice (slice skipped)");
        else
            slices.push_back(candidates[i]);
    }
    return true;
}

}  // namespace flair
