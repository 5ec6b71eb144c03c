// OMF: the object module format of DOS, 16-bit Windows and the 32-bit Borland, Watcom, Digital
// Mars and MetaWare tools, as lone objects and as libraries.
//
// A record is a type byte, a 16-bit little-endian length (of what follows, checksum included), its
// contents and a checksum byte (0 when not computed, as Borland leaves it). Odd record types are
// the 32-bit forms, whose offsets and lengths take 4 bytes instead of 2. Phar Lap's Easy OMF-386
// (a COMENT of class AAh saying "80386" after THEADR) keeps the even types but widens every offset
// and length to 4 bytes and ends each SEGDEF with an access byte. An index (of a name, segment,
// group, external) is one byte below 80h, otherwise two: ((first & 7Fh) << 8) | second.
//
// A module runs from its THEADR (or LHEADR) to its MODEND; Borland writes further THEADRs inside
// a module, one per source file. A library starts with a header record (F0h) whose length + 3 is
// its page size, a power of two; each module starts on a page boundary, and an end record (F1h)
// and the dictionary follow the last one.
//
// What the linker places whole, here called a piece: a segment of the module (SEGDEF, filled by
// LEDATA and LIDATA records), a COMDAT, or a Borland virtual segment (a COMDEF whose data type
// 01h-5Fh is the index of the segment it belongs to; its LEDATA/LIDATA name 4000h + its external
// index as their segment). A FIXUPP applies to the data record right before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace flair {

// A field the linker or loader writes: its bytes are not known until the program is linked.
struct OmfFixup {
    uint32_t offset = 0;     // in the piece
    uint8_t width = 0;       // bytes written
    uint32_t external = 0;   // the target external's index (1-based), 0 when the target is a segment or group
};

struct OmfSymbol {
    std::string name;   // leading blanks dropped (Microsoft C writes some)
    uint32_t offset = 0;
    bool local = false; // LPUBDEF, a local COMDAT
};

enum class OmfPieceKind { Segment, Comdat, VirtualSegment };

struct OmfPiece {
    OmfPieceKind kind = OmfPieceKind::Segment;
    std::string name;        // the segment's name; a COMDAT's or virtual segment's public name
    std::string className;   // of the segment (a virtual segment's: of the segment it belongs to)
    bool code = false;       // class name ending in "CODE", or a COMDAT allocated as code
    bool use32 = false;
    uint32_t declaredLength = 0;   // as SEGDEF or COMDEF says (0 for a COMDAT)
    std::vector<uint8_t> bytes;    // up to the end of the last data record; zero where none wrote
    std::vector<OmfFixup> fixups;
    std::vector<OmfSymbol> symbols;
};

struct OmfModule {
    std::string name;                    // the first THEADR's
    uint64_t offset = 0;                 // of the THEADR in the file
    bool import = false;                 // holds an IMPDEF (COMENT A0h subtype 01h)
    bool easyOmf = false;                // Phar Lap Easy OMF-386
    std::vector<OmfPiece> pieces;
    std::vector<std::string> externals;  // by index - 1: EXTDEF, LEXTDEF, CEXTDEF, COMDEF, LCOMDEF in order
};

// Whether data starts like an OMF library (F0h) or a lone OMF object (THEADR or LHEADR).
bool IsOmf(const uint8_t* data, size_t size);

// Reads the module whose THEADR is at offset (data is the whole file, so offsets in problems are
// the file's). end receives the offset after its MODEND. A damaged module gives false with
// problem = "byte offset 0x...: what"; end is then where the damage was found.
bool ReadOmfModule(const uint8_t* data, size_t size, uint64_t offset, OmfModule& module, uint64_t& end,
                   std::string& problem);

// Reads a library or a lone object, handing each module read to take in file order (module is
// scratch space that take may keep from). A damaged module is skipped with a note
// ("<file>: module "<name>": byte offset 0x...: what (module skipped)") and the walk goes on at the
// next page boundary that holds a THEADR. Returns false with error = "<file>: byte offset 0x...:
// what" when the file is no OMF or a lone object cannot be read.
bool ReadOmf(const uint8_t* data, size_t size, const std::string& fileName,
             const std::function<void(OmfModule&)>& take, std::vector<std::string>& notes, std::string& error);

// ---- Fixups (omffixups.cpp) -----------------------------------------------------------------

// The frame and target threads a FIXUPP may define and later fixups use; they last for the module.
struct OmfThread {
    bool defined = false;
    uint8_t method = 0;
    uint32_t index = 0;
};

struct OmfThreads {
    OmfThread frame[4];
    OmfThread target[4];
};

// One FIXUP subrecord as the reader needs it: where in the data record its field starts, how
// wide the field is and what it refers to.
struct OmfFieldFixup {
    uint32_t recordOffset = 0;   // in the preceding data record's data
    uint8_t width = 0;
    uint8_t targetMethod = 0;    // T0 segment, T1 group, T2 external, T3 frame (T4-T7 without displacement)
    uint32_t targetIndex = 0;
};

// The bytes a fixup of this location type writes: 1, 2, 4 or 6; 0 for a location type that is
// not defined. Easy OMF-386 reads location 5 as a 32-bit offset and 6 as a 48-bit pointer.
uint8_t OmfLocationWidth(uint8_t location, bool easyOmf);

// Decodes the subrecords of a FIXUPP record's contents [p, p + size): THREADs update threads,
// FIXUPs are appended to fixups. wide: displacements of 4 bytes (a 32-bit FIXUPP or Easy OMF).
// Returns false with problem = "<what>" and at = the offset in the contents where it was found.
bool DecodeOmfFixups(const uint8_t* p, size_t size, bool wide, bool easyOmf, OmfThreads& threads,
                     std::vector<OmfFieldFixup>& fixups, size_t& at, std::string& problem);

}  // namespace flair
