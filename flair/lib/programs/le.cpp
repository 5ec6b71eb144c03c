// DOS/4G LE programs (linear executable, behind a DOS header): each object at its base address,
// built from its pages, with the fixup records applied; the executable objects are scanned.
//
// The LE header gives the object table (24 bytes an object: virtual size, base address, flags,
// first page, page count), the object page table (4 bytes a page: a 24-bit big-endian page
// number in the file's data pages, then a flags byte: 0 data, 3 zero-filled), the fixup page table
// (an offset into the fixup records for each page and one past the last) and the data pages.
// A fixup record: source type (low nibble: 0 byte, 2 selector, 3 16:16 pointer, 5 16-bit
// offset, 6 16:32 pointer, 7 32-bit offset, 8 32-bit self-relative; 20h: a list of source
// offsets), target flags (low 2 bits: internal, import by ordinal, import by name, entry; 04h
// additive, 10h 32-bit target offset, 20h 32-bit additive, 40h 16-bit object or module
// number, 80h 8-bit ordinal), the source offset in the page, the target, the source list.
#include "programs/programbytes.h"

namespace flair {

namespace {

struct LeObject {
    uint32_t size = 0, base = 0, flags = 0, firstPage = 0, pageCount = 0;
    size_t loaded = 0;    // where its bytes start in the loaded program
    size_t present = 0;   // bytes built from pages
};

struct LeLayout {
    uint64_t header = 0;
    uint32_t pageSize = 0, lastPageSize = 0, pages = 0;
    uint64_t pageTable = 0, fixupPages = 0, fixupRecords = 0, dataPages = 0;
    std::vector<LeObject> objects;
};

const uint32_t kObjectExecutable = 0x0004;

// Writes a fixup's value where the field lies inside the loaded object.
void Store(std::vector<uint8_t>& image, const LeObject& object, int64_t offset, uint64_t value, unsigned width)
{
    for (unsigned k = 0; k < width; ++k) {
        const int64_t at = offset + k;
        if (at >= 0 && uint64_t(at) < object.present)
            image[object.loaded + static_cast<size_t>(at)] = static_cast<uint8_t>(value >> (8 * k));
    }
}

// One fixup record as far as the loader needs it.
struct LeFixup {
    unsigned type = 0;          // source type, low nibble
    bool internal = false;      // a target in the program's own objects
    uint64_t object = 0;        // that object's number
    uint64_t offset = 0;        // and the offset in it
    std::vector<int64_t> sources;   // field offsets in the page (may be negative: begun in the page before)
};

// Reads the fixup record at at (in the file); at moves past it. false when it runs past end.
bool ReadFixup(const ProgramBytes& in, uint64_t& at, uint64_t end, LeFixup& fixup)
{
    auto take = [&](unsigned width, uint64_t& value) {
        if (at + width > end)
            return false;
        value = width == 1 ? in.U8(at) : width == 2 ? in.U16(at) : in.U32(at);
        at += width;
        return true;
    };
    uint64_t source = 0, flags = 0, first = 0, scratch = 0;
    if (!take(1, source) || !take(1, flags))
        return false;
    const bool list = (source & 0x20) != 0;
    if (!take(list ? 1 : 2, first))
        return false;
    const unsigned numberWidth = (flags & 0x40) ? 2 : 1;
    fixup.type = source & 0xF;
    fixup.internal = (flags & 3) == 0;
    bool ok = true;
    switch (flags & 3) {
    case 0: ok = take(numberWidth, fixup.object) && (fixup.type == 2 || take((flags & 0x10) ? 4 : 2, fixup.offset)); break;
    case 1: ok = take(numberWidth, scratch) && take((flags & 0x80) ? 1 : (flags & 0x10) ? 4 : 2, scratch); break;
    case 2: ok = take(numberWidth, scratch) && take((flags & 0x10) ? 4 : 2, scratch); break;
    default: ok = take(numberWidth, scratch); break;
    }
    if (!ok || ((flags & 4) && !take((flags & 0x20) ? 4 : 2, scratch)))
        return false;
    fixup.sources.clear();
    if (!list) {
        fixup.sources.push_back(static_cast<int16_t>(first));
        return true;
    }
    for (uint64_t i = 0; i < first; ++i) {
        if (!take(2, scratch))
            return false;
        fixup.sources.push_back(static_cast<int16_t>(scratch));
    }
    return true;
}

// Writes a fixup's value into the page at pageOffset of object. Imports and entries have no
// address here, nor do selectors and bytes: those fields are left as the file has them.
void ApplyFixup(const LeFixup& fixup, const LeLayout& le, const LeObject& object, uint64_t pageOffset,
                std::vector<uint8_t>& image)
{
    if (!fixup.internal || fixup.object == 0 || fixup.object > le.objects.size())
        return;
    const uint64_t address = le.objects[fixup.object - 1].base + fixup.offset;
    for (int64_t source : fixup.sources) {
        const int64_t field = static_cast<int64_t>(pageOffset) + source;
        const uint64_t fieldAddress = object.base + field;
        switch (fixup.type) {
        case 3: case 5: Store(image, object, field, address, 2); break;
        case 6: case 7: Store(image, object, field, address, 4); break;
        case 8: Store(image, object, field, address - (fieldAddress + 4), 4); break;
        default: break;
        }
    }
}

bool ReadLayout(const ProgramBytes& in, uint64_t header, const std::string& fileName, LeLayout& le, std::string& error)
{
    auto fail = [&](uint64_t offset, const std::string& what) {
        error = fileName + ": offset " + std::to_string(offset) + ": " + what;
        return false;
    };
    if (!in.Has(header, 0xB0))
        return fail(header, "an LE header cut short");
    if (in.U8(header + 2) != 0 || in.U8(header + 3) != 0)
        return fail(header + 2, "a big-endian LE program, which sigscan does not read");
    le.header = header;
    le.pages = in.U32(header + 0x14);
    le.pageSize = in.U32(header + 0x28);
    le.lastPageSize = in.U32(header + 0x2C);
    le.pageTable = header + in.U32(header + 0x48);
    le.fixupPages = header + in.U32(header + 0x68);
    le.fixupRecords = header + in.U32(header + 0x6C);
    le.dataPages = in.U32(header + 0x80);
    const uint64_t objectTable = header + in.U32(header + 0x40);
    const uint32_t objectCount = in.U32(header + 0x44);
    if (le.pageSize == 0 || le.pageSize > (1u << 24))
        return fail(header + 0x28, "page size " + std::to_string(le.pageSize) + " is not one an LE program has");
    if (!in.Has(objectTable, uint64_t(objectCount) * 24))
        return fail(header + 0x40, "the object table (" + std::to_string(objectCount) + " objects) runs past the end of the file");
    if (!in.Has(le.pageTable, uint64_t(le.pages) * 4))
        return fail(header + 0x48, "the page table (" + std::to_string(le.pages) + " pages) runs past the end of the file");
    for (uint32_t i = 0; i < objectCount; ++i) {
        const size_t at = static_cast<size_t>(objectTable + 24 * uint64_t(i));
        LeObject object;
        object.size = in.U32(at);
        object.base = in.U32(at + 4);
        object.flags = in.U32(at + 8);
        object.firstPage = in.U32(at + 12);
        object.pageCount = in.U32(at + 16);
        if (object.pageCount > 0 && (object.firstPage == 0 || object.firstPage - 1 > le.pages ||
                                     object.pageCount > le.pages - (object.firstPage - 1)))
            return fail(at + 12, "object " + std::to_string(i + 1) + ": pages " + std::to_string(object.firstPage) + "+" +
                                     std::to_string(object.pageCount) + " lie outside the page table (" +
                                     std::to_string(le.pages) + " pages)");
        le.objects.push_back(object);
    }
    return true;
}

// The fixups of each page of object, written into its bytes just loaded.
void ApplyObjectFixups(const ProgramBytes& in, const LeLayout& le, const LeObject& object, const std::string& fileName,
                       Program& out)
{
    if (!in.Has(le.fixupPages, (uint64_t(le.pages) + 1) * 4)) {
        out.notes.push_back(fileName + ": the fixup page table runs past the end of the file; no fixup is applied");
        return;
    }
    LeFixup fixup;
    for (uint32_t p = 0; p < object.pageCount; ++p) {
        const uint32_t page = object.firstPage - 1 + p;
        uint64_t at = le.fixupRecords + in.U32(static_cast<size_t>(le.fixupPages + 4 * uint64_t(page)));
        const uint64_t end = le.fixupRecords + in.U32(static_cast<size_t>(le.fixupPages + 4 * uint64_t(page) + 4));
        if (end > in.size || at > end) {
            out.notes.push_back(fileName + ": page " + std::to_string(page + 1) + ": its fixups lie outside the file; they are not applied");
            continue;
        }
        while (at < end) {
            if (!ReadFixup(in, at, end, fixup)) {
                out.notes.push_back(fileName + ": page " + std::to_string(page + 1) + ": offset " + std::to_string(at) +
                                    ": a fixup record runs past the page's fixups; the rest are not applied");
                break;
            }
            ApplyFixup(fixup, le, object, uint64_t(p) * le.pageSize, out.loaded);
        }
    }
}

// The object's bytes from its pages, appended to the loaded program, with their fixups.
void LoadObject(const ProgramBytes& in, const LeLayout& le, size_t index, const std::string& fileName, Program& out)
{
    LeObject object = le.objects[index];
    const uint64_t bytes = std::min<uint64_t>(object.size, uint64_t(object.pageCount) * le.pageSize);
    // Pages come from the file: objects many times its size are damage, not code to scan.
    if (out.loaded.size() + bytes > 16 * uint64_t(in.size) + 65536) {
        out.notes.push_back(fileName + ": object " + std::to_string(index + 1) + ": its " + std::to_string(bytes) +
                            " bytes of pages are far more than the file holds; it is not scanned");
        return;
    }
    object.loaded = out.loaded.size();
    object.present = static_cast<size_t>(bytes);
    out.loaded.resize(out.loaded.size() + object.present, 0);
    for (uint32_t p = 0; p < object.pageCount; ++p) {
        const uint32_t page = object.firstPage - 1 + p;
        const size_t entry = static_cast<size_t>(le.pageTable + 4 * uint64_t(page));
        const uint32_t number = (uint32_t(in.U8(entry)) << 16) | (uint32_t(in.U8(entry + 1)) << 8) | in.U8(entry + 2);
        const uint8_t flags = in.U8(entry + 3);
        const uint64_t offset = uint64_t(p) * le.pageSize;
        if (flags != 0 || number == 0 || offset >= bytes)
            continue;   // zero-filled or invalid pages stay zero
        const uint64_t length = std::min<uint64_t>({le.pageSize, bytes - offset,
                                                    number == le.pages ? le.lastPageSize : le.pageSize});
        const uint64_t from = le.dataPages + uint64_t(number - 1) * le.pageSize;
        if (!in.Has(from, length)) {
            out.notes.push_back(fileName + ": object " + std::to_string(index + 1) + ", page " + std::to_string(page + 1) +
                                ": its data runs past the end of the file; it is left zero");
            continue;
        }
        std::copy(in.data + from, in.data + from + length, out.loaded.begin() + static_cast<std::ptrdiff_t>(object.loaded + offset));
    }
    ApplyObjectFixups(in, le, object, fileName, out);
    ProgramSection section;
    section.name = "object " + std::to_string(index + 1);
    section.address = object.base;
    section.offset = object.loaded;
    section.size = object.present;
    if (section.size > 0)
        out.sections.push_back(section);
}

}  // namespace

bool ReadLe(const ProgramBytes& in, uint64_t header, const std::string& fileName, Program& out, std::string& error)
{
    LeLayout le;
    if (!ReadLayout(in, header, fileName, le, error))
        return false;
    out.format = "LE";
    out.machine = Machine::I386;
    out.pointerSize = 4;
    for (size_t i = 0; i < le.objects.size(); ++i) {
        const LeObject& object = le.objects[i];
        if (object.size > 0)
            out.image.push_back({object.base, uint64_t(object.base) + object.size});
        if (object.flags & kObjectExecutable)
            LoadObject(in, le, i, fileName, out);
    }
    return true;
}

}  // namespace flair
