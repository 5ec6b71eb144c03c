// DOS MZ programs as IDA loads them by default: the load module (the file after the header, up to
// the image size the header gives) at paragraph 1000h, linear address 10000h, every word the
// relocation table points to increased by that load segment. There are no sections: the whole
// load module may be code.
#include "programs/programbytes.h"

namespace flair {

namespace {

const uint32_t kLoadSegment = 0x1000;

// The relocation table: each entry a 16-bit offset and segment of a word to increase by the load
// segment. Entries that point outside the load module are noted and left alone.
void ApplyRelocations(const ProgramBytes& in, uint32_t table, uint32_t count, const std::string& fileName, Program& out)
{
    if (count == 0)
        return;
    if (!in.Has(table, uint64_t(count) * 4)) {
        out.notes.push_back(fileName + ": offset " + std::to_string(table) + ": the relocation table (" +
                            std::to_string(count) + " entries) runs past the end of the file; no relocation is applied");
        return;
    }
    std::vector<uint8_t>& image = out.loaded;
    size_t outside = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t at = uint64_t(in.U16(table + 4 * size_t(i) + 2)) * 16 + in.U16(table + 4 * size_t(i));
        if (at + 2 > image.size()) {
            ++outside;
            continue;
        }
        const uint16_t word = static_cast<uint16_t>(ReadLittle16(&image[at]) + kLoadSegment);
        image[at] = static_cast<uint8_t>(word);
        image[at + 1] = static_cast<uint8_t>(word >> 8);
    }
    if (outside > 0)
        out.notes.push_back(fileName + ": " + std::to_string(outside) + " of " + std::to_string(count) +
                            " relocations point outside the load module; they are not applied");
}

}  // namespace

bool ReadMz(const ProgramBytes& in, const std::string& fileName, Program& out, std::string& error)
{
    auto fail = [&](uint64_t offset, const std::string& what) {
        error = fileName + ": offset " + std::to_string(offset) + ": " + what;
        return false;
    };
    if (!in.Has(0, 0x1C))
        return fail(0, "a DOS header cut short");
    const uint32_t lastPage = in.U16(2), pages = in.U16(4), relocations = in.U16(6), headerParagraphs = in.U16(8);
    const uint32_t minimumParagraphs = in.U16(0xA), table = in.U16(0x18);
    const uint64_t imageEnd = pages == 0 ? 0 : uint64_t(pages) * 512 - (lastPage != 0 ? 512 - (lastPage & 511) : 0);
    const uint64_t start = uint64_t(headerParagraphs) * 16;
    if (imageEnd <= start)
        return fail(2, "a DOS program whose load module is empty (" + std::to_string(pages) + " pages, header of " +
                           std::to_string(start) + " bytes)");
    if (start >= in.size)
        return fail(8, "the DOS header (" + std::to_string(start) + " bytes) runs past the end of the file");
    uint64_t end = imageEnd;
    if (end > in.size) {
        out.notes.push_back(fileName + ": the load module (" + std::to_string(imageEnd - start) + " bytes) runs past the end of the file; " +
                            std::to_string(in.size - start) + " bytes are read");
        end = in.size;
    }
    out.format = "MZ";
    out.machine = Machine::I386;
    out.pointerSize = 2;
    out.loaded.assign(in.data + start, in.data + end);
    ApplyRelocations(in, table, relocations, fileName, out);

    ProgramSection section;
    section.name = "load module";
    section.address = uint64_t(kLoadSegment) * 16;
    section.offset = 0;
    section.size = out.loaded.size();
    out.sections.push_back(section);
    out.image.push_back({section.address, section.address + section.size + uint64_t(minimumParagraphs) * 16});
    return true;
}

}  // namespace flair
