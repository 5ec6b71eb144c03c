// Signatures made ready to be applied: each signature's modules in one list, and a tree of the
// patterns of one or more signatures (walked once per address), with an index of where those
// patterns may start, so that the tree is walked only at addresses where some pattern can begin.
// One tree over several signatures makes one pass over a program find the matches of all of them.
//
// A pattern is found by its anchor, a run of eight fixed bytes (at an offset of 0 to 24) or, when
// it has none, of four (0 to 28), looked up at every byte; a pattern without such a run is found
// by its first two or three bytes.
#pragma once

#include "flirt/sig.h"

#include <cstddef>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace flair {

constexpr uint32_t kNoEdgeTable = 0xFFFFFFFF;

// Eight bytes' mask, a bit a byte (bit i: byte i is held), as a mask of the bytes' bits.
constexpr uint64_t ByteMask(uint8_t bits)
{
    uint64_t mask = 0;
    for (unsigned i = 0; i < 8; ++i)
        mask |= (bits >> i & 1) ? uint64_t(0xFF) << (8 * i) : 0;
    return mask;
}

// An anchor in its hash table: the offsets it stands at in patterns, offset o as bit 31 - o (so
// that one shift says where patterns start; none: an empty slot), and the eight bytes after it
// and before it that all those patterns hold (the fixed ones: their masks a bit a byte, so that
// a slot takes 32 bytes), which pass by most places where the anchor stands but no pattern does.
template <typename Key>
struct AnchorSlot {
    Key key = 0;
    uint32_t offsets = 0;
    uint8_t mask = 0, maskBefore = 0;           // ByteMask
    uint64_t value = 0;                         // after
    uint64_t valueBefore = 0;                   // before
};

struct ScanNode {
    uint32_t firstEdge = 0;     // fixed-first edges sorted by first byte, then one variable-first edge
    uint16_t fixedEdges = 0;
    bool variableEdge = false;
    uint32_t firstLeaf = 0;     // leaves that end here: leafOrder[firstLeaf, firstLeaf + leafCount)
    uint32_t leafCount = 0;
    uint32_t edgeTable = kNoEdgeTable;   // with many fixed edges: edgeTables[edgeTable + byte], -1 for none
};

struct ScanEdge {
    uint32_t pool = 0;          // bytes[length] (0 where variable), then a bit a byte: fixed (ByteMask)
    uint8_t length = 0;
    uint32_t child = 0;
};

// A tree of leaves, numbered as given to BuildScanTree.
struct ScanTree {
    std::vector<ScanNode> nodes;             // nodes[0] is the root
    std::vector<ScanEdge> edges;
    std::vector<uint8_t> edgeFirst;          // first byte of each edge (0 for variable ones)
    std::vector<uint8_t> pool;
    std::vector<uint32_t> leafOrder;
    std::vector<int32_t> edgeTables;         // 256 edges a table, of nodes with many fixed edges
    int32_t rootEdge[256];                   // the root's fixed edge for each first byte, or -1
    // Patterns found by their first bytes: prefixes[first byte | second byte << 8] is 1 + the
    // index of the record of the patterns that start with these two bytes, 0 for none.
    struct Prefix {
        // Fixed bytes among the first eight, of up to kWays groups of such patterns: the bytes
        // are worth walking only where they hold those of a group (value under mask), so that
        // most places these two bytes begin (a call, a jump) are passed by at once. Patterns
        // beyond kWays join the group whose fixed bytes they share most.
        static constexpr unsigned kWays = 4;
        uint64_t value[kWays] = {}, mask[kWays] = {};
        unsigned ways = 0;
        uint64_t thirds[4] = {};   // bit b: a pattern may go on with third byte b
    };
    std::vector<uint32_t> prefixes;
    std::vector<uint64_t> prefixBits;        // a bit per pair of first bytes: prefixes[pair] != 0
    std::vector<Prefix> prefixRecords;
    bool prefixed = false;                   // some pattern is found by its first bytes
    // Anchors: prefixes hold only the patterns without one. anchorBits: two filters,
    // each a bit per hash of each anchor by a hash of its own. anchorSlots: a hash table of the
    // anchors.
    std::vector<uint64_t> anchorBits;
    std::vector<AnchorSlot<uint32_t>> anchorSlots;
    // The same for long anchors, runs of eight fixed bytes: code holds a run of eight far less
    // often than one of four, so a pattern that has one is walked far less often.
    std::vector<uint64_t> longBits;
    std::vector<AnchorSlot<uint64_t>> longSlots;
    uint32_t anchorReach = 0;                // the largest anchor offset
};

// Whether a module's name names anything: "?" (an unnamed module, or the placeholder of an
// excluded collision group, flagged 0x08) does not.
inline bool NamesAddress(const SigName& n)
{
    return !(n.flags & kNameCollision) && n.name != "?";
}

// A signature made ready to be applied. What finding its matches needs (the leaves' patterns and
// each module's length, CRC and tail bytes) is kept apart from the modules themselves (names,
// references), which only deciding the matches needs: a shelf of signatures can set the modules
// aside while one pass finds the matches of all (SetModulesAside), and read each signature whole
// again when its matches are decided.
struct ScanSignature {
    std::string path;
    SigFile file;                            // set aside: the header alone (no leaves)
    // Per leaf, its pattern: the bytes (0 where variable), and bit i set where byte i is variable.
    struct Pattern {
        std::array<uint8_t, 32> bytes;
        uint32_t variable;
    };
    std::vector<Pattern> patterns;
    std::vector<uint32_t> leafFirstModule;   // per leaf: its first module
    std::vector<uint32_t> moduleLeaf;        // per module: its leaf
    // Per module, what is checked where its pattern matches, side by side: a weak leaf's many
    // modules are checked at every place its pattern fits.
    struct Facts {
        uint32_t length;
        uint16_t crc;
        uint8_t crcLength;
        bool tail;            // it has tail bytes: tails[tailsFirst[module], tailsFirst[module + 1])
    };
    std::vector<Facts> facts;
    std::vector<uint32_t> tailsFirst;        // per module, and one past the last
    std::vector<SigTailByte> tails;
    // Per module, the offsets where it puts names (NamesAddress): namedOffsets[namedFirst[module],
    // namedFirst[module + 1]). The places a shelf's signatures could name are marked from them
    // before any is decided.
    std::vector<uint32_t> namedFirst;
    std::vector<uint32_t> namedOffsets;
    // Set aside, these are empty.
    std::vector<const SigModule*> modules;   // every module, leaf by leaf
    // Per entry of namedOffsets, the name put there: a module applied adds its names from these
    // side by side, not from the module itself, at hundreds of thousands of places.
    std::vector<const std::string*> namedTexts;
    std::vector<uint64_t> namesKey;          // per module: a hash of the names it gives (NamesAddress)
    std::vector<uint32_t> alikeUntil;        // per module m: modules [m, alikeUntil[m]) give its names
};

inline bool operator==(const ScanSignature::Pattern& a, const ScanSignature::Pattern& b)
{
    return a.bytes == b.bytes && a.variable == b.variable;
}

inline bool operator==(const ScanSignature::Facts& a, const ScanSignature::Facts& b)
{
    return a.length == b.length && a.crc == b.crc && a.crcLength == b.crcLength && a.tail == b.tail;
}

// Whether two modules of a signature give the same names: (offset, name), "?" left out.
bool SameNames(const ScanSignature& sig, uint32_t moduleA, uint32_t moduleB);

// Lists the modules of a parsed signature (moved into out).
void PrepareSignature(SigFile file, const std::string& path, ScanSignature& out);

// Frees the leaves and their modules (names, references) and keeps what finding matches needs.
void SetModulesAside(ScanSignature& sig);

// PrepareSignature and SetModulesAside in one, without what deciding alone needs: file may be
// parsed with SigTexts::NamesShape.
void PrepareSignatureAside(SigFile file, const std::string& path, ScanSignature& out);

// A leaf of the pattern alone (no modules), as BuildScanTree takes it.
SigLeaf PatternLeaf(const ScanSignature::Pattern& pattern);

// Whether two readings of a signature find the same matches and could put names at the same
// places: the same patterns, leaves, modules' lengths, CRCs and tail bytes and offsets of names
// (a file read again may have changed meanwhile).
bool SameMatches(const ScanSignature& a, const ScanSignature& b);

// The tree of the leaves; the leaves are read only while it is built. Leaves of one pattern (of
// several signatures) end at one node.
void BuildScanTree(const std::vector<const SigLeaf*>& leaves, ScanTree& out);

// The modules of one leaf: sig.modules[first, end).
inline uint32_t LeafModulesEnd(const ScanSignature& sig, uint32_t leaf)
{
    return leaf + 1 < sig.leafFirstModule.size() ? sig.leafFirstModule[leaf + 1]
                                                 : static_cast<uint32_t>(sig.facts.size());
}

// Calls f with the index of each bit set in bits, lowest first.
template <typename F>
void ForEachBit(uint64_t bits, F f)
{
    // One step a set bit: few are set, and a step per position mispredicts where they stand.
    for (; bits != 0; bits &= bits - 1)
        f(static_cast<size_t>(__builtin_ctzll(bits)));
}

// Leaves whose pattern fits the bytes at p (avail bytes left in the section), added to leaves
// in the order the walk meets them.
void WalkTree(const ScanTree& sig, const uint8_t* p, size_t avail, std::vector<uint32_t>& leaves);

// Where, in one section, the tree is worth walking: the section is taken 64 bytes at a time,
// and for each block Next gives a bit per byte (bit j: block + j) where some pattern may start
// and the machine's code may start.
struct StartFinder {
    StartFinder(const ScanTree& sig, const uint8_t* bytes, size_t size, uint64_t sectionAddress, unsigned step);
    // The starts in [block, block + 64); blocks must come in order, 0, 64, 128 ...
    uint64_t Next(size_t block);

    const ScanTree& sig;
    const uint8_t* bytes;
    size_t size;
    uint64_t aligned = 0;    // bits of the starts a block holds that the code's alignment allows
    uint64_t here = 0;       // starts the anchors put in the current block
    uint64_t pairs = 0;      // where in the current block a pattern found by its first bytes may start
};

}  // namespace flair
