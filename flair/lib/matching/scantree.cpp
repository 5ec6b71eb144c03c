#include "matching/scantree.h"

#include "io/readbytes.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <numeric>
#include <string_view>

namespace flair {

namespace {

constexpr int kVariableKey = 256;
constexpr unsigned kAnchorHashBits = 20;
constexpr unsigned kRunCountBits = 18;
// Fixed edges from which a node finds its edge by a table rather than a search.
constexpr uint32_t kTableEdges = 8;

int LeafKey(const SigLeaf& leaf, size_t i)
{
    return leaf.variable[i] ? kVariableKey : leaf.pattern[i];
}

// ---- The tree -----------------------------------------------------------------------------

struct TreeBuilder {
    ScanTree& sig;
    const std::vector<const SigLeaf*>& leaves;
    const std::vector<uint32_t>& order;   // leaf indices in tree order

    const SigLeaf& Leaf(size_t i) const { return *leaves[order[i]]; }

    uint32_t AddEdge(size_t leaf, size_t from, size_t to)
    {
        const SigLeaf& l = Leaf(leaf);
        ScanEdge edge;
        edge.pool = static_cast<uint32_t>(sig.pool.size());
        edge.length = static_cast<uint8_t>(to - from);
        for (size_t p = from; p < to; ++p)
            sig.pool.push_back(l.variable[p] ? 0 : l.pattern[p]);
        for (size_t p = from; p < to; p += 8) {
            uint8_t held = 0;
            for (size_t i = p; i < to && i < p + 8; ++i)
                held |= static_cast<uint8_t>((l.variable[i] ? 0 : 1) << (i - p));
            sig.pool.push_back(held);
        }
        sig.edges.push_back(edge);
        sig.edgeFirst.push_back(l.variable[from] ? 0 : l.pattern[from]);
        return static_cast<uint32_t>(sig.edges.size() - 1);
    }

    // Runs of leaves in [first, last) with one key at depth: a child each.
    std::vector<std::pair<size_t, size_t>> Runs(size_t first, size_t last, size_t depth) const
    {
        std::vector<std::pair<size_t, size_t>> runs;
        for (size_t i = first; i < last;) {
            size_t j = i + 1;
            while (j < last && LeafKey(Leaf(j), depth) == LeafKey(Leaf(i), depth))
                ++j;
            runs.emplace_back(i, j);
            i = j;
        }
        return runs;
    }

    // Where the edge to the child of leaves [first, last) ends: as far as they agree.
    size_t EdgeEnd(size_t first, size_t last, size_t depth) const
    {
        const SigLeaf& a = Leaf(first);
        const SigLeaf& b = Leaf(last - 1);
        size_t end = depth + 1;
        if (ComparePatterns(a.pattern, a.variable, b.pattern, b.variable) == 0) {
            // One pattern: the edge runs to its last fixed byte; the rest matches anything.
            for (size_t p = 32; p > depth + 1; --p) {
                if (!a.variable[p - 1])
                    return p;
            }
            return end;
        }
        while (end < 32 && LeafKey(a, end) == LeafKey(b, end))
            ++end;
        return end;
    }

    // The node for leaves [first, last) of order, which agree on the positions before depth.
    uint32_t Build(size_t first, size_t last, size_t depth)
    {
        uint32_t index = static_cast<uint32_t>(sig.nodes.size());
        sig.nodes.emplace_back();
        // Below the root, a node whose leaves have one pattern is where they end (the edge to it
        // ran to the pattern's last fixed byte); a damaged file may repeat a pattern.
        if (depth == 32 || (depth > 0 && ComparePatterns(Leaf(first).pattern, Leaf(first).variable,
                                                          Leaf(last - 1).pattern, Leaf(last - 1).variable) == 0)) {
            sig.nodes[index].firstLeaf = static_cast<uint32_t>(first);
            sig.nodes[index].leafCount = static_cast<uint32_t>(last - first);
            return index;
        }
        // Edges of one node are contiguous: all of them first, then the children below them.
        std::vector<std::pair<size_t, size_t>> runs = Runs(first, last, depth);
        uint32_t firstEdge = static_cast<uint32_t>(sig.edges.size());
        std::vector<size_t> ends;
        for (const auto& run : runs) {
            ends.push_back(EdgeEnd(run.first, run.second, depth));
            AddEdge(run.first, depth, ends.back());
        }
        ScanNode& node = sig.nodes[index];
        node.firstEdge = firstEdge;
        node.variableEdge = LeafKey(Leaf(runs.back().first), depth) == kVariableKey;
        node.fixedEdges = static_cast<uint16_t>(runs.size() - (node.variableEdge ? 1 : 0));
        for (size_t r = 0; r < runs.size(); ++r) {
            uint32_t child = Build(runs[r].first, runs[r].second, ends[r]);
            sig.edges[firstEdge + r].child = child;
        }
        return index;
    }
};

// A hash of the (offset, name) pairs a module gives: modules whose keys differ give different names.
uint64_t NamesKey(const SigModule& m)
{
    uint64_t key = 0xCBF29CE484222325u;
    for (const SigName& n : m.names) {
        if (!NamesAddress(n))
            continue;
        // The library's hash of the text, which takes it several bytes at a time.
        key = (key ^ n.offset) * 0x9E3779B97F4A7C15u;
        key = (key ^ std::hash<std::string_view>()(n.name)) * 0x9E3779B97F4A7C15u;
    }
    return key;
}

// What finding matches needs of every module, leaf by leaf: which leaf each belongs to, its
// length, CRC and tail bytes, and the offsets where it puts names; with whole, also what deciding
// needs (the module itself, a hash of its names).
void ListModules(ScanSignature& out, bool whole)
{
    const std::vector<SigLeaf>& leaves = out.file.leaves;
    size_t count = 0;
    for (const SigLeaf& leaf : leaves)
        count += leaf.modules.size();
    out.patterns.reserve(leaves.size());
    out.leafFirstModule.reserve(leaves.size());
    out.moduleLeaf.reserve(count);
    out.facts.reserve(count);
    out.tailsFirst.reserve(count + 1);
    out.namedFirst.reserve(count + 1);
    if (whole) {
        out.modules.reserve(count);
        out.namesKey.reserve(count);
    }
    for (uint32_t l = 0; l < leaves.size(); ++l) {
        ScanSignature::Pattern pattern{leaves[l].pattern, 0};
        for (unsigned i = 0; i < 32; ++i)
            pattern.variable |= leaves[l].variable[i] ? uint32_t(1) << i : 0;
        out.patterns.push_back(pattern);
        out.leafFirstModule.push_back(static_cast<uint32_t>(out.facts.size()));
        for (const SigModule& m : leaves[l].modules) {
            if (whole) {
                out.modules.push_back(&m);
                out.namesKey.push_back(NamesKey(m));
            }
            out.moduleLeaf.push_back(l);
            out.facts.push_back({m.length, m.crc, m.crcLength, !m.tail.empty()});
            out.tailsFirst.push_back(static_cast<uint32_t>(out.tails.size()));
            out.tails.insert(out.tails.end(), m.tail.begin(), m.tail.end());
            out.namedFirst.push_back(static_cast<uint32_t>(out.namedOffsets.size()));
            for (const SigName& n : m.names) {
                if (!NamesAddress(n))
                    continue;
                out.namedOffsets.push_back(n.offset);
                if (whole)
                    out.namedTexts.push_back(&n.name);
            }
        }
    }
    out.tailsFirst.push_back(static_cast<uint32_t>(out.tails.size()));
    out.namedFirst.push_back(static_cast<uint32_t>(out.namedOffsets.size()));
}

// The tree of the leaves, and the root's edge for each first byte.
void BuildTree(const std::vector<const SigLeaf*>& leaves, ScanTree& out)
{
    // A file's leaves are in tree order already; a file from elsewhere, or the leaves of several
    // files, need not be. Leaves of one pattern end at one node.
    std::vector<uint32_t> order(leaves.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return ComparePatterns(leaves[a]->pattern, leaves[a]->variable, leaves[b]->pattern, leaves[b]->variable) < 0;
    });
    out.leafOrder = order;
    out.nodes.clear();
    // Room for the largest tree of these leaves at once (each leaf adds at most a node, an edge,
    // and 32 bytes of path with their mask in a few more), rather than copies as the tree grows.
    out.nodes.reserve(2 * leaves.size() + 1);
    out.edges.reserve(2 * leaves.size());
    out.edgeFirst.reserve(2 * leaves.size());
    out.pool.reserve(38 * leaves.size());
    TreeBuilder builder{out, leaves, order};
    builder.Build(0, order.size(), 0);
    // The tree is held while the program is scanned: no more room than it takes.
    out.nodes.shrink_to_fit();
    out.edges.shrink_to_fit();
    out.edgeFirst.shrink_to_fit();
    out.pool.shrink_to_fit();
    const ScanNode& root = out.nodes[0];
    for (uint32_t e = 0; e < root.fixedEdges; ++e)
        out.rootEdge[out.edgeFirst[root.firstEdge + e]] = static_cast<int32_t>(root.firstEdge + e);
}

// A node with many fixed edges (where common prologues part) is passed at most function starts:
// a table finds its edge in one step.
void AddEdgeTables(ScanTree& out)
{
    for (ScanNode& node : out.nodes) {
        if (node.fixedEdges < kTableEdges)
            continue;
        node.edgeTable = static_cast<uint32_t>(out.edgeTables.size());
        out.edgeTables.resize(out.edgeTables.size() + 256, -1);
        for (uint32_t e = 0; e < node.fixedEdges; ++e)
            out.edgeTables[node.edgeTable + out.edgeFirst[node.firstEdge + e]] = static_cast<int32_t>(node.firstEdge + e);
    }
}

// ---- Where patterns may start ---------------------------------------------------------------

// Bits of the hash of an anchor (bits <= 32).
uint32_t AnchorHash(uint32_t key, unsigned bits)
{
    return (key * 2654435761u) >> (32 - bits);
}

// Bits of the hash of a long anchor (bits <= 32).
uint32_t AnchorHash(uint64_t key, unsigned bits)
{
    return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15u) >> (64 - bits));
}

// A second hash of an anchor, of other bits, for the filter's second half.
uint32_t CheckHash(uint32_t key)
{
    return ((key ^ (key >> 15)) * 0x2C1B3C6Du) >> (32 - kAnchorHashBits);
}

uint32_t CheckHash(uint64_t key)
{
    return static_cast<uint32_t>((key * 0xC2B2AE3D27D4EB4Fu) >> (64 - kAnchorHashBits));
}

// The slot of the anchor key, an empty one (no offsets) where it is none.
template <typename Key>
const AnchorSlot<Key>& FindAnchor(const std::vector<AnchorSlot<Key>>& slots, Key key)
{
    size_t mask = slots.size() - 1;
    for (size_t i = AnchorHash(key, 32) & mask;; i = (i + 1) & mask) {
        if (slots[i].offsets == 0 || slots[i].key == key)
            return slots[i];
    }
}

constexpr std::array<uint64_t, 256> ByteMasks()
{
    std::array<uint64_t, 256> masks{};
    for (unsigned bits = 0; bits < 256; ++bits)
        masks[bits] = ByteMask(static_cast<uint8_t>(bits));
    return masks;
}
constexpr std::array<uint64_t, 256> kByteMasks = ByteMasks();

// A mask of eight bytes' bits as a bit a byte (ByteMask's form): a byte is held where every bit of
// it is.
uint8_t HeldBytes(uint64_t mask)
{
    uint8_t bits = 0;
    for (unsigned b = 0; b < 8; ++b)
        bits |= static_cast<uint8_t>(((mask >> (8 * b) & 0xFF) == 0xFF) << b);
    return bits;
}

// An anchor with where it stands in a pattern and the bytes after and before it there.
template <typename Key>
struct AnchorAt {
    Key key;
    uint32_t offset;
    uint64_t value, mask;               // the fixed bytes among the eight after it, under mask
    uint64_t valueBefore, maskBefore;   // and among the eight before it
};

template <typename Key>
AnchorAt<Key> AnchorOf(const SigLeaf& leaf, uint32_t offset)
{
    const Key key = sizeof(Key) == 8 ? static_cast<Key>(ReadLittle64(leaf.pattern.data() + offset))
                                     : static_cast<Key>(ReadLittle32(leaf.pattern.data() + offset));
    AnchorAt<Key> a{key, offset, 0, 0, 0, 0};
    auto take = [&](uint32_t at, unsigned i, uint64_t& value, uint64_t& mask) {
        if (!leaf.variable[at]) {
            value |= uint64_t(leaf.pattern[at]) << (8 * i);
            mask |= uint64_t(0xFF) << (8 * i);
        }
    };
    for (uint32_t i = 0, at = offset + sizeof key; i < 8 && at < 32; ++i, ++at)
        take(at, i, a.value, a.mask);
    for (uint32_t i = 0; i < 8; ++i)
        if (offset + i >= 8)
            take(offset + i - 8, i, a.valueBefore, a.maskBefore);
    return a;
}

bool FixedRun(const SigLeaf& leaf, uint32_t at)
{
    return !leaf.variable[at] && !leaf.variable[at + 1] && !leaf.variable[at + 2] && !leaf.variable[at + 3];
}

// How often each run of four fixed bytes stands in the patterns, counted by a hash; two runs
// that share it only make a choice of anchor worse, never wrong.
std::vector<uint32_t> CountRuns(const std::vector<const SigLeaf*>& leaves)
{
    std::vector<uint32_t> runCount(size_t(1) << kRunCountBits, 0);
    for (const SigLeaf* leaf : leaves)
        for (uint32_t at = 0; at + 4 <= 32; ++at)
            if (FixedRun(*leaf, at))
                ++runCount[AnchorHash(ReadLittle32(leaf->pattern.data() + at), kRunCountBits)];
    return runCount;
}

// The offset of the leaf's rarest run of width (4 or 8) fixed bytes, 32 when it has none; a run of
// eight counts as its two runs of four.
uint32_t ChooseAnchor(const SigLeaf& leaf, const std::vector<uint32_t>& runCount, uint32_t width)
{
    auto count = [&](uint32_t at) {
        uint32_t n = 0;
        for (uint32_t w = 0; w < width; w += 4)
            n += runCount[AnchorHash(ReadLittle32(leaf.pattern.data() + at + w), kRunCountBits)];
        return n;
    };
    auto fixed = [&](uint32_t at) { return FixedRun(leaf, at) && (width == 4 || FixedRun(leaf, at + 4)); };
    uint32_t anchor = 32;
    for (uint32_t at = 0; at + width <= 32; ++at)
        if (fixed(at) && (anchor == 32 || count(at) < count(anchor)))
            anchor = at;
    return anchor;
}

// A pattern without an anchor, by its first bytes: it joins the record of each pair of first
// bytes it may start with.
void AddPrefixes(const SigLeaf& leaf, ScanTree& out)
{
    uint64_t value = 0, mask = 0;
    for (unsigned i = 0; i < 8; ++i)
        if (!leaf.variable[i]) {
            value |= uint64_t(leaf.pattern[i]) << (8 * i);
            mask |= uint64_t(0xFF) << (8 * i);
        }
    auto join = [&](uint32_t pair) {
        if (out.prefixes[pair] == 0) {
            out.prefixRecords.emplace_back();
            out.prefixes[pair] = static_cast<uint32_t>(out.prefixRecords.size());
            out.prefixBits[pair / 64] |= uint64_t(1) << (pair % 64);
        }
        ScanTree::Prefix& record = out.prefixRecords[out.prefixes[pair] - 1];
        // A group of its own while there is room; else the group keeps, of its fixed bytes, those
        // this pattern holds too (the group that keeps most).
        auto shared = [&](unsigned w) { return record.mask[w] & mask & ~(record.value[w] ^ value); };
        unsigned way = record.ways;
        for (unsigned w = 0; w < record.ways && way == record.ways; ++w)
            if (shared(w) == record.mask[w])
                way = w;   // a group whose fixed bytes this pattern holds already
        if (way == record.ways && record.ways < ScanTree::Prefix::kWays) {
            record.value[way] = value;
            record.mask[way] = mask;
            ++record.ways;
        } else {
            if (way == record.ways) {
                way = 0;
                for (unsigned w = 1; w < record.ways; ++w)
                    if (__builtin_popcountll(shared(w)) > __builtin_popcountll(shared(way)))
                        way = w;
            }
            record.mask[way] = shared(way);
            record.value[way] &= record.mask[way];
        }
        for (unsigned third = 0; third < 256; ++third)
            if (leaf.variable[2] || third == leaf.pattern[2])
                record.thirds[third / 64] |= uint64_t(1) << (third % 64);
    };
    for (unsigned first = 0; first < 256; ++first) {
        if (!leaf.variable[0] && first != leaf.pattern[0])
            continue;
        for (unsigned second = 0; second < 256; ++second)
            if (leaf.variable[1] || second == leaf.pattern[1])
                join(first | (second << 8));
    }
}

// The anchors' bits and their hash table of offsets.
template <typename Key>
void FillAnchorTable(const std::vector<AnchorAt<Key>>& anchors, std::vector<uint64_t>& bits,
                     std::vector<AnchorSlot<Key>>& table)
{
    // Two filters of another hash each: the first is looked up at every byte, the second only
    // where the first lets a byte through, before the larger hash table is.
    bits.assign(2 * (size_t(1) << kAnchorHashBits) / 64, 0);
    size_t slots = 16;
    while (slots < 2 * anchors.size())
        slots <<= 1;
    table.assign(slots, AnchorSlot<Key>());
    for (const AnchorAt<Key>& a : anchors) {
        uint32_t hash = AnchorHash(a.key, kAnchorHashBits);
        bits[hash / 64] |= uint64_t(1) << (hash % 64);
        const size_t check = (size_t(1) << kAnchorHashBits) + CheckHash(a.key);
        bits[check / 64] |= uint64_t(1) << (check % 64);
        size_t i = AnchorHash(a.key, 32) & (slots - 1);
        while (table[i].offsets != 0 && table[i].key != a.key)
            i = (i + 1) & (slots - 1);
        AnchorSlot<Key>& slot = table[i];
        uint64_t mask = a.mask, maskBefore = a.maskBefore;
        if (slot.offsets == 0) {
            slot.key = a.key;
        } else {
            // Keeps, of the bytes around it so far, those this pattern holds too.
            mask &= ByteMask(slot.mask) & ~(slot.value ^ a.value);
            maskBefore &= ByteMask(slot.maskBefore) & ~(slot.valueBefore ^ a.valueBefore);
        }
        slot.mask = HeldBytes(mask);
        slot.maskBefore = HeldBytes(maskBefore);
        slot.value = a.value & ByteMask(slot.mask);
        slot.valueBefore = a.valueBefore & ByteMask(slot.maskBefore);
        slot.offsets |= uint32_t(1) << (31 - a.offset);
    }
}

// Where patterns may start. Most first bytes of code (a common prologue, a call) begin some
// pattern, and one that starts with variable bytes would begin at every address: a pattern is
// found by its anchor, the run of four fixed bytes the patterns hold least often (code holds them
// about as often, and the tree is walked each time one is found).
void IndexStarts(const std::vector<const SigLeaf*>& leaves, ScanTree& out)
{
    const std::vector<uint32_t> runCount = CountRuns(leaves);
    std::vector<AnchorAt<uint32_t>> anchors;
    std::vector<AnchorAt<uint64_t>> longAnchors;
    for (const SigLeaf* l : leaves) {
        const SigLeaf& leaf = *l;
        const uint32_t longAnchor = ChooseAnchor(leaf, runCount, 8);
        const uint32_t anchor = longAnchor < 32 ? 32 : ChooseAnchor(leaf, runCount, 4);
        if (longAnchor < 32) {
            longAnchors.push_back(AnchorOf<uint64_t>(leaf, longAnchor));
            out.anchorReach = std::max(out.anchorReach, longAnchor);
        } else if (anchor < 32) {
            anchors.push_back(AnchorOf<uint32_t>(leaf, anchor));
            out.anchorReach = std::max(out.anchorReach, anchor);
        } else {
            AddPrefixes(leaf, out);
        }
    }
    out.prefixed = !out.prefixRecords.empty();
    // Both kinds are looked up in one sweep, so both tables are there when either is used.
    if (!anchors.empty() || !longAnchors.empty()) {
        FillAnchorTable(anchors, out.anchorBits, out.anchorSlots);
        FillAnchorTable(longAnchors, out.longBits, out.longSlots);
    }
}

bool EdgeMatches(const ScanTree& sig, const ScanEdge& edge, const uint8_t* p, size_t avail)
{
    const uint8_t* bytes = sig.pool.data() + edge.pool;
    const uint8_t* held = bytes + edge.length;
    auto fixed = [held](size_t i) { return (held[i / 8] >> (i % 8)) & 1; };
    size_t n = edge.length;
    if (n > avail) {
        // Past the section's end only variable positions can match.
        for (size_t i = avail; i < n; ++i)
            if (fixed(i))
                return false;
        n = avail;
    }
    // Eight bytes at a time: the edges of a tree of long patterns run to 32 bytes.
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t a, b;
        std::memcpy(&a, p + i, 8);
        std::memcpy(&b, bytes + i, 8);
        if ((a ^ b) & kByteMasks[held[i / 8]])
            return false;
    }
    for (; i < n; ++i)
        if (fixed(i) && p[i] != bytes[i])
            return false;
    return true;
}

// Sets in (high, low) the starts of the anchor offsets (bit 31 - offset) found at byte k - base,
// bit 0 of low being the start base.
void AddOffsets(uint64_t offsets, size_t k, uint64_t& low, uint64_t& high)
{
    // Offset o is bit 31 - o of offsets; its start is bit k - o.
    if (k < 31) {
        low |= offsets >> (31 - k);
    } else if (k - 31 < 64) {
        size_t shift = k - 31;
        low |= offsets << shift;
        if (shift > 32)
            high |= offsets >> (64 - shift);
    } else {
        high |= offsets << (k - 31 - 64);
    }
}

// Bit j: a pattern found by its first bytes may begin at from + j (its first two bytes are those
// of such a pattern, and three bytes are left), for j in [0, 64).
uint64_t PairBits(const StartFinder& finder, size_t from)
{
    const uint64_t* pairBits = finder.sig.prefixBits.data();
    const size_t n = finder.size >= from + 3 ? std::min<size_t>(64, finder.size - 2 - from) : 0;
    // Each byte's bit enters at the top and moves down, in fewer steps than a shift to its place:
    // after n bytes, byte j's bit is bit 64 - n + j.
    uint64_t some = 0;
    for (size_t j = 0; j < n; ++j) {
        const uint32_t pair = ReadLittle16(finder.bytes + from + j);
        some = (some >> 1) | ((pairBits[pair / 64] >> (pair % 64)) << 63);
    }
    return n > 0 ? some >> (64 - n) : 0;
}

// Sets the starts the anchors among bytes [from, from + 64) put in the bits of (high, low), bit 0
// of low being the start from - base. With kPairs, also sets pairs to PairBits(finder, from), in
// the same sweep over the bytes.
template <bool kPairs>
void AddAnchors(const StartFinder& finder, size_t from, size_t base, uint64_t& low, uint64_t& high, uint64_t& pairs)
{
    const ScanTree& sig = finder.sig;
    const uint8_t* bytes = finder.bytes;
    auto bytesFor = [&](size_t width) {
        return finder.size >= from + width ? std::min<size_t>(64, finder.size - (width - 1) - from) : 0;
    };
    const size_t longCount = bytesFor(8), count = bytesFor(4), pairCount = bytesFor(3);
    // The bits first, without a branch, so that their loads overlap; few are set. Each byte's
    // bit enters at the top and moves down, as in PairBits.
    auto top = [](const uint64_t* bits, uint32_t hash) { return (bits[hash / 64] >> (hash % 64)) << 63; };
    const uint64_t* shortBits = sig.anchorBits.data();
    const uint64_t* longBits = sig.longBits.data();
    const uint64_t* pairBits = sig.prefixBits.data();
    const uint8_t* p = bytes + from;
    uint64_t found = 0, foundLong = 0, some = 0;
    size_t j = 0;
    for (; j < longCount; ++j) {
        const uint64_t eight = ReadLittle64(p + j);
        found = (found >> 1) | top(shortBits, AnchorHash(static_cast<uint32_t>(eight), kAnchorHashBits));
        foundLong = (foundLong >> 1) | top(longBits, AnchorHash(eight, kAnchorHashBits));
        if (kPairs)
            some = (some >> 1) | top(pairBits, static_cast<uint16_t>(eight));
    }
    for (; j < count; ++j) {
        const uint32_t four = ReadLittle32(p + j);
        found = (found >> 1) | top(shortBits, AnchorHash(four, kAnchorHashBits));
        if (kPairs)
            some = (some >> 1) | top(pairBits, static_cast<uint16_t>(four));
    }
    for (; kPairs && j < pairCount; ++j)
        some = (some >> 1) | top(pairBits, ReadLittle16(p + j));
    found = count > 0 ? found >> (64 - count) : 0;
    foundLong = longCount > 0 ? foundLong >> (64 - longCount) : 0;
    if (kPairs)
        pairs = pairCount > 0 ? some >> (64 - pairCount) : 0;
    auto bit = [](const std::vector<uint64_t>& bits, size_t hash) { return (bits[hash / 64] >> (hash % 64)) & 1; };
    const size_t second = size_t(1) << kAnchorHashBits;
    // Whether the bytes around an anchor at at, of width bytes, are those its patterns hold
    // there; near the section's ends the walk tells.
    auto follows = [&](size_t at, size_t width, const auto& slot) {
        return (at + width + 8 > finder.size ||
                ((ReadLittle64(bytes + at + width) ^ slot.value) & kByteMasks[slot.mask]) == 0) &&
               (at < 8 || ((ReadLittle64(bytes + at - 8) ^ slot.valueBefore) & kByteMasks[slot.maskBefore]) == 0);
    };
    ForEachBit(foundLong, [&](size_t k) {
        const uint64_t key = ReadLittle64(bytes + from + k);
        if (!bit(sig.longBits, second + CheckHash(key)))
            return;
        const AnchorSlot<uint64_t>& slot = FindAnchor(sig.longSlots, key);
        if (slot.offsets != 0 && follows(from + k, 8, slot))
            AddOffsets(slot.offsets, base + k, low, high);
    });
    ForEachBit(found, [&](size_t k) {
        const uint32_t key = ReadLittle32(bytes + from + k);
        if (!bit(sig.anchorBits, second + CheckHash(key)))
            return;
        const AnchorSlot<uint32_t>& slot = FindAnchor(sig.anchorSlots, key);
        if (slot.offsets != 0 && follows(from + k, 4, slot))
            AddOffsets(slot.offsets, base + k, low, high);
    });
}

// The anchors' starts and the pairs' bits of bytes [from, from + 64), as AddAnchors gives them.
void Sweep(const StartFinder& finder, size_t from, size_t base, uint64_t& low, uint64_t& high, uint64_t& pairs)
{
    const ScanTree& sig = finder.sig;
    if (sig.anchorBits.empty())
        pairs = sig.prefixed ? PairBits(finder, from) : 0;
    else if (sig.prefixed)
        AddAnchors<true>(finder, from, base, low, high, pairs);
    else
        AddAnchors<false>(finder, from, base, low, high, pairs);
}

// The starts in [block, block + 64) of patterns found by their first bytes (some: PairBits of
// the block), beyond those in walk.
uint64_t PrefixStarts(const StartFinder& finder, size_t block, uint64_t some, uint64_t walk)
{
    const ScanTree& sig = finder.sig;
    const uint8_t* bytes = finder.bytes;
    ForEachBit(some & finder.aligned & ~walk, [&](size_t j) {
        const uint8_t* p = bytes + block + j;
        const ScanTree::Prefix& record = sig.prefixRecords[sig.prefixes[p[0] | (p[1] << 8)] - 1];
        uint64_t pass = (record.thirds[p[2] / 64] >> (p[2] % 64)) & 1;
        // With eight bytes left, those of a group of the patterns starting so must be there. The
        // tests are reckoned rather than branched on: whether they pass cannot be foretold.
        if (finder.size - (block + j) >= 8) {
            const uint64_t eight = ReadLittle64(p);
            uint64_t grouped = 0;
            for (unsigned w = 0; w < ScanTree::Prefix::kWays; ++w)
                grouped |= uint64_t(w < record.ways) & uint64_t(((eight ^ record.value[w]) & record.mask[w]) == 0);
            pass &= grouped;
        }
        walk |= pass << j;
    });
    return walk;
}

}  // namespace

bool SameNames(const ScanSignature& sig, uint32_t moduleA, uint32_t moduleB)
{
    if (sig.namesKey[moduleA] != sig.namesKey[moduleB])
        return false;
    const SigModule& a = *sig.modules[moduleA];
    const SigModule& b = *sig.modules[moduleB];
    size_t i = 0, j = 0;
    for (;;) {
        while (i < a.names.size() && !NamesAddress(a.names[i]))
            ++i;
        while (j < b.names.size() && !NamesAddress(b.names[j]))
            ++j;
        if (i == a.names.size() || j == b.names.size())
            return i == a.names.size() && j == b.names.size();
        if (a.names[i].offset != b.names[j].offset || a.names[i].name != b.names[j].name)
            return false;
        ++i;
        ++j;
    }
}

void PrepareSignature(SigFile file, const std::string& path, ScanSignature& out)
{
    out = ScanSignature();
    out.path = path;
    out.file = std::move(file);
    ListModules(out, true);
    // Backwards, so that each module finds the run after it done. A run may go on into the next
    // leaf: a match's modules may be the last of one leaf and the first of the next.
    const uint32_t count = static_cast<uint32_t>(out.modules.size());
    out.alikeUntil.resize(count);
    for (uint32_t m = count; m-- > 0;)
        out.alikeUntil[m] = m + 1 < count && SameNames(out, m, m + 1) ? out.alikeUntil[m + 1] : m + 1;
}

void PrepareSignatureAside(SigFile file, const std::string& path, ScanSignature& out)
{
    out = ScanSignature();
    out.path = path;
    out.file = std::move(file);
    ListModules(out, false);
    SetModulesAside(out);
}

void SetModulesAside(ScanSignature& sig)
{
    std::vector<SigLeaf>().swap(sig.file.leaves);
    std::vector<const SigModule*>().swap(sig.modules);
    std::vector<const std::string*>().swap(sig.namedTexts);
    std::vector<uint64_t>().swap(sig.namesKey);
    std::vector<uint32_t>().swap(sig.alikeUntil);
    // What stays is held until the end: no room beyond it.
    sig.patterns.shrink_to_fit();
    sig.leafFirstModule.shrink_to_fit();
    sig.moduleLeaf.shrink_to_fit();
    sig.facts.shrink_to_fit();
    sig.tailsFirst.shrink_to_fit();
    sig.tails.shrink_to_fit();
    sig.namedFirst.shrink_to_fit();
    sig.namedOffsets.shrink_to_fit();
}

bool SameMatches(const ScanSignature& a, const ScanSignature& b)
{
    return a.patterns == b.patterns && a.leafFirstModule == b.leafFirstModule && a.facts == b.facts &&
           a.tailsFirst == b.tailsFirst && a.tails == b.tails && a.namedFirst == b.namedFirst &&
           a.namedOffsets == b.namedOffsets;
}

SigLeaf PatternLeaf(const ScanSignature::Pattern& pattern)
{
    SigLeaf leaf;
    leaf.pattern = pattern.bytes;
    for (unsigned i = 0; i < 32; ++i)
        leaf.variable[i] = (pattern.variable >> i) & 1;
    return leaf;
}

void BuildScanTree(const std::vector<const SigLeaf*>& leaves, ScanTree& out)
{
    out = ScanTree();
    std::fill(std::begin(out.rootEdge), std::end(out.rootEdge), -1);
    out.nodes.emplace_back();   // a root with nothing below it
    out.prefixes.assign(65536, 0);
    out.prefixBits.assign(65536 / 64, 0);
    if (leaves.empty())
        return;
    BuildTree(leaves, out);
    AddEdgeTables(out);
    IndexStarts(leaves, out);
}

void WalkTree(const ScanTree& sig, const uint8_t* p, size_t avail, std::vector<uint32_t>& leaves)
{
    struct Step { uint32_t node; uint32_t depth; };
    Step stack[70];   // depth grows with every step, so at most two pending steps per level
    size_t top = 0;
    auto follow = [&](uint32_t edgeIndex, uint32_t depth) {
        const ScanEdge& edge = sig.edges[edgeIndex];
        if (depth < avail ? EdgeMatches(sig, edge, p + depth, avail - depth) : EdgeMatches(sig, edge, p, 0))
            stack[top++] = {edge.child, depth + edge.length};
    };

    const ScanNode& root = sig.nodes[0];
    if (avail > 0 && sig.rootEdge[p[0]] >= 0)
        follow(static_cast<uint32_t>(sig.rootEdge[p[0]]), 0);
    if (root.variableEdge)
        follow(root.firstEdge + root.fixedEdges, 0);
    for (uint32_t l = 0; l < root.leafCount; ++l)
        leaves.push_back(sig.leafOrder[root.firstLeaf + l]);
    while (top > 0) {
        Step step = stack[--top];
        const ScanNode& node = sig.nodes[step.node];
        for (uint32_t l = 0; l < node.leafCount; ++l)
            leaves.push_back(sig.leafOrder[node.firstLeaf + l]);
        if (node.fixedEdges > 0 && step.depth < avail) {
            const uint8_t byte = p[step.depth];
            if (node.edgeTable != kNoEdgeTable) {
                int32_t edge = sig.edgeTables[node.edgeTable + byte];
                if (edge >= 0)
                    follow(static_cast<uint32_t>(edge), step.depth);
            } else {
                const uint8_t* firstBytes = sig.edgeFirst.data() + node.firstEdge;
                for (uint32_t e = 0; e < node.fixedEdges && firstBytes[e] <= byte; ++e) {
                    if (firstBytes[e] == byte) {
                        follow(node.firstEdge + e, step.depth);
                        break;
                    }
                }
            }
        }
        if (node.variableEdge)
            follow(node.firstEdge + node.fixedEdges, step.depth);
    }
}

StartFinder::StartFinder(const ScanTree& signature, const uint8_t* sectionBytes, size_t sectionSize,
                         uint64_t sectionAddress, unsigned step)
    : sig(signature), bytes(sectionBytes), size(sectionSize)
{
    const size_t start = static_cast<size_t>((step - sectionAddress % step) % step);
    for (unsigned i = 0; i < 64; i += step)
        aligned |= uint64_t(1) << i;
    aligned <<= start;
    // An anchor puts a start up to anchorReach bytes before it, so the anchors of each next block
    // are looked up before a block is done; these are the first block's.
    uint64_t unused = 0;
    Sweep(*this, 0, 0, here, unused, pairs);
}

uint64_t StartFinder::Next(size_t block)
{
    uint64_t following = 0, pairsFollowing = 0;
    Sweep(*this, block + 64, 64, here, following, pairsFollowing);
    uint64_t walk = here & aligned;
    here = following;
    const uint64_t pairsHere = pairs;
    pairs = pairsFollowing;
    // Near the end of the section there are too few bytes to tell by the first bytes.
    const size_t blockEnd = std::min(block + 64, size);
    for (size_t at = blockEnd - std::min<size_t>(blockEnd - block, 2); at < blockEnd; ++at)
        if (size - at < 3)
            walk |= (aligned >> (at - block) & 1) << (at - block);
    if (sig.prefixed)
        walk = PrefixStarts(*this, block, pairsHere, walk);
    return walk;
}

}  // namespace flair
