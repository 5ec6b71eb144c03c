// OMF records to modules and pieces (see omf.h): names, segments, COMDATs, Borland virtual
// segments, their data (LEDATA, and LIDATA expanded), fixups and public names; libraries walked
// module by module.
#include "objects/omf/omf.h"

#include "io/readbytes.h"
#include "objects/omf/omfrecord.h"

#include <algorithm>

namespace flair {

namespace {

// No module of a real library comes near these; more is damage, not code to hold.
const uint32_t kMaximumPieceLength = 16u << 20;
// Counted in Reserve as pieces grow, over all pieces of the module together.
const uint64_t kMaximumModuleBytes = 16u << 20;   // all its pieces together
// PlaceFixup checks this before each field it adds.
const size_t kMaximumFixups = 1u << 20;
// Nesting of iterated data blocks: real ones nest two or three deep.
const int kMaximumIteratedDepth = 16;

// The values are even. A type with its low bit set is the 32-bit form of the same record, so
// ReadRecord matches on type & 0xFE and reads wide offsets for odd types.
enum RecordType : uint8_t {
    kTheadr = 0x80, kLheadr = 0x82, kComent = 0x88, kModend = 0x8A, kExtdef = 0x8C, kPubdef = 0x90,
    kLnames = 0x96, kSegdef = 0x98, kGrpdef = 0x9A, kFixupp = 0x9C, kLedata = 0xA0, kLidata = 0xA2,
    kComdef = 0xB0, kBakpat = 0xB2, kLextdef = 0xB4, kLpubdef = 0xB6, kLcomdef = 0xB8, kCextdef = 0xBC,
    kComdat = 0xC2, kNbkpat = 0xC8, kLlnames = 0xCA, kLibraryHeader = 0xF0, kLibraryEnd = 0xF1,
};

// The bytes of one content block of iterated data: where they sit in the record and every
// place the expansion put them.
struct IteratedRun {
    // Starts as an offset in the record's contents. PlaceIterated then makes it relative to the
    // data field, the same base a fixup's recordOffset uses.
    uint32_t recordOffset = 0;
    uint32_t length = 0;
    // One entry per copy. A block repeated 3 times gives three piece offsets here.
    std::vector<uint32_t> placed;   // piece offsets of each copy
};

// The data record a FIXUPP applies to.
struct LastData {
    // Holds -1 until the module's first LEDATA, LIDATA or COMDAT, and PlaceFixup rejects a fixup
    // while it is -1.
    int32_t piece = -1;
    uint32_t offset = 0;     // in the piece
    // For LIDATA this is the size of the raw iterated bytes, not the expanded size, because fixups
    // index the record's bytes.
    uint32_t length = 0;     // of the record's data field
    bool iterated = false;
    std::vector<IteratedRun> runs;
};

// Holds the state of one module while its records are read in file order. Indices point back at
// earlier records: names come before SEGDEF, segments before data and PUBDEF, and a data record
// before its FIXUPP. A record that refers forward therefore fails with an out-of-range index.
struct ModuleReader {
    explicit ModuleReader(OmfModule& out) : module(out) {}
    OmfModule& module;
    std::vector<std::string> names;      // LNAMES and LLNAMES, by index - 1
    std::vector<int32_t> segmentPiece;   // by SEGDEF index - 1
    // Pushed in step with module.externals, so external index i sits at position i - 1 in both.
    std::vector<int32_t> virtualPiece;   // by external index - 1: the virtual segment's piece, or -1
    uint32_t groups = 0;
    // The piece a continued COMDAT record appends to.
    int32_t lastComdat = -1;
    uint64_t bytes = 0;                  // held by all pieces
    size_t fixupCount = 0;
    LastData last;
    OmfThreads threads;
    std::vector<OmfFieldFixup> fixups;   // scratch
    // Only the first failure is kept (see Fail).
    std::string problem;
};

// Keeps the innermost message: an outer caller that fails again does not overwrite it. It returns
// false so callers can write return Fail(...).
bool Fail(ModuleReader& reader, const std::string& what)
{
    if (reader.problem.empty())
        reader.problem = what;
    return false;
}

// A name made only of blanks becomes empty. ReadPublics then drops it.
std::string DropLeadingBlanks(std::string name)
{
    size_t first = name.find_first_not_of(' ');
    name.erase(0, first == std::string::npos ? name.size() : first);
    return name;
}

// Clearing bit 0x20 of the last four characters makes the comparison case-blind. For example, a
// class of "FAR_code" ends in "CODE" and counts as code.
bool IsCodeClass(const std::string& className)
{
    if (className.size() < 4)
        return false;
    std::string end = className.substr(className.size() - 4);
    std::transform(end.begin(), end.end(), end.begin(), [](char c) { return static_cast<char>(c & ~0x20); });
    return end == "CODE";
}

// Name indices start at 1. Index 0, or one beyond the names read so far, fails.
bool NameAt(ModuleReader& reader, uint32_t index, std::string& name)
{
    if (index == 0 || index > reader.names.size())
        return Fail(reader, "name index " + std::to_string(index) + " is out of range (" +
                                std::to_string(reader.names.size()) + " names)");
    name = reader.names[index - 1];
    return true;
}

// The piece a data record or public name with this segment index goes to: a segment, or
// 4000h + external index for a virtual segment.
bool PieceOf(ModuleReader& reader, uint32_t segment, int32_t& piece)
{
    // An index from 4000h up is 4000h plus an external index. It is only valid for an external
    // whose COMDEF made a virtual segment; other externals hold -1.
    if (segment >= 0x4000) {
        const uint32_t external = segment - 0x4000;
        if (external == 0 || external > reader.virtualPiece.size() || reader.virtualPiece[external - 1] < 0)
            return Fail(reader, "segment index " + Hex(segment) + " names no virtual segment");
        piece = reader.virtualPiece[external - 1];
        return true;
    }
    if (segment == 0 || segment > reader.segmentPiece.size())
        return Fail(reader, "segment index " + std::to_string(segment) + " is out of range (" +
                                std::to_string(reader.segmentPiece.size()) + " segments)");
    piece = reader.segmentPiece[segment - 1];
    return true;
}

// Cursor reads past the end only set in.failed, so callers read a whole group of fields first and
// check once here.
bool Truncated(ModuleReader& reader, const OmfCursor& in, const char* record)
{
    if (!in.failed)
        return false;
    Fail(reader, std::string("a ") + record + " record runs past its end");
    return true;
}

bool ReadSegdef(ModuleReader& reader, OmfCursor& in, bool wide)
{
    // When the top three bits are zero the segment is absolute, and three bytes of frame and
    // offset follow; they are skipped.
    const uint32_t attributes = in.U8();
    if ((attributes >> 5) == 0)
        in.Skip(3);   // an absolute segment's frame number and offset
    uint64_t length = in.Offset(wide);
    const uint32_t nameIndex = in.Index(), classIndex = in.Index();
    in.Index();   // overlay name
    // Easy OMF SEGDEFs may carry one more access byte. It is read only when bytes are left, and it
    // decides use32 below.
    const uint32_t access = reader.module.easyOmf && in.Left() > 0 ? in.U8() : 0;
    if (Truncated(reader, in, "SEGDEF"))
        return false;
    // With this bit set the length field cannot express the size, so it is replaced by the full 64
    // KiB or 4 GiB.
    if (attributes & 2)   // a "big" segment: exactly 64 KiB or 4 GiB
        length = wide ? 0xFFFFFFFFu : 0x10000u;
    OmfPiece piece;
    if (!NameAt(reader, nameIndex, piece.name) || !NameAt(reader, classIndex, piece.className))
        return false;
    piece.code = IsCodeClass(piece.className);
    piece.use32 = reader.module.easyOmf ? (access & 4) != 0 : (attributes & 1) != 0;
    // A big 32-bit segment is clamped to 0xFFFFFFFF so the length fits the 32-bit field.
    piece.declaredLength = static_cast<uint32_t>(std::min<uint64_t>(length, 0xFFFFFFFFu));
    // SEGDEF index n maps to segmentPiece[n - 1], which holds the new piece's position in
    // module.pieces.
    reader.segmentPiece.push_back(static_cast<int32_t>(reader.module.pieces.size()));
    reader.module.pieces.push_back(std::move(piece));
    return true;
}

// A communal length: one byte up to 80h, or 81h, 84h, 88h followed by 2, 3 or 4 bytes.
uint32_t CommunalLength(OmfCursor& in)
{
    const uint32_t first = in.U8();
    switch (first) {
    case 0x81: return in.U16();
    case 0x84: { uint32_t low = in.U16(); return low | (in.U8() << 16); }
    case 0x88: return in.U32();
    default:
        if (first > 0x80)
            in.failed = true;
        return first;
    }
}

// EXTDEF, LEXTDEF, COMDEF, LCOMDEF: names; a COMDEF of data type 01h-5Fh is a virtual segment.
bool ReadExternals(ModuleReader& reader, OmfCursor& in, uint8_t type)
{
    const bool communal = type == kComdef || type == kLcomdef;
    while (in.More()) {
        std::string name = DropLeadingBlanks(in.Name());
        in.Index();   // type
        int32_t piece = -1;
        if (communal) {
            const uint32_t dataType = in.U8();
            uint32_t length = CommunalLength(in);
            // Both values are read so the cursor moves past them. Only data types 1 to 5Fh below
            // build a piece from the length.
            if (dataType == 0x61)
                length = CommunalLength(in);   // a far communal: element count, then element size
            if (in.failed)
                break;
            // A data type in this range is a segment index. The virtual segment takes that
            // segment's class, code and use32, and its one symbol is its own name at offset 0.
            if (dataType >= 1 && dataType <= 0x5F) {
                int32_t segment = -1;
                if (!PieceOf(reader, dataType, segment))
                    return false;
                OmfPiece virtualSegment;
                virtualSegment.kind = OmfPieceKind::VirtualSegment;
                virtualSegment.name = name;
                virtualSegment.className = reader.module.pieces[segment].className;
                virtualSegment.code = reader.module.pieces[segment].code;
                virtualSegment.use32 = reader.module.pieces[segment].use32;
                virtualSegment.declaredLength = length;
                virtualSegment.symbols.push_back(OmfSymbol{name, 0, type == kLcomdef});
                piece = static_cast<int32_t>(reader.module.pieces.size());
                reader.module.pieces.push_back(std::move(virtualSegment));
            }
        }
        // A truncated entry is not added, so externals and virtualPiece keep the same length.
        if (in.failed)
            break;
        reader.module.externals.push_back(std::move(name));
        reader.virtualPiece.push_back(piece);
    }
    return !Truncated(reader, in, communal ? "COMDEF" : "EXTDEF");
}

// A CEXTDEF names its externals by LNAMES index, not inline. They never name a virtual segment,
// hence the -1.
bool ReadCextdef(ModuleReader& reader, OmfCursor& in)
{
    while (in.More()) {
        const uint32_t nameIndex = in.Index();
        in.Index();
        if (Truncated(reader, in, "CEXTDEF"))
            return false;
        std::string name;
        if (!NameAt(reader, nameIndex, name))
            return false;
        reader.module.externals.push_back(DropLeadingBlanks(std::move(name)));
        reader.virtualPiece.push_back(-1);
    }
    return true;
}

// A segment index of 0 means absolute publics, followed by a frame. Their names are still read so
// the cursor moves past them, but they are dropped because piece stays -1; empty names are dropped
// too.
bool ReadPublics(ModuleReader& reader, OmfCursor& in, bool wide, bool local)
{
    in.Index();   // group
    const uint32_t segment = in.Index();
    if (segment == 0)
        in.U16();   // frame of absolute symbols
    if (Truncated(reader, in, "PUBDEF"))
        return false;
    int32_t piece = -1;
    if (segment != 0 && !PieceOf(reader, segment, piece))
        return false;
    while (in.More()) {
        OmfSymbol symbol;
        symbol.name = DropLeadingBlanks(in.Name());
        symbol.offset = in.Offset(wide);
        symbol.local = local;
        in.Index();   // type
        if (Truncated(reader, in, "PUBDEF"))
            return false;
        if (piece >= 0 && !symbol.name.empty())
            reader.module.pieces[piece].symbols.push_back(std::move(symbol));
    }
    return true;
}

// Makes room for [offset, offset + length) in a piece.
bool Reserve(ModuleReader& reader, int32_t piece, uint64_t offset, uint64_t length)
{
    // A COMDAT has no declared length and is bounded only by the cap, while a segment is bounded
    // by the smaller of its declared length and the cap. For example, a segment declared as 100h
    // bytes rejects 20h bytes at F0h, because the end of 110h is past 100h.
    OmfPiece& target = reader.module.pieces[piece];
    const uint64_t end = offset + length;
    const uint64_t limit = target.kind == OmfPieceKind::Comdat ? kMaximumPieceLength
                                                               : std::min<uint64_t>(target.declaredLength, kMaximumPieceLength);
    if (end > limit)
        return Fail(reader, "data at " + Hex(offset) + " (" + std::to_string(length) + " bytes) runs past the end of " +
                                (target.kind == OmfPieceKind::Comdat ? "what a COMDAT may hold" : "its segment") +
                                " (" + Hex(limit) + " bytes)");
    // Only the new bytes count toward the module total. The gap is zero-filled, so a range no data
    // record covers reads as zeros.
    if (target.bytes.size() < end) {
        reader.bytes += end - target.bytes.size();
        if (reader.bytes > kMaximumModuleBytes)
            return Fail(reader, "the module's data comes to more than " + std::to_string(kMaximumModuleBytes) + " bytes");
        target.bytes.resize(static_cast<size_t>(end), 0);
    }
    return true;
}

// The data is everything left in the record after the segment index and offset. LastData is
// replaced so a following FIXUPP applies to these bytes, with no runs.
bool PlaceEnumerated(ModuleReader& reader, int32_t piece, uint64_t offset, const OmfCursor& in)
{
    const uint64_t length = in.Left();
    if (!Reserve(reader, piece, offset, length))
        return false;
    std::copy(in.p + in.at, in.p + in.size, reader.module.pieces[piece].bytes.begin() + static_cast<size_t>(offset));
    reader.last = LastData{piece, static_cast<uint32_t>(offset), static_cast<uint32_t>(length), false, {}};
    return true;
}

// The expanded size of one iterated data block at in (in moves past it).
bool IteratedSize(OmfCursor& in, bool wide, int depth, uint64_t& size)
{
    // The repeat count is 16 or 32 bits wide, then comes a 16-bit block count. Both are read
    // before the depth test, so a failure leaves the cursor past them.
    const uint64_t repeat = wide ? in.U32() : in.U16();
    const uint32_t blocks = in.U16();
    uint64_t one = 0;
    if (depth > kMaximumIteratedDepth)
        return false;
    // A block count of 0 marks a content block: a count byte followed by that many data bytes.
    if (blocks == 0) {
        one = in.U8();
        in.Skip(static_cast<size_t>(one));
    } else {
        for (uint32_t b = 0; b < blocks && !in.failed; ++b) {
            uint64_t inner = 0;
            if (!IteratedSize(in, wide, depth + 1, inner))
                return false;
            one += inner;
            // The partial sum is bounded at each step, so it stays small and cannot overflow.
            if (one > kMaximumPieceLength)
                return false;
        }
    }
    // Testing by division avoids overflow in repeat * one. With one = 16, any repeat above (16 <<
    // 20) / 16 = 1 Mi is rejected.
    if (in.failed || (one != 0 && repeat > kMaximumPieceLength / one))
        return false;
    size = repeat * one;
    return true;
}

// Expands one iterated block (already checked by IteratedSize) to out at at.
// runAt: for each offset of the record, the index in runs of the content block there, or -1.
void ExpandIterated(OmfCursor& in, bool wide, std::vector<uint8_t>& out, uint64_t& at, std::vector<IteratedRun>& runs,
                    std::vector<int32_t>& runAt)
{
    // A block that expands to nothing is passed over: repeating it would be work for nothing.
    OmfCursor measure = in;
    uint64_t size = 0;
    // The block is measured on a copy so in stays put. For an empty block, in simply takes the
    // copy's position, which is past the block.
    IteratedSize(measure, wide, 0, size);
    if (size == 0) {
        in = measure;
        return;
    }
    const uint64_t repeat = wide ? in.U32() : in.U16();
    const uint32_t blocks = in.U16();
    const size_t blockStart = in.at;
    // Each repetition rewinds to the block's start and reads the same bytes again.
    for (uint64_t r = 0; r < repeat; ++r) {
        in.at = blockStart;
        if (blocks == 0) {
            const uint32_t count = in.U8();
            // Keyed by the cursor position of the content bytes, so every copy of one content
            // block shares a single IteratedRun. For example, "AB" repeated 3 times yields one run
            // whose placed holds at, at + 2 and at + 4.
            if (runAt[in.at] < 0) {
                runAt[in.at] = static_cast<int32_t>(runs.size());
                runs.push_back(IteratedRun{static_cast<uint32_t>(in.at), count, {}});
            }
            runs[runAt[in.at]].placed.push_back(static_cast<uint32_t>(at));
            // This write needs no bounds check here because PlaceIterated reserved the full
            // expanded total beforehand.
            std::copy(in.p + in.at, in.p + in.at + count, out.begin() + static_cast<size_t>(at));
            in.at += count;
            at += count;
        } else {
            for (uint32_t b = 0; b < blocks; ++b)
                ExpandIterated(in, wide, out, at, runs, runAt);
        }
    }
}

// This works in two passes. The first sizes every top-level block, both to validate it and to sum
// the total. Once Reserve has made room, the second pass expands the blocks from the data start
// into the piece.
bool PlaceIterated(ModuleReader& reader, int32_t piece, uint64_t offset, OmfCursor& in, bool wide)
{
    const size_t dataStart = in.at;
    uint64_t total = 0;
    while (in.More()) {
        uint64_t size = 0;
        if (!IteratedSize(in, wide, 0, size) || total + size > kMaximumPieceLength)
            return Fail(reader, "an LIDATA record whose iterated blocks run past its end or nest too deep");
        total += size;
    }
    if (!Reserve(reader, piece, offset, total))
        return false;
    // The raw size of the data field, which is what PlaceFixup checks fixups against.
    LastData last{piece, static_cast<uint32_t>(offset), static_cast<uint32_t>(in.size - dataStart), true, {}};
    OmfCursor expand{in.p, in.size, dataStart};
    uint64_t at = offset;
    // Sized so that any cursor position in the contents can be looked up.
    std::vector<int32_t> runAt(in.size + 1, -1);
    while (expand.More())
        ExpandIterated(expand, wide, reader.module.pieces[piece].bytes, at, last.runs, runAt);
    for (IteratedRun& run : last.runs)
        run.recordOffset -= static_cast<uint32_t>(dataStart);
    reader.last = std::move(last);
    return true;
}

bool ReadData(ModuleReader& reader, OmfCursor& in, bool wide, bool iterated)
{
    // A segment index (possibly 4000h + external for a virtual segment), then a 16- or 32-bit
    // offset within that piece.
    const uint32_t segment = in.Index();
    const uint64_t offset = in.Offset(wide);
    if (Truncated(reader, in, iterated ? "LIDATA" : "LEDATA"))
        return false;
    int32_t piece = -1;
    if (!PieceOf(reader, segment, piece))
        return false;
    return iterated ? PlaceIterated(reader, piece, offset, in, wide) : PlaceEnumerated(reader, piece, offset, in);
}

bool ReadComdat(ModuleReader& reader, OmfCursor& in, bool wide)
{
    // In the flags, bit 0 continues the previous COMDAT, bit 1 marks iterated data, and bit 2
    // makes the name local. An allocation of 0 in the attributes' low nibble means an explicit
    // group and segment follow (and a frame when the segment is 0).
    const uint32_t flags = in.U8(), attributes = in.U8();
    in.U8();   // alignment
    const uint64_t offset = in.Offset(wide);
    in.Index();   // type
    uint32_t segment = 0;
    if ((attributes & 0x0F) == 0) {
        in.Index();   // group
        segment = in.Index();
        if (segment == 0)
            in.U16();
    }
    const uint32_t nameIndex = in.Index();
    if (Truncated(reader, in, "COMDAT"))
        return false;
    std::string name;
    if (!NameAt(reader, nameIndex, name))
        return false;
    name = DropLeadingBlanks(std::move(name));
    // Bit 0 only continues a COMDAT when the previous one has the same name. Otherwise a new piece
    // starts even with the bit set.
    const bool continued = (flags & 1) != 0 && reader.lastComdat >= 0 && reader.module.pieces[reader.lastComdat].name == name;
    if (!continued) {
        OmfPiece comdat;
        comdat.kind = OmfPieceKind::Comdat;
        comdat.name = name;
        const uint32_t allocation = attributes & 0x0F;
        if (allocation == 0) {
            int32_t base = -1;
            if (segment != 0 && !PieceOf(reader, segment, base))
                return false;
            comdat.className = base >= 0 ? reader.module.pieces[base].className : std::string();
            comdat.code = base >= 0 && reader.module.pieces[base].code;
            comdat.use32 = base >= 0 && reader.module.pieces[base].use32;
        } else {
            // Allocations 1 and 3 count as code, and 3 and 4 as 32-bit; any other value is
            // neither.
            comdat.code = allocation == 1 || allocation == 3;
            comdat.use32 = allocation == 3 || allocation == 4;
        }
        comdat.symbols.push_back(OmfSymbol{name, 0, (flags & 4) != 0});
        reader.lastComdat = static_cast<int32_t>(reader.module.pieces.size());
        reader.module.pieces.push_back(std::move(comdat));
    }
    // lastComdat is at least 0 here: either the COMDAT continued an existing piece, or the branch
    // above has just set it.
    return (flags & 2) ? PlaceIterated(reader, reader.lastComdat, offset, in, wide)
                       : PlaceEnumerated(reader, reader.lastComdat, offset, in);
}

// A fixup's field, found in the data record it applies to, goes to the piece.
bool PlaceFixup(ModuleReader& reader, const OmfFieldFixup& field)
{
    // The field must fit the last data record's field. The target method's low two bits decide the
    // check: 2 is an external, 1 a group, and 0 a segment (or a virtual segment from 4000h,
    // recorded by its external index). external stays 0 for any target that is not an external or
    // a virtual segment.
    const LastData& last = reader.last;
    if (last.piece < 0)
        return Fail(reader, "a FIXUP with no data record before it");
    if (uint64_t(field.recordOffset) + field.width > last.length)
        return Fail(reader, "a FIXUP at " + Hex(field.recordOffset) + " (" + std::to_string(field.width) +
                                " bytes) runs past its data record (" + std::to_string(last.length) + " bytes)");
    uint32_t external = 0;
    const uint32_t method = field.targetMethod & 3;
    if (method == 2) {
        if (field.targetIndex == 0 || field.targetIndex > reader.module.externals.size())
            return Fail(reader, "external index " + std::to_string(field.targetIndex) + " is out of range (" +
                                    std::to_string(reader.module.externals.size()) + " externals)");
        external = field.targetIndex;
    } else if (method == 0 && field.targetIndex >= 0x4000) {
        // A Borland virtual segment, by 4000h + its external index: a reference to its name.
        int32_t ignored = -1;
        if (!PieceOf(reader, field.targetIndex, ignored))
            return false;
        external = field.targetIndex - 0x4000;
    } else if (method == 0) {
        if (field.targetIndex == 0 || field.targetIndex > reader.segmentPiece.size())
            return Fail(reader, "a FIXUP's target segment " + std::to_string(field.targetIndex) + " is out of range");
    } else if (method == 1 && (field.targetIndex == 0 || field.targetIndex > reader.groups)) {
        return Fail(reader, "a FIXUP's target group " + std::to_string(field.targetIndex) + " is out of range");
    }
    OmfPiece& piece = reader.module.pieces[last.piece];
    // The cap is checked before a field is added, and an iterated field then adds one fixup per
    // copy.
    if (reader.fixupCount > kMaximumFixups)
        return Fail(reader, "the module has more than " + std::to_string(kMaximumFixups) + " fixups");
    if (!last.iterated) {
        ++reader.fixupCount;
        piece.fixups.push_back(OmfFixup{last.offset + field.recordOffset, field.width, external});
        return true;
    }
    // Iterated data: the field is bytes of one content block, written into each of its copies.
    for (const IteratedRun& run : last.runs) {
        // The field must lie inside a single content block. For example, a run at record offset 4
        // with length 3 covers 4 to 6, so a 2-byte field at 5 fits and lands at placed + 1 in
        // every copy.
        if (field.recordOffset >= run.recordOffset && field.recordOffset + field.width <= run.recordOffset + run.length) {
            for (uint32_t placed : run.placed)
                piece.fixups.push_back(OmfFixup{placed + (field.recordOffset - run.recordOffset), field.width, external});
            reader.fixupCount += run.placed.size();
            return true;
        }
    }
    return Fail(reader, "a FIXUP at " + Hex(field.recordOffset) + " lies outside the data bytes of its LIDATA record");
}

bool ReadFixupp(ModuleReader& reader, OmfCursor& in, bool wide)
{
    // All fields are decoded before any is placed. reader.threads carries the thread definitions
    // from one FIXUPP record to the next.
    reader.fixups.clear();
    size_t at = 0;
    std::string what;
    if (!DecodeOmfFixups(in.p, in.size, wide, reader.module.easyOmf, reader.threads, reader.fixups, at, what))
        return Fail(reader, what);
    for (const OmfFieldFixup& field : reader.fixups)
        if (!PlaceFixup(reader, field))
            return false;
    return true;
}

// BAKPAT and NBKPAT add a value to bytes at link time: those bytes are not known either.
bool ReadBackpatch(ModuleReader& reader, OmfCursor& in, bool wide, bool named)
{
    int32_t piece = -1;
    std::string comdat;
    // Locations 0, 1 and 2 give widths of 1, 2 and 4. For NBKPAT, base is a name index that is
    // matched against COMDAT pieces, and the last match wins. With no match, piece stays -1 and
    // the entries are read but dropped.
    const uint32_t location = in.U8();
    const uint32_t base = in.Index();
    if (named) {
        if (!NameAt(reader, base, comdat))
            return false;
        comdat = DropLeadingBlanks(std::move(comdat));
        for (size_t i = 0; i < reader.module.pieces.size(); ++i)
            if (reader.module.pieces[i].kind == OmfPieceKind::Comdat && reader.module.pieces[i].name == comdat)
                piece = static_cast<int32_t>(i);
    } else if (!PieceOf(reader, base, piece)) {
        return false;
    }
    const uint8_t width = location == 0 ? 1 : location == 1 ? 2 : location == 2 ? 4 : 0;
    while (in.More()) {
        // The entry's offset, then a value that is skipped. The offset is narrowed to 32 bits.
        const uint32_t offset = in.Offset(wide);
        in.Offset(wide);
        if (Truncated(reader, in, named ? "NBKPAT" : "BAKPAT"))
            return false;
        if (width == 0)
            return Fail(reader, "a back patch of location type " + std::to_string(location) + ", which is not defined");
        if (piece < 0)
            continue;
        OmfPiece& patched = reader.module.pieces[piece];
        // The patched bytes must already have been placed, so the data record has to come before
        // the back patch.
        if (uint64_t(offset) + width > patched.bytes.size())
            return Fail(reader, "a back patch at " + Hex(offset) + " lies past the data of " + Printable(patched.name));
        patched.fixups.push_back(OmfFixup{offset, width, 0});
    }
    return !Truncated(reader, in, named ? "NBKPAT" : "BAKPAT");
}

bool ReadComent(ModuleReader& reader, OmfCursor& in)
{
    in.U8();   // attributes
    // Class 0AAh followed by the text "80386" switches the module to Easy OMF. From then on
    // ReadRecord reads every offset wide, and SEGDEF reads the access byte.
    const uint32_t commentClass = in.U8();
    if (in.failed)
        return !Truncated(reader, in, "COMENT");
    if (commentClass == 0xAA && in.Left() >= 5 && std::equal(in.p + in.at, in.p + in.at + 5, "80386"))
        reader.module.easyOmf = true;
    if (commentClass == 0xA0 && in.Left() >= 1 && in.p[in.at] == 0x01)
        reader.module.import = true;
    return true;
}

bool ReadNames(ModuleReader& reader, OmfCursor& in)
{
    while (in.More())
        reader.names.push_back(in.Name());
    return !Truncated(reader, in, "LNAMES");
}

bool ReadRecord(ModuleReader& reader, uint8_t type, OmfCursor& in)
{
    // A record is wide when its type is the odd form, or for every record once Easy OMF has been
    // seen.
    const bool wide = (type & 1) != 0 || reader.module.easyOmf;
    switch (type & 0xFE) {
    case kComent: return ReadComent(reader, in);
    case kLnames: case kLlnames: return ReadNames(reader, in);
    case kSegdef: return ReadSegdef(reader, in, wide);
    // GRPDEF is only counted, so that PlaceFixup can range-check group indices.
    case kGrpdef: ++reader.groups; return true;
    case kExtdef: case kLextdef: case kComdef: case kLcomdef: return ReadExternals(reader, in, type & 0xFE);
    case kCextdef: return ReadCextdef(reader, in);
    case kPubdef: case kLpubdef: return ReadPublics(reader, in, wide, (type & 0xFE) == kLpubdef);
    case kLedata: case kLidata: return ReadData(reader, in, wide, (type & 0xFE) == kLidata);
    case kComdat: return ReadComdat(reader, in, wide);
    case kFixupp: return ReadFixupp(reader, in, wide);
    case kBakpat: case kNbkpat: return ReadBackpatch(reader, in, wide, (type & 0xFE) == kNbkpat);
    default: return true;   // line numbers, debug and type records, aliases: nothing a pattern needs
    }
}

// Record types of the format; anything else is damage.
bool IsRecordType(uint8_t type)
{
    return type >= 0x6E && type <= 0xCF;
}

// One record at offset: its type and contents (checksum left out). false when it does not fit.
bool RecordAt(const uint8_t* data, size_t size, uint64_t offset, uint8_t& type, OmfCursor& contents)
{
    // A record is a type byte and a 16-bit little-endian length that counts the contents plus one
    // checksum byte. For example, a length of 5 gives 4 contents bytes and an 8-byte record. A
    // length of 0 leaves no room for the checksum and is rejected.
    if (offset > size || size - offset < 4)
        return false;
    type = data[offset];
    const uint32_t length = ReadLittle16(data + offset + 1);
    if (length == 0 || length > size - offset - 3)
        return false;
    contents = OmfCursor{data + offset + 3, length - 1u};
    return true;
}

// A THEADR or LHEADR that holds exactly its name: where a module starts.
bool LooksLikeModuleStart(const uint8_t* data, size_t size, uint64_t offset)
{
    uint8_t type = 0;
    OmfCursor contents;
    if (!RecordAt(data, size, offset, type, contents) || (type != kTheadr && type != kLheadr))
        return false;
    // The header's contents must be exactly one length-prefixed name. For example, [2, 'a', 'b']
    // has size 3 = 2 + 1.
    return contents.size >= 1 && contents.p[0] + 1u == contents.size;
}

// The first module start at or after from, on a multiple of step; size when there is none
// before the library's end record.
uint64_t NextModule(const uint8_t* data, size_t size, uint64_t from, uint64_t step)
{
    // from is rounded up to a multiple of step. For example, 213h with a step of 10h gives 220h.
    uint64_t at = (from + step - 1) / step * step;
    // The search stops on any byte equal to the library end type, without checking that it starts
    // a record.
    while (at < size && data[at] != kLibraryEnd && !LooksLikeModuleStart(data, size, at))
        at += step;
    return at;
}

}  // namespace

// In a library, the header record's length field puts the first module at 3 + length.
bool IsOmf(const uint8_t* data, size_t size)
{
    // A library's header record is followed by its first module; an object starts with one.
    if (size >= 3 && data[0] == kLibraryHeader)
        return LooksLikeModuleStart(data, size, 3 + uint64_t(ReadLittle16(data + 1)));
    return LooksLikeModuleStart(data, size, 0);
}

bool ReadOmfModule(const uint8_t* data, size_t size, uint64_t offset, OmfModule& module, uint64_t& end,
                   std::string& problem)
{
    // The module is reset and read record by record until MODEND. end is set to the current record
    // before each one, so on failure it points at that record; on success it lies just past
    // MODEND, checksum included.
    module = OmfModule();
    module.offset = offset;
    ModuleReader reader(module);
    uint64_t at = offset;
    bool first = true;
    for (;;) {
        uint8_t type = 0;
        OmfCursor in;
        end = at;
        if (at >= size) {
            problem = "byte offset " + Hex(at) + ": the module ends without MODEND at the end of the file";
            return false;
        }
        // Only the first record must be THEADR or LHEADR. Any later byte outside the record type
        // range ends the module as damaged.
        if (!IsRecordType(data[at]) || (first && data[at] != kTheadr && data[at] != kLheadr)) {
            problem = "byte offset " + Hex(at) + ": " + (first ? "no THEADR starts the module" : "record type " + Hex(data[at]) +
                      " is no OMF record (the module ends without MODEND)");
            return false;
        }
        if (!RecordAt(data, size, at, type, in)) {
            problem = "byte offset " + Hex(at) + ": a record runs past the end of the file";
            return false;
        }
        if (type == kTheadr || type == kLheadr) {
            // Only the first header names the module; later headers are passed over.
            if (first)
                module.name = in.Name();
        } else if ((type & 0xFE) == kModend) {
            end = at + 3 + ReadLittle16(data + at + 1);
            return true;
        } else if (!ReadRecord(reader, type, in)) {
            problem = "byte offset " + Hex(at) + ": " + reader.problem;
            return false;
        }
        first = false;
        // A record's total size is 3 + its length field, which RecordAt has already checked
        // against the file.
        at += 3 + uint64_t(ReadLittle16(data + at + 1));
    }
}

bool ReadOmf(const uint8_t* data, size_t size, const std::string& fileName,
             const std::function<void(OmfModule&)>& take, std::vector<std::string>& notes, std::string& error)
{
    if (!IsOmf(data, size)) {
        error = fileName + ": byte offset 0x0: not an OMF library or object";
        return false;
    }
    // For an object, step stays 1 and at stays 0. The loop also stops on a byte equal to the
    // library end type.
    const bool library = data[0] == kLibraryHeader;
    // Modules start on page boundaries; with a page size that cannot be, anywhere after the
    // module before.
    uint64_t step = 1;
    uint64_t at = 0;
    if (library) {
        const uint64_t headerLength = 3 + uint64_t(ReadLittle16(data + 1));
        // x & (x - 1) is zero only for powers of two. For example, 16 passes but 24 fails, and the
        // search then steps byte by byte.
        if (headerLength < 16 || (headerLength & (headerLength - 1)) != 0)
            notes.push_back(fileName + ": byte offset 0x1: the library's page size " + std::to_string(headerLength) +
                            " is not a power of two from 16 on; each module is looked for after the one before");
        else
            step = headerLength;
        at = headerLength;
    }
    OmfModule module;
    std::string problem;
    while (at < size && data[at] != kLibraryEnd) {
        uint64_t end = at;
        // take receives each module as soon as it is read. ReadOmfModule resets the module before
        // the next one.
        if (ReadOmfModule(data, size, at, module, end, problem)) {
            take(module);
        } else if (!library) {
            error = fileName + ": " + problem;
            return false;
        } else {
            // The damage may lie anywhere in the module: the next one is looked for right after
            // its start, so that it costs this module only.
            notes.push_back(fileName + ": module \"" + Printable(module.name) + "\": " + problem + " (module skipped)");
            // The search resumes one byte after the failed module's start rather than at the
            // failure point.
            end = at + 1;
        }
        if (library) {
            at = NextModule(data, size, end, step);
        } else {   // a lone object may hold further modules right after the first
            // A lone object stops unless another THEADR or LHEADR follows immediately.
            at = end;
            if (!LooksLikeModuleStart(data, size, at))
                break;
        }
    }
    // The read succeeds even when library modules were skipped; the skips appear only in notes.
    return true;
}

}  // namespace flair
