// FIXUPP records: THREAD and FIXUP subrecords, and the bytes each location type writes.
//
// A FIXUP starts with two bytes 1MLLLLOO OOOOOOOO (M: segment-relative, L: location type, O: the
// field's offset in the preceding data record), then a fix data byte FfffTPtt: F says whether the
// frame is a thread (fff its number) or a method fff with its datum, T the same for the target
// (tt), and P that no target displacement follows. A THREAD is 0DMMM0NN: it stores a frame (D=1)
// or target method and its datum under thread number NN for later fixups.
//
// Data: frame methods F0-F2 and target methods T0-T2 take an index, F3/T3 a 16-bit frame number,
// the rest nothing. The displacement is 2 bytes, 4 in a 32-bit FIXUPP or in Easy OMF-386.
#include "objects/omf/omf.h"

#include "objects/omf/omfrecord.h"

namespace flair {

namespace {

// Reads the datum of a frame method; false for a method that is not defined.
bool ReadFrameDatum(OmfCursor& in, uint8_t method)
{
    if (method < 3)
        in.Index();
    else if (method == 3)
        in.U16();
    return method <= 5;
}

uint32_t ReadTargetDatum(OmfCursor& in, uint8_t method)
{
    return (method & 3) == 3 ? in.U16() : in.Index();
}

bool DecodeThread(OmfCursor& in, uint8_t first, OmfThreads& threads, std::string& problem)
{
    const bool frame = (first & 0x40) != 0;
    const uint8_t method = (first >> 2) & 7;
    OmfThread& thread = frame ? threads.frame[first & 3] : threads.target[first & 3];
    thread.defined = true;
    thread.method = frame ? method : method & 3;
    if (frame) {
        if (!ReadFrameDatum(in, method)) {
            problem = "a THREAD with frame method " + std::to_string(method) + ", which is not defined";
            return false;
        }
        thread.index = 0;
    } else {
        thread.index = ReadTargetDatum(in, thread.method);
    }
    return true;
}

bool DecodeFixup(OmfCursor& in, uint8_t first, bool wide, bool easyOmf, const OmfThreads& threads,
                 std::vector<OmfFieldFixup>& fixups, std::string& problem)
{
    OmfFieldFixup fixup;
    const uint8_t location = (first >> 2) & 0xF;
    fixup.recordOffset = ((first & 3u) << 8) | in.U8();
    fixup.width = OmfLocationWidth(location, easyOmf);
    if (fixup.width == 0) {
        problem = "a FIXUP of location type " + std::to_string(location) + ", which is not defined";
        return false;
    }
    const uint8_t fixData = static_cast<uint8_t>(in.U8());
    const uint8_t frameField = (fixData >> 4) & 7;
    if (fixData & 0x80) {
        if (!threads.frame[frameField & 3].defined) {
            problem = "a FIXUP uses frame thread " + std::to_string(frameField & 3) + ", which no THREAD defined";
            return false;
        }
    } else if (!ReadFrameDatum(in, frameField)) {
        problem = "a FIXUP with frame method " + std::to_string(frameField) + ", which is not defined";
        return false;
    }
    const bool noDisplacement = (fixData & 0x04) != 0;
    if (fixData & 0x08) {
        const OmfThread& thread = threads.target[fixData & 3];
        if (!thread.defined) {
            problem = "a FIXUP uses target thread " + std::to_string(fixData & 3) + ", which no THREAD defined";
            return false;
        }
        fixup.targetMethod = static_cast<uint8_t>(thread.method | (noDisplacement ? 4 : 0));
        fixup.targetIndex = thread.index;
    } else {
        fixup.targetMethod = fixData & 7;
        fixup.targetIndex = ReadTargetDatum(in, fixup.targetMethod);
    }
    if (!noDisplacement)
        in.Offset(wide);
    fixups.push_back(fixup);
    return true;
}

}  // namespace

uint8_t OmfLocationWidth(uint8_t location, bool easyOmf)
{
    switch (location) {
    case 0: return 1;                  // low byte
    case 1: return 2;                  // 16-bit offset
    case 2: return 2;                  // 16-bit segment base
    case 3: return 4;                  // 16:16 far pointer
    case 4: return 1;                  // high byte
    case 5: return easyOmf ? 4 : 2;    // loader-resolved offset; Easy OMF: 32-bit offset
    case 6: return easyOmf ? 6 : 0;    // Easy OMF: 16:32 far pointer
    case 9: return 4;                  // 32-bit offset
    case 11: return 6;                 // 16:32 far pointer
    case 13: return 4;                 // loader-resolved 32-bit offset
    default: return 0;
    }
}

bool DecodeOmfFixups(const uint8_t* p, size_t size, bool wide, bool easyOmf, OmfThreads& threads,
                     std::vector<OmfFieldFixup>& fixups, size_t& at, std::string& problem)
{
    OmfCursor in{p, size};
    while (in.More()) {
        at = in.at;
        const uint8_t first = static_cast<uint8_t>(in.U8());
        const bool ok = (first & 0x80) ? DecodeFixup(in, first, wide, easyOmf, threads, fixups, problem)
                                       : DecodeThread(in, first, threads, problem);
        if (!ok)
            return false;
        if (in.failed) {
            problem = (first & 0x80) ? "a FIXUP runs past the end of its record" : "a THREAD runs past the end of its record";
            return false;
        }
    }
    return true;
}

}  // namespace flair
