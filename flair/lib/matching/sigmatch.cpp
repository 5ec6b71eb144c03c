#include "matching/sigmatch.h"

#include "flirt/crc16.h"
#include "io/readbytes.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <numeric>
#include <unordered_map>

namespace flair {

namespace {

constexpr int kVariableKey = 256;
// Rounds of the reference decision; each round can only use names the previous one applied,
// so real programs settle in two or three.
constexpr int kMaxRounds = 8;

int LeafKey(const SigLeaf& leaf, size_t i)
{
    return leaf.variable[i] ? kVariableKey : leaf.pattern[i];
}

// ---- The scan tree ---------------------------------------------------------------------------

struct TreeBuilder {
    ScanSignature& sig;
    const std::vector<uint32_t>& order;   // leaf indices in tree order

    const SigLeaf& Leaf(size_t i) const { return sig.file.leaves[order[i]]; }

    uint32_t AddEdge(size_t leaf, size_t from, size_t to)
    {
        const SigLeaf& l = Leaf(leaf);
        ScanEdge edge;
        edge.pool = static_cast<uint32_t>(sig.pool.size());
        edge.length = static_cast<uint8_t>(to - from);
        for (size_t p = from; p < to; ++p)
            sig.pool.push_back(l.variable[p] ? 0 : l.pattern[p]);
        for (size_t p = from; p < to; ++p)
            sig.pool.push_back(l.variable[p] ? 0 : 0xFF);
        sig.edges.push_back(edge);
        sig.edgeFirst.push_back(l.variable[from] ? 0 : l.pattern[from]);
        return static_cast<uint32_t>(sig.edges.size() - 1);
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
        // Children: runs of leaves with one key at depth; edges of one node are contiguous.
        std::vector<std::pair<size_t, size_t>> runs;
        for (size_t i = first; i < last;) {
            size_t j = i + 1;
            while (j < last && LeafKey(Leaf(j), depth) == LeafKey(Leaf(i), depth))
                ++j;
            runs.emplace_back(i, j);
            i = j;
        }
        uint32_t firstEdge = static_cast<uint32_t>(sig.edges.size());
        std::vector<size_t> ends;
        for (const auto& run : runs) {
            const SigLeaf& a = Leaf(run.first);
            const SigLeaf& b = Leaf(run.second - 1);
            size_t end = depth + 1;
            if (ComparePatterns(a.pattern, a.variable, b.pattern, b.variable) == 0) {
                // One pattern: the edge runs to its last fixed byte; the rest matches anything.
                for (size_t p = 32; p > depth + 1; --p) {
                    if (!a.variable[p - 1]) {
                        end = p;
                        break;
                    }
                }
            } else {
                while (end < 32 && LeafKey(a, end) == LeafKey(b, end))
                    ++end;
            }
            AddEdge(run.first, depth, end);
            ends.push_back(end);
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

constexpr unsigned kAnchorHashBits = 20;
constexpr unsigned kRunCountBits = 18;
// Fixed edges from which a node finds its edge by a table rather than a search.
constexpr uint32_t kTableEdges = 8;

// Bits of the hash of an anchor (bits <= 32).
uint32_t AnchorHash(uint32_t key, unsigned bits)
{
    return (key * 2654435761u) >> (32 - bits);
}

// The offsets (bit 31 - offset) where the anchor key is, 0 for none.
uint32_t AnchorOffsets(const std::vector<std::pair<uint32_t, uint32_t>>& slots, uint32_t key)
{
    size_t mask = slots.size() - 1;
    for (size_t i = AnchorHash(key, 32) & mask;; i = (i + 1) & mask) {
        if (slots[i].second == 0 || slots[i].first == key)
            return slots[i].second;
    }
}

// Calls f with the index of each bit set in bits, lowest first.
template <typename F>
void ForEachBit(uint64_t bits, F f)
{
    for (size_t i = 0; bits != 0; ++i, bits >>= 1) {
        if ((bits & 0xFF) == 0) {
            i += 7;
            bits >>= 7;
        } else if (bits & 1) {
            f(i);
        }
    }
}

bool EdgeMatches(const ScanSignature& sig, const ScanEdge& edge, const uint8_t* p, size_t avail)
{
    const uint8_t* bytes = sig.pool.data() + edge.pool;
    const uint8_t* mask = bytes + edge.length;
    size_t n = edge.length;
    if (n > avail) {
        // Past the section's end only variable positions can match.
        for (size_t i = avail; i < n; ++i)
            if (mask[i] != 0)
                return false;
        n = avail;
    }
    // Eight bytes at a time: the edges of a tree of long patterns run to 32 bytes.
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t a, b, m;
        std::memcpy(&a, p + i, 8);
        std::memcpy(&b, bytes + i, 8);
        std::memcpy(&m, mask + i, 8);
        if ((a ^ b) & m)
            return false;
    }
    for (; i < n; ++i)
        if ((p[i] ^ bytes[i]) & mask[i])
            return false;
    return true;
}

// Leaves whose pattern fits the bytes at p (avail bytes left), into leaves.
void WalkTree(const ScanSignature& sig, const uint8_t* p, size_t avail, std::vector<uint32_t>& leaves)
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

// The CRC of the block at one address, once per CRC length however many modules ask.
struct CrcCache {
    uint16_t value[256];
    const uint8_t* at[256] = {};   // where value[length] was taken

    uint16_t Get(const uint8_t* p, uint8_t length)
    {
        if (at[length] != p) {
            value[length] = Crc16(p + 32, length);
            at[length] = p;
        }
        return value[length];
    }
};

ModuleCheck CheckBytes(const SigModule& m, const uint8_t* p, size_t avail, CrcCache& crc)
{
    if (m.length > avail)
        return ModuleCheck::TooLong;
    if (m.crcLength > 0) {
        if (32u + m.crcLength > avail)   // a damaged module: its CRC block is longer than it is
            return ModuleCheck::TooLong;
        if (crc.Get(p, m.crcLength) != m.crc)
            return ModuleCheck::Crc;
    }
    for (const SigTailByte& t : m.tail) {
        uint64_t at = 32u + m.crcLength + uint64_t(t.offset);
        if (at >= avail)
            return ModuleCheck::TooLong;
        if (p[at] != t.value)
            return ModuleCheck::Tail;
    }
    return ModuleCheck::Match;
}

// ---- Names the program and the applied modules give ------------------------------------------

struct KnownName {
    const std::string* name;
    bool imported;
};

struct NameIndex {
    std::unordered_multimap<uint64_t, KnownName> names;
    // A bit per hash of the addresses that carry names: most places a reference may point to
    // carry none, and this tells so without a look into the map.
    static constexpr uint64_t kFilterBits = 1u << 20;
    std::vector<bool> filter = std::vector<bool>(kFilterBits);

    static size_t Slot(uint64_t address) { return static_cast<size_t>((address ^ (address >> 20)) & (kFilterBits - 1)); }

    void Add(uint64_t address, const std::string* name, bool imported)
    {
        names.emplace(address, KnownName{name, imported});
        filter[Slot(address)] = true;
    }

    // 1: a name agrees; -1: names stand there but none agrees; 0: no name there.
    int Check(uint64_t address, const std::string& referenced) const
    {
        if (!filter[Slot(address)])
            return 0;
        auto range = names.equal_range(address);
        if (range.first == range.second)
            return 0;
        for (auto it = range.first; it != range.second; ++it)
            if (ReferenceNameAgrees(referenced, *it->second.name, it->second.imported))
                return 1;
        return -1;
    }
};

void AddModuleNames(NameIndex& index, const ScanSignature& sig, const AppliedModule& applied)
{
    for (const SigName& n : sig.modules[applied.module]->names)
        if (NamesAddress(n))
            index.Add(applied.address + n.offset, &n.name, false);
}

// The names a module gives, as the decision compares them: (offset, name), "?" left out.
bool SameNames(const SigModule& a, const SigModule& b)
{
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

bool NamesNothing(const SigModule& m)
{
    for (const SigName& n : m.names)
        if (NamesAddress(n))
            return false;
    return true;
}

// A set of addresses that may answer "yes" wrongly but never "no" wrongly.
struct AddressBits {
    std::vector<uint64_t> bits;
    uint64_t mask = 0;

    void Init(size_t count)
    {
        size_t size = 1u << 16;
        while (size < 16 * count && size < (size_t(1) << 30))
            size <<= 1;
        bits.assign(size / 64, 0);
        mask = size - 1;
    }
    size_t Slot(uint64_t address) const { return static_cast<size_t>((address ^ (address >> 29)) & mask); }
    void Set(uint64_t address) { bits[Slot(address) / 64] |= uint64_t(1) << (Slot(address) % 64); }
    bool Has(uint64_t address) const { return (bits[Slot(address) / 64] >> (Slot(address) % 64)) & 1; }
};

struct Match {
    uint64_t address;
    uint32_t section;
    uint32_t first;    // candidates[first, first + count)
    uint32_t count;
};

struct Pass {
    const uint8_t* data;
    const Program& program;
    const ScanSignature& sig;
    uint32_t sigIndex;
    std::vector<Match> matches;
    std::vector<uint32_t> candidates;
    std::vector<uint64_t> targets;

    const uint8_t* At(const Match& m) const
    {
        const ProgramSection& s = program.sections[m.section];
        return data + s.offset + (m.address - s.address);
    }
    size_t Avail(const Match& m) const
    {
        const ProgramSection& s = program.sections[m.section];
        return s.size - static_cast<size_t>(m.address - s.address);
    }

    void Scan(ScanResult& out)
    {
        const unsigned step = CodeAlignment(program.machine);
        const bool prefixed = std::any_of(sig.prefixes.begin(), sig.prefixes.end(), [](uint8_t k) { return k != 0; });
        std::vector<uint32_t> leaves;
        CrcCache crc;
        for (uint32_t s = 0; s < program.sections.size(); ++s) {
            const ProgramSection& section = program.sections[s];
            const uint8_t* bytes = data + section.offset;
            size_t start = static_cast<size_t>((step - section.address % step) % step);
            const size_t size = section.size;
            // Bits of the starts a block of 64 bytes holds that the code's alignment allows.
            uint64_t aligned = 0;
            for (unsigned i = 0; i < 64; i += step)
                aligned |= uint64_t(1) << i;
            aligned <<= start;
            // Bit i of here: a pattern may start at block + i. An anchor puts a start up to
            // anchorReach bytes before it, so the anchors of the next block are looked up first.
            uint64_t here = 0, unused = 0;
            AddAnchors(bytes, size, 0, 0, here, unused);
            for (size_t block = 0; block < size; block += 64) {
                uint64_t following = 0;
                AddAnchors(bytes, size, block + 64, 64, here, following);
                uint64_t walk = here & aligned;
                here = following;
                // Patterns without an anchor, by their first two or three bytes; near the end of
                // the section there are too few bytes to tell.
                const size_t blockEnd = std::min(block + 64, size);
                for (size_t at = blockEnd - std::min<size_t>(blockEnd - block, 2); at < blockEnd; ++at)
                    if (size - at < 3)
                        walk |= (aligned >> (at - block) & 1) << (at - block);
                if (prefixed) {
                    // The table first, without a branch; few bytes begin such a pattern.
                    const size_t limit = size >= 3 ? std::min(blockEnd, size - 2) : 0;
                    uint64_t some = 0;
                    for (size_t j = 0; block + j < limit; ++j)
                        some |= uint64_t(sig.prefixes[bytes[block + j] | (bytes[block + j + 1] << 8)] != 0) << j;
                    ForEachBit(some & aligned & ~walk, [&](size_t j) {
                        const uint8_t* p = bytes + block + j;
                        uint32_t triple = p[0] | (p[1] << 8) | (uint32_t(p[2]) << 16);
                        if (sig.prefixes[triple & 0xFFFF] == 2 || ((sig.triples[triple >> 6] >> (triple & 63)) & 1))
                            walk |= uint64_t(1) << j;
                    });
                }
                ForEachBit(walk, [&](size_t j) {
                    const size_t at = block + j;
                    const uint8_t* p = bytes + at;
                    leaves.clear();
                    WalkTree(sig, p, size - at, leaves);
                    if (leaves.empty())
                        return;
                    uint32_t first = static_cast<uint32_t>(candidates.size());
                    for (uint32_t leaf : leaves) {
                        uint32_t end = leaf + 1 < sig.leafFirstModule.size() ? sig.leafFirstModule[leaf + 1]
                                                                             : static_cast<uint32_t>(sig.modules.size());
                        for (uint32_t m = sig.leafFirstModule[leaf]; m < end; ++m)
                            if (CheckBytes(*sig.modules[m], p, size - at, crc) == ModuleCheck::Match)
                                candidates.push_back(m);
                    }
                    uint32_t count = static_cast<uint32_t>(candidates.size()) - first;
                    if (count > 0) {
                        // Leaves come in walk order; the decision wants the file's order.
                        std::sort(candidates.begin() + first, candidates.end());
                        matches.push_back({section.address + at, s, first, count});
                        out.modulesMatched += count;
                    }
                });
            }
        }
    }

    // Sets the starts the anchors among bytes [from, from + 64) put in the bits of (high, low),
    // bit 0 of low being the start from - base.
    void AddAnchors(const uint8_t* bytes, size_t size, size_t from, size_t base, uint64_t& low, uint64_t& high) const
    {
        if (sig.anchorBits.empty())
            return;
        // The bits first, without a branch, so that their loads overlap; few are set.
        const size_t count = size >= from + 4 ? std::min<size_t>(64, size - 3 - from) : 0;
        uint64_t found = 0;
        for (size_t j = 0; j < count; ++j) {
            uint32_t hash = AnchorHash(ReadLittle32(bytes + from + j), kAnchorHashBits);
            found |= ((sig.anchorBits[hash / 64] >> (hash % 64)) & 1) << j;
        }
        ForEachBit(found, [&](size_t j) {
            // Offset o is bit 31 - o of offsets; its start is bit base + j - o.
            uint64_t offsets = AnchorOffsets(sig.anchorSlots, ReadLittle32(bytes + from + j));
            size_t k = base + j;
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
        });
    }

    // 1: a name where the reference points agrees with it; 0: it cannot be checked (no name
    // stands there); -1: it is refuted (it points only outside the program, or at other names).
    int CheckReference(const Match& m, const SigRef& ref, std::initializer_list<const NameIndex*> indices)
    {
        size_t avail = Avail(m);
        if (ref.offset >= avail)
            return 0;
        targets.clear();
        ReferenceTargets(program, m.address + ref.offset, At(m) + ref.offset, avail - ref.offset, targets);
        int best = -1;
        bool any = false;
        for (uint64_t t : targets) {
            if (!InImage(program, t))
                continue;
            any = true;
            if (nameable.Has(t))
                touchedNameable = true;
            int found = -1;
            bool named = false;
            for (const NameIndex* index : indices) {
                int c = index->Check(t, ref.name);
                named = named || c != 0;
                found = std::max(found, c);
            }
            if (found == 1)
                return 1;
            best = std::max(best, named ? -1 : 0);
        }
        if (targets.empty())
            return 0;   // a field too short to read
        return any ? best : -1;
    }

    // The worst of the module's references (1 when it has none).
    int CheckReferences(const Match& m, uint32_t module, const NameIndex& fixed, const NameIndex& previous,
                        const NameIndex& current)
    {
        int result = 1;
        for (const SigRef& ref : sig.modules[module]->refs)
            result = std::min(result, CheckReference(m, ref, {&fixed, &previous, &current}));
        return result;
    }

    // The module to apply at m, or -1 for none; outcome says why.
    int64_t Decide(const Match& m, const NameIndex& fixed, const NameIndex& previous, const NameIndex& current,
                   MatchOutcome& outcome)
    {
        const uint32_t* cand = candidates.data() + m.first;
        bool agree = true;
        for (uint32_t i = 1; i < m.count && agree; ++i)
            agree = SameNames(*sig.modules[cand[0]], *sig.modules[cand[i]]);
        int64_t chosen = -1;
        if (agree) {
            // A module applied alone needs no reference, but one that points outside the program
            // or at a place named otherwise shows the bytes are something else.
            for (uint32_t i = 0; i < m.count && chosen < 0; ++i)
                if (CheckReferences(m, cand[i], fixed, previous, current) >= 0)
                    chosen = cand[i];
            if (chosen < 0) {
                outcome = MatchOutcome::Refuted;
                return -1;
            }
        } else {
            // References decide: the modules all of whose references are confirmed.
            std::vector<uint32_t> winners;
            for (uint32_t i = 0; i < m.count; ++i)
                if (!sig.modules[cand[i]]->refs.empty() && CheckReferences(m, cand[i], fixed, previous, current) == 1)
                    winners.push_back(cand[i]);
            bool settled = !winners.empty();
            for (size_t i = 1; i < winners.size() && settled; ++i)
                settled = SameNames(*sig.modules[winners[0]], *sig.modules[winners[i]]);
            if (!settled) {
                outcome = MatchOutcome::Ambiguous;
                return -1;
            }
            chosen = winners[0];
        }
        if (NamesNothing(*sig.modules[chosen])) {
            outcome = MatchOutcome::Placeholder;
            return -1;
        }
        outcome = MatchOutcome::Applied;
        return chosen;
    }

    void Decide(ScanResult& out)
    {
        // What earlier signatures applied: their names and the bytes they cover.
        NameIndex fixed;
        for (const ProgramSymbol& s : program.symbols)
            fixed.Add(s.address, &s.name, s.imported);
        std::vector<AppliedModule> earlier = out.modules;
        std::sort(earlier.begin(), earlier.end(),
                  [](const AppliedModule& a, const AppliedModule& b) { return a.address < b.address; });
        std::vector<uint64_t> earlierEnd(earlier.size());   // the furthest end of earlier[0..i]
        std::vector<size_t> earlierBy(earlier.size());
        for (size_t i = 0; i < earlier.size(); ++i) {
            const AppliedModule& e = earlier[i];
            AddModuleNames(fixed, *signatures[e.signature], e);
            uint64_t end = e.address + signatures[e.signature]->modules[e.module]->length;
            earlierEnd[i] = i > 0 && earlierEnd[i - 1] >= end ? earlierEnd[i - 1] : end;
            earlierBy[i] = i > 0 && earlierEnd[i - 1] >= end ? earlierBy[i - 1] : i;
        }

        // Each round decides every match in address order with the names the previous round
        // applied; what a match became is kept per match, the records are made once at the end.
        // A decision that looked at no place this signature could name is the same in every
        // round: it is kept and not made again.
        size_t nameCount = 0;
        for (const Match& m : matches)
            for (uint32_t c = m.first; c < m.first + m.count; ++c)
                nameCount += sig.modules[candidates[c]]->names.size();
        nameable.Init(nameCount);
        for (const Match& m : matches)
            for (uint32_t c = m.first; c < m.first + m.count; ++c)
                for (const SigName& n : sig.modules[candidates[c]]->names)
                    if (NamesAddress(n))
                        nameable.Set(m.address + n.offset);
        constexpr int32_t kUndecided = INT32_MIN;
        std::vector<int32_t> kept(matches.size(), kUndecided);   // the module applied, or -1 - outcome
        std::vector<AppliedModule> previousApplied, applied;
        std::vector<MatchOutcome> outcomes(matches.size());
        std::vector<uint32_t> appliedModule(matches.size());   // for the Applied ones
        std::vector<AppliedModule> by(keepRecords ? matches.size() : 0);   // what applied or covers
        NameIndex previous;
        for (int round = 0; round < kMaxRounds; ++round) {
            NameIndex current;
            applied.clear();
            uint64_t coveredUntil = 0;
            AppliedModule last;
            for (size_t i = 0; i < matches.size(); ++i) {
                const Match& m = matches[i];
                size_t before = 0;
                if (!earlier.empty())
                    before = static_cast<size_t>(
                        std::upper_bound(earlier.begin(), earlier.end(), m.address,
                                         [](uint64_t a, const AppliedModule& e) { return a < e.address; }) -
                        earlier.begin());
                if (m.address < coveredUntil) {
                    outcomes[i] = MatchOutcome::Covered;
                    if (keepRecords)
                        by[i] = last;
                } else if (before > 0 && earlierEnd[before - 1] > m.address) {
                    outcomes[i] = MatchOutcome::Covered;
                    if (keepRecords)
                        by[i] = earlier[earlierBy[before - 1]];
                } else {
                    int64_t chosen = -1;
                    if (kept[i] != kUndecided) {
                        chosen = kept[i] >= 0 ? kept[i] : -1;
                        outcomes[i] = kept[i] >= 0 ? MatchOutcome::Applied : static_cast<MatchOutcome>(-1 - kept[i]);
                    } else {
                        touchedNameable = false;
                        chosen = Decide(m, fixed, previous, current, outcomes[i]);
                        if (!touchedNameable)
                            kept[i] = chosen >= 0 ? static_cast<int32_t>(chosen) : -1 - static_cast<int32_t>(outcomes[i]);
                    }
                    if (chosen >= 0) {
                        last = {m.address, sigIndex, static_cast<uint32_t>(chosen)};
                        appliedModule[i] = last.module;
                        if (keepRecords)
                            by[i] = last;
                        applied.push_back(last);
                        AddModuleNames(current, sig, last);
                        coveredUntil = m.address + sig.modules[chosen]->length;
                    }
                }
            }
            bool same = applied.size() == previousApplied.size() &&
                        std::equal(applied.begin(), applied.end(), previousApplied.begin(),
                                   [](const AppliedModule& a, const AppliedModule& b) {
                                       return a.address == b.address && a.module == b.module;
                                   });
            if (same || round + 1 == kMaxRounds)
                break;   // the outcomes kept are the last round's, as is applied
            previous = NameIndex();
            for (const AppliedModule& a : applied)
                AddModuleNames(previous, sig, a);
            std::swap(previousApplied, applied);
        }

        NameIndex settled;
        for (const AppliedModule& a : applied)
            AddModuleNames(settled, sig, a);
        if (keepRecords)
            out.records.reserve(out.records.size() + matches.size());
        for (size_t i = 0; i < matches.size(); ++i) {
            const Match& m = matches[i];
            if (outcomes[i] == MatchOutcome::Ambiguous)
                ++out.ambiguousAddresses;
            if (outcomes[i] == MatchOutcome::Applied && m.count == 1) {
                // A module applied alone: its references were not needed; count those no name confirms.
                for (const SigRef& ref : sig.modules[appliedModule[i]]->refs)
                    if (CheckReference(m, ref, {&fixed, &settled}) != 1)
                        ++out.uncheckedReferences;
            }
            if (!keepRecords)
                continue;
            MatchRecord record;
            record.address = m.address;
            record.signature = sigIndex;
            record.outcome = outcomes[i];
            record.by = by[i];
            record.firstCandidate = static_cast<uint32_t>(out.candidates.size());
            record.candidateCount = m.count;
            out.candidates.insert(out.candidates.end(), candidates.begin() + m.first, candidates.begin() + m.first + m.count);
            out.records.push_back(record);
        }
        out.modules.insert(out.modules.end(), applied.begin(), applied.end());
    }

    std::vector<const ScanSignature*> signatures;
    bool keepRecords;
    AddressBits nameable{};          // where this signature's modules could put a name
    bool touchedNameable = false;    // a reference check looked at such a place
};

// Reads a field of width bytes in the program's byte order.
uint64_t ReadField(const Program& program, const uint8_t* p, size_t width)
{
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
        size_t at = program.bigEndian ? i : width - 1 - i;
        value = (value << 8) | p[at];
    }
    return value;
}

int64_t SignExtend(uint64_t value, unsigned bits)
{
    uint64_t sign = uint64_t(1) << (bits - 1);
    value &= (sign << 1) - 1;
    return static_cast<int64_t>((value ^ sign) - sign);
}

}  // namespace

void PrepareSignature(SigFile file, const std::string& path, ScanSignature& out)
{
    out = ScanSignature();
    out.path = path;
    out.file = std::move(file);
    std::fill(std::begin(out.rootEdge), std::end(out.rootEdge), -1);
    const std::vector<SigLeaf>& leaves = out.file.leaves;
    for (uint32_t l = 0; l < leaves.size(); ++l) {
        out.leafFirstModule.push_back(static_cast<uint32_t>(out.modules.size()));
        for (const SigModule& m : leaves[l].modules) {
            out.modules.push_back(&m);
            out.moduleLeaf.push_back(l);
        }
    }
    out.nodes.emplace_back();   // a root with nothing below it
    out.prefixes.assign(65536, 0);
    out.triples.assign((1u << 24) / 64, 0);
    if (leaves.empty())
        return;
    // The file's leaves are in tree order already; a file from elsewhere need not be.
    std::vector<uint32_t> order(leaves.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return ComparePatterns(leaves[a].pattern, leaves[a].variable, leaves[b].pattern, leaves[b].variable) < 0;
    });
    out.leafOrder = order;
    out.nodes.clear();
    TreeBuilder builder{out, order};
    builder.Build(0, order.size(), 0);
    const ScanNode& root = out.nodes[0];
    for (uint32_t e = 0; e < root.fixedEdges; ++e)
        out.rootEdge[out.edgeFirst[root.firstEdge + e]] = static_cast<int32_t>(root.firstEdge + e);
    // A node with many fixed edges (where common prologues part) is passed at most function
    // starts: a table finds its edge in one step.
    for (ScanNode& node : out.nodes) {
        if (node.fixedEdges < kTableEdges)
            continue;
        node.edgeTable = static_cast<uint32_t>(out.edgeTables.size());
        out.edgeTables.resize(out.edgeTables.size() + 256, -1);
        for (uint32_t e = 0; e < node.fixedEdges; ++e)
            out.edgeTables[node.edgeTable + out.edgeFirst[node.firstEdge + e]] = static_cast<int32_t>(node.firstEdge + e);
    }

    // Where patterns may start. Most first bytes of code (a common prologue, a call) begin some
    // pattern, and one that starts with variable bytes would begin at every address: a pattern
    // is found by its anchor, the run of four fixed bytes the patterns hold least often (code
    // holds them about as often, and the tree is walked each time one is found). Runs are
    // counted by a hash; two that share it only make a choice worse, never wrong.
    // A pattern without such a run is found by its first bytes. prefixes: 2 where one with a
    // variable byte among its first three starts with these two, 1 where only ones whose first
    // three bytes are fixed do, and then the third byte decides (triples).
    out.prefixes.assign(65536, 0);
    out.triples.assign((1u << 24) / 64, 0);
    auto fixedRun = [](const SigLeaf& leaf, uint32_t at) {
        return !leaf.variable[at] && !leaf.variable[at + 1] && !leaf.variable[at + 2] && !leaf.variable[at + 3];
    };
    std::vector<uint32_t> runCount(size_t(1) << kRunCountBits, 0);
    for (const SigLeaf& leaf : leaves)
        for (uint32_t at = 0; at + 4 <= 32; ++at)
            if (fixedRun(leaf, at))
                ++runCount[AnchorHash(ReadLittle32(leaf.pattern.data() + at), kRunCountBits)];
    std::vector<std::pair<uint32_t, uint32_t>> anchors;   // key, offset
    for (const SigLeaf& leaf : leaves) {
        uint32_t anchor = 32;
        for (uint32_t at = 0; at + 4 <= 32; ++at)
            if (fixedRun(leaf, at) &&
                (anchor == 32 || runCount[AnchorHash(ReadLittle32(leaf.pattern.data() + at), kRunCountBits)] <
                                     runCount[AnchorHash(ReadLittle32(leaf.pattern.data() + anchor), kRunCountBits)]))
                anchor = at;
        if (anchor + 4 <= 32) {
            anchors.emplace_back(ReadLittle32(leaf.pattern.data() + anchor), anchor);
            out.anchorReach = std::max(out.anchorReach, anchor);
            continue;
        }
        if (!leaf.variable[0] && !leaf.variable[1] && !leaf.variable[2]) {
            uint32_t pair = leaf.pattern[0] | (leaf.pattern[1] << 8);
            uint32_t triple = pair | (uint32_t(leaf.pattern[2]) << 16);
            out.prefixes[pair] = std::max<uint8_t>(out.prefixes[pair], 1);
            out.triples[triple >> 6] |= uint64_t(1) << (triple & 63);
            continue;
        }
        for (unsigned first = 0; first < 256; ++first) {
            if (!leaf.variable[0] && first != leaf.pattern[0])
                continue;
            for (unsigned second = 0; second < 256; ++second)
                if (leaf.variable[1] || second == leaf.pattern[1])
                    out.prefixes[first | (second << 8)] = 2;
        }
    }
    if (anchors.empty())
        return;
    out.anchorBits.assign((size_t(1) << kAnchorHashBits) / 64, 0);
    size_t slots = 16;
    while (slots < 4 * anchors.size())
        slots <<= 1;
    out.anchorSlots.assign(slots, {0, 0});
    for (const auto& a : anchors) {
        uint32_t hash = AnchorHash(a.first, kAnchorHashBits);
        out.anchorBits[hash / 64] |= uint64_t(1) << (hash % 64);
        size_t i = AnchorHash(a.first, 32) & (slots - 1);
        while (out.anchorSlots[i].second != 0 && out.anchorSlots[i].first != a.first)
            i = (i + 1) & (slots - 1);
        out.anchorSlots[i].first = a.first;
        out.anchorSlots[i].second |= uint32_t(1) << (31 - a.second);
    }
}

const char* ModuleCheckText(ModuleCheck check)
{
    switch (check) {
    case ModuleCheck::Match: return "matches";
    case ModuleCheck::Pattern: return "the first 32 bytes differ";
    case ModuleCheck::TooLong: return "too long for the section";
    case ModuleCheck::Crc: return "CRC differs";
    case ModuleCheck::Tail: return "a tail byte differs";
    }
    return "?";
}

ModuleCheck CheckModuleAt(const ScanSignature& sig, uint32_t module, const uint8_t* p, size_t avail)
{
    const SigLeaf& leaf = sig.file.leaves[sig.moduleLeaf[module]];
    for (size_t i = 0; i < 32; ++i) {
        if (leaf.variable[i])
            continue;
        if (i >= avail)
            return ModuleCheck::TooLong;
        if (p[i] != leaf.pattern[i])
            return ModuleCheck::Pattern;
    }
    CrcCache crc;
    return CheckBytes(*sig.modules[module], p, avail, crc);
}

void ScanProgram(const uint8_t* data, const Program& program, const std::vector<ScanSignature>& signatures,
                 ScanResult& out, bool keepRecords)
{
    out = ScanResult();
    out.sectionsScanned = program.sections.size();
    for (const ProgramSection& s : program.sections)
        out.bytesScanned += s.size;
    std::vector<const ScanSignature*> all;
    for (const ScanSignature& s : signatures)
        all.push_back(&s);
    for (uint32_t i = 0; i < signatures.size(); ++i) {
        Pass pass{data, program, signatures[i], i, {}, {}, {}, all, keepRecords};
        pass.Scan(out);
        // Sections of a damaged file may overlap; the decision goes in address order.
        auto byAddress = [](const Match& a, const Match& b) { return a.address < b.address; };
        if (!std::is_sorted(pass.matches.begin(), pass.matches.end(), byAddress))
            std::stable_sort(pass.matches.begin(), pass.matches.end(), byAddress);
        pass.Decide(out);
    }
    std::stable_sort(out.modules.begin(), out.modules.end(),
                     [](const AppliedModule& a, const AppliedModule& b) { return a.address < b.address; });
    for (const AppliedModule& a : out.modules)
        for (const SigName& n : signatures[a.signature].modules[a.module]->names)
            if (NamesAddress(n))
                out.names.push_back({a.address + n.offset, &n, a});
    std::stable_sort(out.names.begin(), out.names.end(),
                     [](const AppliedName& a, const AppliedName& b) { return a.address < b.address; });
}

// 16-bit x86 (a DOS program): a near call or jump's 16-bit displacement from the end of the
// field, or a far pointer (offset, then segment: linear segment * 16 + offset, the segment as
// loaded). A bare 16-bit offset is relative to a segment the bytes do not tell.
void ReferenceTargets16(uint64_t fieldAddress, const uint8_t* p, size_t avail, std::vector<uint64_t>& out)
{
    if (avail < 2)
        return;
    const uint16_t offset = ReadLittle16(p);
    out.push_back(fieldAddress + 2 + static_cast<int16_t>(offset));
    if (avail >= 4)
        out.push_back(uint64_t(ReadLittle16(p + 2)) * 16 + offset);
}

void ReferenceTargets(const Program& program, uint64_t fieldAddress, const uint8_t* p, size_t avail,
                      std::vector<uint64_t>& out)
{
    if (program.pointerSize == 2) {
        ReferenceTargets16(fieldAddress, p, avail, out);
        return;
    }
    const uint64_t addressMask = program.pointerSize == 8 ? ~uint64_t(0) : 0xFFFFFFFFull;
    auto add = [&](uint64_t target) { out.push_back(target & addressMask); };
    if (avail >= 4)
        add(ReadField(program, p, 4));   // an absolute word
    if (program.pointerSize == 8 && avail >= 8)
        add(ReadField(program, p, 8));
    if (avail < 4)
        return;
    const uint32_t word = static_cast<uint32_t>(ReadField(program, p, 4));
    switch (program.machine) {
    case Machine::I386:
    case Machine::Amd64: {
        // A 32-bit displacement from the end of the instruction, which may carry up to 4 more
        // bytes after the field (an immediate operand).
        int64_t displacement = SignExtend(word, 32);
        for (unsigned extra = 0; extra <= (program.machine == Machine::Amd64 ? 4u : 0u); ++extra)
            add(fieldAddress + 4 + extra + displacement);
        break;
    }
    case Machine::Arm64: {
        if ((word & 0x7C000000) == 0x14000000) {   // B, BL
            add(fieldAddress + SignExtend(word & 0x03FFFFFF, 26) * 4);
        } else if ((word & 0x9F000000) == 0x90000000) {   // ADRP, often followed by ADD or LDR/STR
            uint64_t immediate = ((word >> 29) & 3) | (((word >> 5) & 0x7FFFF) << 2);
            uint64_t page = (fieldAddress & ~uint64_t(0xFFF)) + (SignExtend(immediate, 21) << 12);
            add(page);
            if (avail >= 8) {
                uint32_t next = static_cast<uint32_t>(ReadField(program, p + 4, 4));
                uint32_t offset12 = (next >> 10) & 0xFFF;
                if ((next & 0x7F800000) == 0x11000000)   // ADD (immediate), unshifted
                    add(page + offset12);
                else if ((next & 0x3B000000) == 0x39000000)   // LDR/STR (unsigned offset)
                    add(page + (uint64_t(offset12) << (next >> 30)));
            }
        }
        break;
    }
    case Machine::Arm: {
        // Thumb-2 BL / BLX / B.W: two halfwords, each in the program's byte order.
        uint32_t high = static_cast<uint32_t>(ReadField(program, p, 2));
        uint32_t low = static_cast<uint32_t>(ReadField(program, p + 2, 2));
        if ((high & 0xF800) == 0xF000 && (low & 0xC000) == 0xC000) {
            uint32_t s = (high >> 10) & 1, j1 = (low >> 13) & 1, j2 = (low >> 11) & 1;
            uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
            uint64_t offset = (uint64_t(s) << 24) | (uint64_t(i1) << 23) | (uint64_t(i2) << 22) |
                              (uint64_t(high & 0x3FF) << 12) | (uint64_t(low & 0x7FF) << 1);
            uint64_t target = fieldAddress + 4 + SignExtend(offset, 25);
            add((low & 0x1000) ? target : target & ~uint64_t(3));   // BLX goes to 4-byte aligned A32 code
        }
        // MOVW then MOVT of one register: a whole address in two 16-bit halves.
        if (avail >= 8 && (high & 0xFBF0) == 0xF240) {
            uint32_t high2 = static_cast<uint32_t>(ReadField(program, p + 4, 2));
            uint32_t low2 = static_cast<uint32_t>(ReadField(program, p + 6, 2));
            auto imm16 = [](uint32_t h, uint32_t l) {
                return ((h & 0xF) << 12) | (((h >> 10) & 1) << 11) | (((l >> 12) & 7) << 8) | (l & 0xFF);
            };
            if ((high2 & 0xFBF0) == 0xF2C0)
                add((uint64_t(imm16(high2, low2)) << 16) | imm16(high, low));
        }
        // A32 BL / B.
        if ((word & 0x0E000000) == 0x0A000000)
            add(fieldAddress + 8 + SignExtend(word & 0xFFFFFF, 24) * 4);
        break;
    }
    case Machine::Mips:
        if ((word >> 26) == 2 || (word >> 26) == 3)   // J, JAL
            add(((fieldAddress + 4) & ~uint64_t(0x0FFFFFFF)) | (uint64_t(word & 0x03FFFFFF) << 2));
        break;
    case Machine::PowerPc:
    case Machine::PowerPc64:
        if ((word >> 26) == 18) {   // b, bl (AA: absolute)
            int64_t offset = SignExtend(word & 0x03FFFFFC, 26);
            add((word & 2) ? static_cast<uint64_t>(offset) : fieldAddress + offset);
        }
        break;
    }
}

bool ReferenceNameAgrees(const std::string& referenced, const std::string& known, bool knownIsImport)
{
    if (referenced == known)
        return true;
    auto strip = [](const std::string& name) {
        return name.compare(0, 6, "__imp_") == 0 ? name.substr(6) : name;
    };
    std::string a = strip(referenced), b = strip(known);
    if (a == b)
        return true;
    if (!knownIsImport)
        return false;
    // An i386 import is referenced as __imp__name@n; the import table holds the DLL's name.
    if (!a.empty() && a[0] == '_')
        a.erase(0, 1);
    size_t at = a.rfind('@');
    if (at != std::string::npos && at + 1 < a.size() &&
        a.find_first_not_of("0123456789", at + 1) == std::string::npos)
        a.erase(at);
    return a == b;
}

}  // namespace flair
