#include "matching/sigmatch.h"

#include "flirt/crc16.h"
#include "io/readbytes.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <unordered_map>

namespace flair {

namespace {

// Rounds of the reference decision; each round can only use names the previous one applied,
// so real programs settle in two or three.
constexpr int kMaxRounds = 8;
// Matches ahead of the one decided whose bytes are fetched.
constexpr size_t kFetchAhead = 16;

// ---- One module at one address ---------------------------------------------------------------

// The CRC of the block at one address, once per CRC length however many modules ask.
struct CrcCache {
    uint16_t value[256] = {};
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

// What is checked at a leaf, the pattern having matched: length, CRC block, tail bytes. The
// length and CRC come from the signature's facts, side by side; only a module with tail bytes is
// read itself.
ModuleCheck CheckBytes(const ScanSignature& sig, uint32_t module, const uint8_t* p, size_t avail, CrcCache& crc)
{
    const ScanSignature::Facts& f = sig.facts[module];
    if (f.length > avail)
        return ModuleCheck::TooLong;
    if (f.crcLength > 0) {
        if (32u + f.crcLength > avail)   // a damaged module: its CRC block is longer than it is
            return ModuleCheck::TooLong;
        if (crc.Get(p, f.crcLength) != f.crc)
            return ModuleCheck::Crc;
    }
    if (!f.tail)
        return ModuleCheck::Match;
    for (uint32_t i = sig.tailsFirst[module]; i < sig.tailsFirst[module + 1]; ++i) {
        const SigTailByte& t = sig.tails[i];
        uint64_t at = 32u + f.crcLength + uint64_t(t.offset);
        if (at >= avail)
            return ModuleCheck::TooLong;
        if (p[at] != t.value)
            return ModuleCheck::Tail;
    }
    return ModuleCheck::Match;
}

// ---- The matches of one signature ------------------------------------------------------------

// The modules that matched at one address, in the signature's module order: modules [first,
// first + count) when they follow one another (all of a leaf's modules, as a weak pattern with no
// CRC gives at every place it fits: most matches), else MatchList::candidates[first, first + count).
struct Match {
    uint64_t address;
    uint32_t first;
    uint32_t count : 31;          // modules of one signature: far fewer than 2^31
    uint32_t consecutive : 1;
};

// The modules of a match (first, count, consecutive) in one number.
uint64_t ModulesOf(const Match& m)
{
    return uint64_t(m.first) << 32 | uint64_t(m.count) << 1 | m.consecutive;
}

// The modules of the last few matches (ModulesOf), most recent first: a weak signature's matches
// are mostly the same modules (those of one leaf) over and over.
struct RecentModules {
    static constexpr unsigned kSize = 3;
    uint64_t kinds[kSize] = {};

    // Which of them these modules are, kSize for none.
    unsigned Find(uint64_t modules) const
    {
        unsigned k = 0;
        while (k < kSize && kinds[k] != modules)
            ++k;
        return k;
    }
    // Puts the k-th (kSize: modules, new) first.
    void Use(unsigned k, uint64_t modules)
    {
        const uint64_t used = k < kSize ? kinds[k] : modules;
        for (unsigned i = std::min(k, kSize - 1); i > 0; --i)
            kinds[i] = kinds[i - 1];
        kinds[0] = used;
    }
};

// Matches in the order they were added, packed, since weak signatures match at millions of
// places. A byte: which of the recent matches' modules it has (RecentModules; 3 for others), five
// bits of the address less the last match's (signed, zigzag coded: sections need not come in
// address order) and a bit set where the rest of it follows, in seven bits a byte (the high bit
// set where more follow); for other modules, first less the last match's first (signed) and
// count * 2 + consecutive, in seven bits a byte. Most matches take two bytes. The bytes go in
// chunks that are never moved (each twice the one before, up to kChunk), a match's all in one;
// little room is left over for later. The section of a match is that of the last run starting at
// or before it: matches come section by section.
struct alignas(64) MatchList {
    static constexpr size_t kMatchBytes = 32;   // room for a match's bytes (20 at most)
    static constexpr size_t kFirstChunk = 256, kChunk = 64 << 10;
    // First, side by side, what adding a match writes: the matches of a score of weak signatures
    // are added at each of hundreds of thousands of places.
    uint8_t* write = nullptr;             // where the next match's bytes go, in the last chunk
    uint8_t* room = nullptr;              // the end of the last chunk
    uint64_t lastAddress = 0;             // of the last match added
    RecentModules recent;                 // its modules first
    uint32_t lastSection = UINT32_MAX;    // of the last match added
    bool ascending = true;                // every match at a higher address than the one before
    size_t size = 0;
    size_t pairs = 0;                     // (address, module) pairs that matched
    std::vector<std::unique_ptr<uint8_t[]>> chunks;
    std::vector<const uint8_t*> ends;     // where the bytes of each chunk but the last end
    std::vector<uint32_t> candidates;
    std::vector<std::pair<size_t, uint32_t>> sectionRuns;   // (first match, section), ascending

    // Where chunk c's bytes end.
    const uint8_t* End(size_t c) const { return c + 1 < chunks.size() ? ends[c] : write; }

    void push_back(uint8_t byte) { *write++ = byte; }   // as PutSevenBits writes

    uint32_t SectionOf(size_t match) const
    {
        auto after = std::upper_bound(sectionRuns.begin(), sectionRuns.end(), match,
                                      [](size_t i, const std::pair<size_t, uint32_t>& run) { return i < run.first; });
        return (after - 1)->second;
    }

    static uint64_t Zigzag(uint64_t a, uint64_t b)
    {
        const int64_t difference = static_cast<int64_t>(a - b);
        return (static_cast<uint64_t>(difference) << 1) ^ static_cast<uint64_t>(difference >> 63);
    }

    void Add(const Match& m)
    {
        if (static_cast<size_t>(room - write) < kMatchBytes)
            NewChunk();
        ascending = ascending && (size == 0 || m.address > lastAddress);
        const uint64_t modules = ModulesOf(m);
        const unsigned k = recent.Find(modules);
        // The first byte: k, five bits of the address step, whether more of it follows.
        const uint64_t step = Zigzag(m.address, lastAddress);
        push_back(static_cast<uint8_t>(k | (step & 0x1F) << 2 | (step >> 5 ? 0x80 : 0)));
        if (step >> 5)
            PutSevenBits(*this, step >> 5);
        if (k == RecentModules::kSize) {
            PutSevenBits(*this, Zigzag(m.first, recent.kinds[0] >> 32));
            PutSevenBits(*this, uint64_t(m.count) << 1 | m.consecutive);
        }
        recent.Use(k, modules);
        lastAddress = m.address;
        ++size;
    }

    void NewChunk()
    {
        const size_t last = chunks.empty() ? 0 : static_cast<size_t>(room - chunks.back().get());
        if (!chunks.empty())
            ends.push_back(write);
        const size_t bytes = chunks.empty() ? kFirstChunk : std::min(2 * last, kChunk);
        chunks.emplace_back(new uint8_t[bytes]);
        write = chunks.back().get();
        room = write + bytes;
    }
};

// The sections of a list's matches taken in order, without a search for each.
struct SectionCursor {
    const MatchList& list;
    size_t run = 0;

    // The section of match i; i may only grow from one call to the next.
    uint32_t At(size_t i)
    {
        while (run + 1 < list.sectionRuns.size() && list.sectionRuns[run + 1].first <= i)
            ++run;
        return list.sectionRuns[run].second;
    }
};

// Reads a list's matches one after another.
struct MatchReader {
    explicit MatchReader(const MatchList& list)
        : list(list), at(list.chunks.empty() ? nullptr : list.chunks[0].get()), end(list.End(0))
    {
    }

    // The next match, made in registers (copied whole from memory just written in parts, it
    // would wait for the writes).
    Match Next()
    {
        if (at == end) {
            ++chunk;
            at = list.chunks[chunk].get();
            end = list.End(chunk);
        }
        auto unzigzag = [](uint64_t value) { return (value >> 1) ^ (~(value & 1) + 1); };
        const uint8_t head = *at++;
        const unsigned k = head & 3;
        const uint64_t step = (head >> 2 & 0x1F) | (head & 0x80 ? GetSevenBits(at) << 5 : 0);
        address += unzigzag(step);
        uint64_t modules = 0;
        if (k == RecentModules::kSize) {
            const uint64_t first = ((recent.kinds[0] >> 32) + unzigzag(GetSevenBits(at))) & 0xFFFFFFFF;
            modules = first << 32 | (GetSevenBits(at) & 0xFFFFFFFF);   // count * 2 + consecutive
        } else {
            modules = recent.kinds[k];
        }
        recent.Use(k, modules);
        return Match{address, static_cast<uint32_t>(modules >> 32), static_cast<uint32_t>(modules >> 1) & 0x7FFFFFFF,
                     static_cast<uint32_t>(modules & 1)};
    }

    const MatchList& list;
    size_t chunk = 0;
    const uint8_t* at;
    const uint8_t* end;
    uint64_t address = 0;   // of the last match read
    RecentModules recent;
};

// The module of the i-th candidate of m.
uint32_t Candidate(const MatchList& list, const Match& m, uint32_t i)
{
    return m.consecutive ? m.first + i : list.candidates[m.first + i];
}

// The candidates of a match, read where they are kept.
struct Candidates {
    const MatchList& list;
    const Match& m;

    uint32_t operator[](uint32_t i) const { return Candidate(list, m, i); }
};

// Modules of one signature that matched at one address and follow one another.
struct FoundRun {
    uint32_t signature;
    uint32_t first;
    uint32_t count;
};

// Adds the modules of runs found[from, to) of one signature, which matched at one address (in
// ascending order, a run ending where the next begins being one run).
void AddMatch(MatchList& list, uint64_t address, uint32_t section, const std::vector<FoundRun>& found, size_t from,
              size_t to)
{
    uint32_t count = 0;
    for (size_t k = from; k < to; ++k)
        count += found[k].count;
    list.pairs += count;
    if (list.lastSection != section) {
        list.sectionRuns.emplace_back(list.size, section);
        list.lastSection = section;
    }
    if (to - from == 1) {
        list.Add({address, found[from].first, count, 1});
        return;
    }
    list.Add({address, static_cast<uint32_t>(list.candidates.size()), count, 0});
    for (size_t k = from; k < to; ++k)
        for (uint32_t i = 0; i < found[k].count; ++i)
            list.candidates.push_back(found[k].first + i);
}

const uint8_t* MatchBytes(const uint8_t* data, const Program& program, uint32_t section, const Match& m)
{
    const ProgramSection& s = program.sections[section];
    return data + s.offset + (m.address - s.address);
}

size_t MatchAvail(const Program& program, uint32_t section, const Match& m)
{
    const ProgramSection& s = program.sections[section];
    return s.size - static_cast<size_t>(m.address - s.address);
}

// Sections of a damaged file may overlap; the decision goes in address order.
void SortByAddress(MatchList& list)
{
    if (list.ascending)
        return;
    std::vector<std::pair<Match, uint32_t>> sorted;   // with its section
    MatchReader reader(list);
    for (size_t i = 0; i < list.size; ++i)
        sorted.emplace_back(reader.Next(), list.SectionOf(i));
    std::stable_sort(sorted.begin(), sorted.end(), [&](const std::pair<Match, uint32_t>& a,
                                                       const std::pair<Match, uint32_t>& b) {
        return a.first.address < b.first.address;
    });
    MatchList again;
    again.candidates = std::move(list.candidates);
    again.pairs = list.pairs;
    for (const auto& match : sorted) {
        if (again.lastSection != match.second) {
            again.sectionRuns.emplace_back(again.size, match.second);
            again.lastSection = match.second;
        }
        again.Add(match.first);
    }
    list = std::move(again);
}

constexpr uint32_t kNotPlain = UINT32_MAX;

// One tree over the patterns of every signature, and which signature's leaf each of its leaves is.
struct MergedTree {
    ScanTree tree;
    std::vector<std::pair<uint32_t, uint32_t>> origin;   // per leaf of the tree: (signature, its leaf)
    // Per leaf of the tree, where its modules have neither CRC nor tail bytes (a weak leaf's
    // many): the longest of them, which with this many bytes left all match wherever the pattern
    // does; else kNotPlain.
    std::vector<uint32_t> plainLength;
};

void MergeTrees(const std::vector<ScanSignature>& signatures, MergedTree& out)
{
    // The leaves of the patterns, only while the tree is built (a signature's own leaves may be
    // set aside).
    std::vector<SigLeaf> leaves;
    size_t count = 0;
    for (const ScanSignature& sig : signatures)
        count += sig.patterns.size();
    leaves.reserve(count);
    out.origin.reserve(count);
    out.plainLength.reserve(count);
    for (uint32_t s = 0; s < signatures.size(); ++s) {
        const std::vector<ScanSignature::Pattern>& own = signatures[s].patterns;
        for (uint32_t l = 0; l < own.size(); ++l) {
            leaves.push_back(PatternLeaf(own[l]));
            out.origin.emplace_back(s, l);
            uint32_t longest = 0;
            const ScanSignature& sig = signatures[s];
            for (uint32_t m = sig.leafFirstModule[l]; m < LeafModulesEnd(sig, l) && longest != kNotPlain; ++m) {
                const ScanSignature::Facts& f = sig.facts[m];
                longest = f.crcLength == 0 && !f.tail ? std::max(longest, f.length) : kNotPlain;
            }
            out.plainLength.push_back(longest);
        }
    }
    std::vector<const SigLeaf*> pointers;
    pointers.reserve(count);
    for (const SigLeaf& leaf : leaves)
        pointers.push_back(&leaf);
    BuildScanTree(pointers, out.tree);
}

// What one pass over the program needs at each address, kept between addresses.
struct PassScratch {
    std::vector<uint32_t> leaves;
    std::vector<FoundRun> found;
    CrcCache crc;
};

// Walks the tree at p and checks the modules of the leaves it reaches; a match of a signature
// when any of its modules fits.
void MatchAt(const MergedTree& merged, const std::vector<ScanSignature>& signatures, const uint8_t* p, size_t avail,
             uint64_t address, uint32_t section, PassScratch& scratch, std::vector<MatchList>& lists)
{
    scratch.leaves.clear();
    WalkTree(merged.tree, p, avail, scratch.leaves);
    if (scratch.leaves.empty())
        return;
    // The tree's leaves are numbered signature by signature, each signature's in its own order,
    // and its modules are numbered leaf by leaf: in leaf order, the modules found come grouped by
    // signature, in each signature's order, as the decision wants them.
    std::sort(scratch.leaves.begin(), scratch.leaves.end());
    std::vector<FoundRun>& found = scratch.found;
    found.clear();
    auto add = [&found](uint32_t s, uint32_t first, uint32_t count) {
        if (!found.empty() && found.back().signature == s && found.back().first + found.back().count == first)
            found.back().count += count;
        else
            found.push_back({s, first, count});
    };
    for (uint32_t leaf : scratch.leaves) {
        const uint32_t s = merged.origin[leaf].first, own = merged.origin[leaf].second;
        const ScanSignature& sig = signatures[s];
        const uint32_t first = sig.leafFirstModule[own], end = LeafModulesEnd(sig, own);
        if (merged.plainLength[leaf] <= avail) {
            add(s, first, end - first);
            continue;
        }
        for (uint32_t m = first; m < end; ++m)
            if (CheckBytes(sig, m, p, avail, scratch.crc) == ModuleCheck::Match)
                add(s, m, 1);
    }
    for (size_t i = 0; i < found.size();) {
        size_t j = i;
        while (j < found.size() && found[j].signature == found[i].signature)
            ++j;
        AddMatch(lists[found[i].signature], address, section, found, i, j);
        i = j;
    }
}

// Every address of the program's code sections where modules of each signature match, in
// address order, found in one pass over the program for all signatures.
void FindMatches(const uint8_t* data, const Program& program, const std::vector<ScanSignature>& signatures,
                 std::vector<MatchList>& lists)
{
    MergedTree merged;
    MergeTrees(signatures, merged);
    lists.clear();
    lists.resize(signatures.size());
    const unsigned step = CodeAlignment(program.machine);
    PassScratch scratch;
    for (uint32_t s = 0; s < program.sections.size(); ++s) {
        const ProgramSection& section = program.sections[s];
        const uint8_t* bytes = data + section.offset;
        StartFinder starts(merged.tree, bytes, section.size, section.address, step);
        for (size_t block = 0; block < section.size; block += 64) {
            ForEachBit(starts.Next(block), [&](size_t j) {
                const size_t at = block + j;
                MatchAt(merged, signatures, bytes + at, section.size - at, section.address + at, s, scratch, lists);
            });
        }
    }
    for (MatchList& list : lists)
        SortByAddress(list);
}

// ---- Names the program and the applied modules give ------------------------------------------

struct KnownName {
    uint64_t address;
    const std::string* name;
};

// The names at each address, in a table of open addressing: the decisions of weak signatures add
// names at millions of places, one allocation each in a node-based map.
struct NameIndex {
    std::vector<KnownName> names;
    std::vector<bool> imported;   // per name: the program imports it
    std::vector<uint32_t> slots = std::vector<uint32_t>(64, 0);   // 1 + index into names, 0 for none
    // A bit per hash of the addresses that carry names: most places a reference may point to
    // carry none, and this tells so without a look into the table. It grows with the names (an
    // index is made for each round of each signature, and most hold few).
    std::vector<uint64_t> filter = std::vector<uint64_t>(64);
    uint64_t mask = 64 * 64 - 1;

    size_t Slot(uint64_t address) const { return static_cast<size_t>((address ^ (address >> 20)) & mask); }
    bool Filtered(uint64_t address) const { return (filter[Slot(address) / 64] >> (Slot(address) % 64)) & 1; }
    void Mark(uint64_t address) { filter[Slot(address) / 64] |= uint64_t(1) << (Slot(address) % 64); }
    size_t Home(uint64_t address) const { return static_cast<size_t>((address * 0x9E3779B97F4A7C15u) >> 32) & (slots.size() - 1); }

    void Place(uint32_t index)
    {
        size_t i = Home(names[index].address);
        while (slots[i] != 0)
            i = (i + 1) & (slots.size() - 1);
        slots[i] = index + 1;
    }

    // Room for count names at once: a weak signature's decision adds hundreds of thousands, and
    // the table and filter need not grow through copies on the way.
    void Reserve(size_t count)
    {
        names.reserve(count);
        imported.reserve(count);
        size_t size = slots.size();
        while (size < 2 * count)
            size *= 2;
        if (size != slots.size()) {
            slots.assign(size, 0);
            for (uint32_t i = 0; i < names.size(); ++i)
                Place(i);
        }
        size_t bits = mask + 1;
        while (bits < 32 * count)
            bits *= 2;
        if (bits != mask + 1)
            Refilter(bits);
    }

    void Refilter(size_t bits)
    {
        filter.assign(bits / 64, 0);
        mask = bits - 1;
        for (const KnownName& n : names)
            Mark(n.address);
    }

    void Add(uint64_t address, const std::string* name, bool isImported)
    {
        names.push_back({address, name});
        imported.push_back(isImported);
        if (names.size() * 2 > slots.size()) {
            slots.assign(slots.size() * 4, 0);
            for (uint32_t i = 0; i + 1 < names.size(); ++i)
                Place(i);
        }
        Place(static_cast<uint32_t>(names.size() - 1));
        if (names.size() * 16 > mask + 1)
            Refilter((mask + 1) * 8);
        Mark(address);
    }

    // Calls f with the index of each name at address until f returns true; whether one did.
    template <typename F>
    bool Any(uint64_t address, F f) const
    {
        for (size_t i = Home(address); slots[i] != 0; i = (i + 1) & (slots.size() - 1))
            if (names[slots[i] - 1].address == address && f(slots[i] - 1))
                return true;
        return false;
    }

    bool Has(uint64_t address) const
    {
        return Filtered(address) && Any(address, [](uint32_t) { return true; });
    }

    // 1: a name agrees; -1: names stand there but none agrees; 0: no name there.
    int Check(uint64_t address, const std::string& referenced) const
    {
        if (!Filtered(address))
            return 0;
        bool named = false;
        const bool agrees = Any(address, [&](uint32_t n) {
            named = true;
            return ReferenceNameAgrees(referenced, *names[n].name, imported[n]);
        });
        return agrees ? 1 : named ? -1 : 0;
    }
};

void AddModuleNames(NameIndex& index, const ScanSignature& sig, const AppliedModule& applied)
{
    for (uint32_t k = sig.namedFirst[applied.module]; k < sig.namedFirst[applied.module + 1]; ++k)
        index.Add(applied.address + sig.namedOffsets[k], sig.namedTexts[k], false);
}

// A set of addresses that may answer "yes" wrongly but never "no" wrongly.
struct AddressBits {
    std::vector<uint64_t> bits;
    uint64_t mask = 0;

    // Room for count places, at about bitsEach bits a place.
    void Init(size_t count, size_t bitsEach)
    {
        size_t size = 1u << 16;
        while (size < bitsEach * count && size < (size_t(1) << 30))
            size <<= 1;
        bits.assign(size / 64, 0);
        mask = size - 1;
    }
    size_t Slot(uint64_t address) const { return static_cast<size_t>((address ^ (address >> 29)) & mask); }
    void Set(uint64_t address) { bits[Slot(address) / 64] |= uint64_t(1) << (Slot(address) % 64); }
    bool Has(uint64_t address) const { return (bits[Slot(address) / 64] >> (Slot(address) % 64)) & 1; }
};

// What is found once for each run of a leaf's modules (first, count), as a weak leaf's run lands
// at many places, and taken up at its other landings; landings of one run mostly follow one
// another, so the last run is looked at first.
template <typename T>
struct PerRun {
    std::unordered_map<uint64_t, T> found;
    uint64_t lastRun = UINT64_MAX;
    const T* last = nullptr;

    // What make (given a value-initialised T) finds for the run, made once.
    template <typename Make>
    const T& Get(uint32_t first, uint32_t count, Make make)
    {
        const uint64_t run = uint64_t(first) << 32 | count;
        if (run != lastRun) {
            auto at = found.try_emplace(run);
            if (at.second)
                make(at.first->second);
            lastRun = run;
            last = &at.first->second;
        }
        return *last;
    }
};

// The offsets where the modules of a match put names, ascending, once each.
void FindNamedOffsets(const ScanSignature& sig, const MatchList& list, const Match& m, std::vector<uint32_t>& out)
{
    out.clear();
    for (uint32_t c = 0; c < m.count; ++c) {
        const uint32_t module = Candidate(list, m, c);
        out.insert(out.end(), sig.namedOffsets.begin() + sig.namedFirst[module],
                   sig.namedOffsets.begin() + sig.namedFirst[module + 1]);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

// The places any of the signatures could name, at their matches. A decision that looked at none
// of them is the same in every round; and where a reference field points at none of them, nor
// at a name of the program, the field looks alike to every signature (names of earlier
// signatures stand only at such places too).
void MarkNameable(const std::vector<ScanSignature>& signatures, const std::vector<MatchList>& lists,
                  AddressBits& bits)
{
    size_t matches = 0;
    for (const MatchList& list : lists)
        matches += list.size;
    // Most matches name one place, and the weak leaves of many signatures land at the same places.
    // A wrong "yes" costs a decision made again in the next round and a field not shared: eight
    // bits a match (a megabyte a million) keep them rare.
    bits.Init(matches, 8);
    std::vector<uint32_t> scattered;
    for (size_t s = 0; s < lists.size(); ++s) {
        const ScanSignature& sig = signatures[s];
        const MatchList& list = lists[s];
        PerRun<std::vector<uint32_t>> runs;
        MatchReader reader(list);
        for (size_t i = 0; i < list.size; ++i) {
            const Match& m = reader.Next();
            if (!m.consecutive)
                FindNamedOffsets(sig, list, m, scattered);
            const std::vector<uint32_t>& named =
                m.consecutive ? runs.Get(m.first, m.count,
                                         [&](std::vector<uint32_t>& out) { FindNamedOffsets(sig, list, m, out); })
                              : scattered;
            for (uint32_t offset : named)
                bits.Set(m.address + offset);
        }
    }
}

// What a reference field looks like where no signature could name a place it points to and the
// program names none: the same to every signature. The weak modules of many signatures (a jump
// and four variable bytes) land at the same hundreds of thousands of places: the first signature
// to look at such a field keeps it, in address order, for those after it.
struct SharedFields {
    static constexpr size_t kMost = size_t(1) << 19;   // fields kept (16 bytes each); those after go unkept
    struct Entry {
        uint64_t field;
        uint32_t section;
        int32_t verdict;   // as FieldLook's: 0 or -1
    };
    AddressBits nameable;       // MarkNameable
    std::vector<Entry> kept;    // ascending field, once each
    std::vector<Entry> added;   // since the last Keep
    bool othersFollow = true;   // signatures are decided after the one being decided
    size_t at = 0;              // where the last was found: a signature looks in address order

    // What was kept of the field at address in section, or null.
    const Entry* Find(uint64_t field, uint32_t section)
    {
        if (kept.empty() || kept[0].field > field)
            return nullptr;
        if (at >= kept.size() || kept[at].field > field)
            at = 0;
        // From kept[at], at or before field: mostly a step or two ahead; else by halves.
        size_t step = 1;
        while (at + step < kept.size() && kept[at + step].field <= field) {
            at += step;
            step *= 2;
        }
        const auto from = kept.begin() + static_cast<std::ptrdiff_t>(at + 1);
        const auto end = kept.begin() + static_cast<std::ptrdiff_t>(std::min(at + step, kept.size()));
        const auto after = std::upper_bound(from, end, field, [](uint64_t f, const Entry& e) { return f < e.field; });
        at = static_cast<size_t>(after - kept.begin()) - 1;
        const Entry& e = kept[at];
        return e.field == field && e.section == section ? &e : nullptr;
    }

    void Add(const Entry& e)
    {
        if (othersFollow && kept.size() + added.size() < kMost)
            added.push_back(e);
    }

    // The fields looked at since the last time join those kept, once they are an eighth of them:
    // a walk through all that is kept then costs a few steps for each field added.
    void Keep()
    {
        if (added.empty() || added.size() < kept.size() / 8)
            return;
        auto before = [](const Entry& a, const Entry& b) { return a.field < b.field; };
        std::sort(added.begin(), added.end(), before);
        std::vector<Entry> all;
        all.reserve(kept.size() + added.size());
        std::merge(kept.begin(), kept.end(), added.begin(), added.end(), std::back_inserter(all), before);
        all.erase(std::unique(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.field == b.field; }),
                  all.end());
        kept = std::move(all);
        added = std::vector<Entry>();
        at = 0;
    }
};

// ---- References ----------------------------------------------------------------------------

// What a reference field of one match says before its name is compared: the candidates at an
// address are often many and read the same fields, and most places they point to carry no name.
struct FieldLook {
    uint32_t offset;
    int verdict;      // 0: no name stands where it points (or it is too short to read); -1: it points
                      // only outside the program; kNamedTarget: a name stands at a place it points to
    bool touched;     // it points at a place a signature could name (MarkNameable)
    uint32_t first;   // the places it points to inside the program: ReferenceChecker::places
    uint32_t count;   //   [first, first + count), in the order they were read
};
constexpr int kNamedTarget = 2;

struct PlaceLook {
    uint64_t address;
    bool nameable;    // a signature could name it (MarkNameable)
    bool named;       // a name stands there
};

// The names a decision checks references against: the program's own (one index for every
// signature), those of earlier signatures (fixed), those the previous round applied, and those
// this round applied so far. The last two are the signature's own: they stand only at places
// its modules could name.
struct KnownNames {
    const NameIndex& program;
    const NameIndex& fixed;
    const NameIndex& previous;
    const NameIndex& current;
};

struct ReferenceChecker {
    const uint8_t* data;
    const Program& program;
    SharedFields& shared;            // its nameable: where this signature's modules could put a name
                                     // (and others')
    bool touchedNameable = false;    // a check looked at such a place
    std::vector<uint64_t> targets;
    std::vector<FieldLook> fields;   // of the decision being made (its names stay the same meanwhile)
    std::vector<PlaceLook> places;
    uint32_t section = 0;            // of the match being decided

    // Forgets the fields looked at: the names change, or the match (in section).
    void NewDecision(uint32_t matchSection)
    {
        section = matchSection;
        fields.clear();
        places.clear();
    }

    // The field at offset of m, looked at once per decision.
    FieldLook Look(const Match& m, uint32_t offset, const KnownNames& known)
    {
        for (const FieldLook& f : fields)
            if (f.offset == offset)
                return f;
        FieldLook look{offset, 0, false, static_cast<uint32_t>(places.size()), 0};
        const uint64_t field = m.address + offset;
        if (const SharedFields::Entry* seen = shared.Find(field, section)) {
            look.verdict = seen->verdict;
            fields.push_back(look);
            return look;
        }
        targets.clear();
        ReferenceTargets(program, field, MatchBytes(data, program, section, m) + offset,
                         MatchAvail(program, section, m) - offset, targets);
        look.verdict = targets.empty() ? 0 : -1;
        bool alike = true;   // no signature could name a place it points to, nor does the program
        for (uint64_t t : targets) {
            if (!InImage(program, t))
                continue;
            PlaceLook place{t, shared.nameable.Has(t), known.program.Has(t)};
            alike = alike && !place.named && !place.nameable;
            place.named = place.named || known.fixed.Has(t) ||
                          (place.nameable && (known.previous.Has(t) || known.current.Has(t)));
            look.touched = look.touched || place.nameable;
            look.verdict = place.named ? kNamedTarget : std::max(look.verdict, 0);
            places.push_back(place);
        }
        if (alike)
            shared.Add({field, section, look.verdict});
        look.count = static_cast<uint32_t>(places.size()) - look.first;
        fields.push_back(look);
        return look;
    }

    // 1: a name where the reference points agrees with it; 0: it cannot be checked (no name
    // stands there); -1: it is refuted (it points only outside the program, or at other names).
    int Check(const Match& m, const SigRef& ref, const KnownNames& known)
    {
        if (ref.offset >= MatchAvail(program, section, m))
            return 0;
        const FieldLook look = Look(m, ref.offset, known);
        if (look.verdict != kNamedTarget) {
            touchedNameable = touchedNameable || look.touched;
            return look.verdict;
        }
        int best = -1;
        for (uint32_t i = look.first; i < look.first + look.count; ++i) {
            const PlaceLook& place = places[i];
            touchedNameable = touchedNameable || place.nameable;
            int found = -1;
            for (const NameIndex* index : {&known.program, &known.fixed, &known.previous, &known.current})
                found = place.named ? std::max(found, index->Check(place.address, ref.name)) : found;
            if (found == 1)
                return 1;
            best = std::max(best, place.named ? -1 : 0);
        }
        return best;
    }
};

// ---- The decision at one address -------------------------------------------------------------

struct Decision {
    MatchOutcome outcome = MatchOutcome::Applied;
    int32_t module = -1;     // Applied: the module; otherwise the "?" module that covers bytes, or -1
    uint32_t cover = 0;      // the bytes from the address that the decision covers
};

Decision Apply(const ScanSignature& sig, uint32_t module)
{
    return {MatchOutcome::Applied, static_cast<int32_t>(module), sig.modules[module]->length};
}

// The worst of the module's references (1 when it has none).
int CheckReferences(ReferenceChecker& references, const Match& m, const SigModule& module, const KnownNames& known)
{
    int result = 1;
    for (const SigRef& ref : module.refs)
        result = std::min(result, references.Check(m, ref, known));
    return result;
}

// Candidates that all give the same names: a module applied alone needs no reference, but one
// that points outside the program or at a place named otherwise shows the bytes are something else.
Decision DecideAlike(const ScanSignature& sig, const Candidates& cand, const Match& m, ReferenceChecker& references,
                     const KnownNames& known)
{
    for (uint32_t i = 0; i < m.count; ++i)
        if (CheckReferences(references, m, *sig.modules[cand[i]], known) >= 0)
            return Apply(sig, cand[i]);
    return {MatchOutcome::Refuted, -1, 0};
}

// Candidates with different names: the modules all of whose references are confirmed win, if
// they give the same names. When none wins and a "?" module not refuted is among them, excluded
// library code may stand there as well as one of the named modules: nothing is named, and the
// bytes that every candidate would cover are covered, so that no module starting inside them
// names a part of that code. (Only those bytes: none of the candidates may be what stands there.)
Decision DecideByReferences(const ScanSignature& sig, const Candidates& cand, const Match& m,
                            ReferenceChecker& references, const KnownNames& known)
{
    int32_t winner = -1;   // the first
    bool settled = true;   // the winners give the same names
    int32_t placeholder = -1;
    uint32_t shortest = UINT32_MAX;
    for (uint32_t i = 0; i < m.count; ++i) {
        const SigModule& module = *sig.modules[cand[i]];
        const int check = CheckReferences(references, m, module, known);   // 1 without references
        if (!module.refs.empty() && check == 1 && winner < 0)
            winner = static_cast<int32_t>(cand[i]);
        else if (!module.refs.empty() && check == 1)
            settled = settled && SameNames(sig, static_cast<uint32_t>(winner), cand[i]);
        if (placeholder < 0 && check >= 0 && NamesNothing(module))
            placeholder = static_cast<int32_t>(cand[i]);
        shortest = std::min(shortest, module.length);
    }
    if (winner >= 0 && settled)
        return Apply(sig, static_cast<uint32_t>(winner));
    if (placeholder < 0)
        return {MatchOutcome::Ambiguous, -1, 0};
    return {MatchOutcome::Ambiguous, placeholder, shortest};
}

// What to apply at m.
Decision DecideAt(const ScanSignature& sig, const MatchList& list, const Match& m, ReferenceChecker& references,
                  const KnownNames& known)
{
    const Candidates cand{list, m};
    bool alike = true;
    if (m.consecutive)   // most matches: modules of one leaf that follow one another
        alike = sig.alikeUntil[m.first] >= m.first + m.count;
    else
        for (uint32_t i = 1; i < m.count && alike; ++i)
            alike = SameNames(sig, cand[0], cand[i]);
    Decision decision = alike ? DecideAlike(sig, cand, m, references, known)
                              : DecideByReferences(sig, cand, m, references, known);
    if (decision.outcome == MatchOutcome::Applied && NamesNothing(*sig.modules[decision.module]))
        decision.outcome = MatchOutcome::Placeholder;
    return decision;
}

// ---- Alike landings decided once ---------------------------------------------------------------

// A weak leaf's modules (a jump and four variable bytes, told apart by what they jump to) land
// together at hundreds of thousands of places. Where no name stands at any place their
// references point to, the names are never compared: what is decided follows from the modules
// and from what each reference field looks like (past the section's end, or pointing only
// outside the program or at unnamed places, and whether at a place the signature could name).
// So it is decided once for each such kind of landing and taken up again at the others.
struct GroupedDecisions {
    static constexpr unsigned kMaxOffsets = 5;   // distinct reference offsets a run may have
    struct Offsets {
        uint32_t at[kMaxOffsets];
        unsigned count;   // kMaxOffsets + 1: too many to group
    };
    struct Made {
        Decision decision;
        bool touched;     // it looked at a place a signature could name
    };
    PerRun<Offsets> offsets;
    std::unordered_map<uint64_t, Made> made;   // per run and look of its fields
    // The last looked up: landings of one run mostly follow one another.
    uint64_t lastMade = UINT64_MAX;
    const Made* lastDecision = nullptr;

    // What was decided for key, or null.
    const Made* Find(uint64_t key)
    {
        if (key != lastMade) {
            auto found = made.find(key);
            if (found == made.end())
                return nullptr;
            lastMade = key;
            lastDecision = &found->second;
        }
        return lastDecision;
    }

    // The distinct offsets of the references of modules [first, first + count).
    const Offsets& Of(const ScanSignature& sig, uint32_t first, uint32_t count)
    {
        return offsets.Get(first, count, [&](Offsets& o) {
            for (uint32_t module = first; module < first + count; ++module)
                for (const SigRef& ref : sig.modules[module]->refs) {
                    if (std::find(o.at, o.at + o.count, ref.offset) != o.at + o.count)
                        continue;
                    if (o.count == kMaxOffsets) {
                        o.count = kMaxOffsets + 1;
                        return;
                    }
                    o.at[o.count++] = ref.offset;
                }
        });
    }
};

// ---- Coverage ---------------------------------------------------------------------------------

// What earlier signatures cover (the modules they applied, the bytes their placeholders cover),
// in address order, and how far their bytes reach.
struct EarlierCoverage {
    struct Entry {
        AppliedModule module;
        uint64_t end;
    };
    std::vector<Entry> entries;           // ascending address
    std::vector<uint64_t> end;            // the furthest end of entries[0..i]
    std::vector<size_t> by;               // the entry that reaches it

    // Whether an earlier module covers address, and which.
    bool Covers(uint64_t address, AppliedModule& coveredBy) const
    {
        if (entries.empty())
            return false;
        size_t before = static_cast<size_t>(
            std::upper_bound(entries.begin(), entries.end(), address,
                             [](uint64_t a, const Entry& e) { return a < e.module.address; }) -
            entries.begin());
        if (before == 0 || end[before - 1] <= address)
            return false;
        coveredBy = entries[by[before - 1]].module;
        return true;
    }
};

// The coverage of what the signatures before this one applied and covered; the names they
// applied join the fixed ones.
void CoverEarlier(const ScanResult& out, const std::vector<ScanSignature>& signatures, EarlierCoverage& earlier,
                  NameIndex& fixed)
{
    std::vector<EarlierCoverage::Entry>& entries = earlier.entries;
    for (const AppliedModule& a : out.modules)
        entries.push_back({a, a.address + signatures[a.signature].modules[a.module]->length});
    for (const PlaceholderCover& p : out.placeholders)
        entries.push_back({p.placeholder, p.end});
    std::sort(entries.begin(), entries.end(),
              [](const EarlierCoverage::Entry& a, const EarlierCoverage::Entry& b) {
                  return a.module.address < b.module.address;
              });
    earlier.end.resize(entries.size());
    earlier.by.resize(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        AddModuleNames(fixed, signatures[entries[i].module.signature], entries[i].module);
        const bool reached = i > 0 && earlier.end[i - 1] >= entries[i].end;
        earlier.end[i] = reached ? earlier.end[i - 1] : entries[i].end;
        earlier.by[i] = reached ? earlier.by[i - 1] : i;
    }
}

// ---- One signature's matches, decided in address order ---------------------------------------

struct Decider {
    const ScanSignature& sig;
    uint32_t sigIndex;
    const MatchList& list;
    ReferenceChecker& references;
    const NameIndex& programNames;
    const NameIndex& fixed;
    const EarlierCoverage& earlier;
    bool keepRecords;
    bool countUnchecked;                    // count the references no name confirms (uncheckedReferences)
    // Per match, a byte each (read in every round, a bit each would cost more than it saves).
    // A decision that looked at no place a signature could name is the same in every round: it
    // is kept and not made again.
    std::vector<uint8_t> kept;
    std::vector<Decision> decisions;        // the last made (of the last round, or kept)
    std::vector<uint8_t> covered;           // in the last round, inside a module applied before
    NameIndex appliedNames;                 // the names of the modules the last round applied
    std::vector<AppliedModule> by;          // with records: what applied or covers
    GroupedDecisions grouped;               // alike landings' decisions, for all rounds

    // The decision at m, of a run of several modules: taken from another landing of the run
    // whose fields looked the same, where no name stands where they point.
    Decision DecideGrouped(const Match& m, const KnownNames& known)
    {
        const GroupedDecisions::Offsets& offsets = grouped.Of(sig, m.first, m.count);
        if (offsets.count > GroupedDecisions::kMaxOffsets || m.count >= (1u << 16))
            return DecideAt(sig, list, m, references, known);
        uint64_t key = uint64_t(m.first) << 32 | uint64_t(m.count) << 16;
        const size_t avail = MatchAvail(references.program, references.section, m);
        for (unsigned k = 0; k < offsets.count; ++k) {
            unsigned state = 0;   // past the section's end: not looked at
            if (offsets.at[k] < avail) {
                const FieldLook look = references.Look(m, offsets.at[k], known);
                if (look.verdict == kNamedTarget)
                    return DecideAt(sig, list, m, references, known);
                state = 1 + (look.verdict < 0 ? 2 : 0) + (look.touched ? 1 : 0);
            }
            key |= uint64_t(state) << (3 * k);
        }
        if (const GroupedDecisions::Made* made = grouped.Find(key)) {
            references.touchedNameable = references.touchedNameable || made->touched;
            return made->decision;
        }
        const Decision decision = DecideAt(sig, list, m, references, known);
        grouped.made.emplace(key, GroupedDecisions::Made{decision, references.touchedNameable});
        return decision;
    }

    // The decision at match i (in section) in a round, made or kept.
    Decision DecideOnce(size_t i, const Match& m, uint32_t section, const NameIndex& previous, const NameIndex& current)
    {
        if (kept[i])
            return decisions[i];
        references.touchedNameable = false;
        references.NewDecision(section);
        const KnownNames known{programNames, fixed, previous, current};
        const Decision decision = m.consecutive && m.count > 1 ? DecideGrouped(m, known)
                                                                : DecideAt(sig, list, m, references, known);
        if (!references.touchedNameable)
            kept[i] = true;
        return decision;
    }

    // What was decided at match i in the last round.
    Decision Final(size_t i) const { return covered[i] ? Decision{MatchOutcome::Covered, -1, 0} : decisions[i]; }

    // Whether match i applied a module in the last round.
    bool Applies(size_t i) const
    {
        return !covered[i] && decisions[i].outcome == MatchOutcome::Applied && decisions[i].module >= 0;
    }

    // One round: every match in address order, with the names the previous round applied; those
    // it applies go to current. Whether it applies other modules than the round before.
    bool Round(const NameIndex& previous, NameIndex& current)
    {
        bool changed = false;
        uint64_t coveredUntil = 0;
        AppliedModule last;
        // The matches are read a little ahead of the one decided, and their bytes fetched
        // meanwhile: matches lie far apart, and the reference fields a decision reads would each
        // wait for memory.
        MatchReader ahead(list);
        SectionCursor sections{list};
        Match read[kFetchAhead];
        uint32_t readSection[kFetchAhead];
        size_t aheadAt = 0;
        for (size_t i = 0; i < list.size; ++i) {
            for (; aheadAt < list.size && aheadAt < i + kFetchAhead; ++aheadAt) {
                const size_t slot = aheadAt % kFetchAhead;
                read[slot] = ahead.Next();
                readSection[slot] = sections.At(aheadAt);
                // Kept decisions need no bytes: a fetch of the program there (its pages mostly not
                // in the address cache) would cost more than it saves, and a branch on it
                // mispredicts; the fetch goes to the match read instead, at hand.
                const auto bytes = reinterpret_cast<uintptr_t>(
                    MatchBytes(references.data, references.program, readSection[slot], read[slot]));
                const auto here = reinterpret_cast<uintptr_t>(&read[slot]);
                const uintptr_t keep = uintptr_t(0) - kept[aheadAt];   // all ones where kept: no branch
                __builtin_prefetch(reinterpret_cast<const void*>((bytes & ~keep) | (here & keep)));
            }
            const Match& m = read[i % kFetchAhead];
            const uint32_t section = readSection[i % kFetchAhead];
            const bool applied = Applies(i);   // by the round before
            const int32_t module = decisions[i].module;
            AppliedModule coveredBy;
            covered[i] = m.address < coveredUntil || earlier.Covers(m.address, coveredBy);
            if (covered[i]) {
                changed = changed || applied;
                if (keepRecords)
                    by[i] = m.address < coveredUntil ? last : coveredBy;
                continue;
            }
            decisions[i] = DecideOnce(i, m, section, previous, current);
            changed = changed || Applies(i) != applied || (applied && decisions[i].module != module);
            if (decisions[i].module < 0)
                continue;
            last = {m.address, sigIndex, static_cast<uint32_t>(decisions[i].module)};
            if (keepRecords)
                by[i] = last;
            coveredUntil = m.address + decisions[i].cover;
            if (decisions[i].outcome == MatchOutcome::Applied)
                AddModuleNames(current, sig, last);
        }
        return changed;
    }

    // Rounds until what is applied stays the same (or the last round).
    void Settle()
    {
        kept.assign(list.size, false);
        decisions.assign(list.size, Decision());
        covered.assign(list.size, false);
        by.assign(keepRecords ? list.size : 0, AppliedModule());
        NameIndex previous, current;
        for (int round = 0; round < kMaxRounds; ++round) {
            current = NameIndex();
            current.Reserve(previous.names.size());   // rounds apply much the same
            if (!Round(previous, current) || round + 1 == kMaxRounds)
                break;
            std::swap(previous, current);
        }
        appliedNames = std::move(current);
    }
};

// The counts and records of the settled decisions, and the modules applied.
void RecordOutcomes(Decider& decider, ScanResult& out)
{
    const MatchList& list = decider.list;
    // What the references of modules applied alone are counted against: the names settled.
    const NameIndex none;
    const KnownNames known{decider.programNames, decider.fixed, decider.appliedNames, none};
    if (decider.keepRecords)
        out.records.reserve(out.records.size() + list.size);
    // Weak placeholders may cover bytes at many places: room for them at once, not by doubling.
    size_t covers = 0, applies = 0;
    for (size_t i = 0; i < list.size; ++i) {
        const Decision d = decider.Final(i);
        covers += d.outcome != MatchOutcome::Applied && d.module >= 0 ? 1 : 0;
        applies += decider.Applies(i) ? 1 : 0;
    }
    out.placeholders.reserve(out.placeholders.size() + covers);
    out.modules.reserve(out.modules.size() + applies);
    MatchReader reader(list);
    for (size_t i = 0; i < list.size; ++i) {
        const Match& m = reader.Next();
        const Decision decision = decider.Final(i);
        if (decision.outcome == MatchOutcome::Ambiguous)
            ++out.ambiguousAddresses;
        if (decider.Applies(i))
            out.modules.push_back({m.address, decider.sigIndex, static_cast<uint32_t>(decision.module)});
        if (decision.outcome != MatchOutcome::Applied && decision.module >= 0)
            out.placeholders.push_back(
                {{m.address, decider.sigIndex, static_cast<uint32_t>(decision.module)}, m.address + decision.cover});
        if (decider.countUnchecked && decision.outcome == MatchOutcome::Applied && m.count == 1) {
            // A module applied alone: its references were not needed; count those no name confirms.
            decider.references.NewDecision(list.SectionOf(i));   // other names than the decision's
            for (const SigRef& ref : decider.sig.modules[decision.module]->refs)
                if (decider.references.Check(m, ref, known) != 1)
                    ++out.uncheckedReferences;
        }
        if (!decider.keepRecords)
            continue;
        MatchRecord record;
        record.address = m.address;
        record.signature = decider.sigIndex;
        record.outcome = decision.outcome;
        record.by = decider.by[i];
        record.firstCandidate = static_cast<uint32_t>(out.candidates.size());
        record.candidateCount = m.count;
        for (uint32_t c = 0; c < m.count; ++c)
            out.candidates.push_back(Candidate(list, m, c));
        out.records.push_back(record);
    }
}

// The program's own names (symbols, imports, exports).
void AddProgramNames(const Program& program, NameIndex& names)
{
    for (const ProgramSymbol& s : program.symbols)
        names.Add(s.address, &s.name, s.imported);
}

// Decides what signature sigIndex applies at its matches, after the signatures before it.
void DecideSignature(const uint8_t* data, const Program& program, const NameIndex& programNames,
                     SharedFields& shared, const std::vector<ScanSignature>& signatures, uint32_t sigIndex,
                     const MatchList& list, bool keepRecords, bool countUnchecked, ScanResult& out)
{
    if (list.size == 0)
        return;   // nothing to decide, and nothing to record
    shared.othersFollow = sigIndex + 1 < signatures.size();
    NameIndex fixed;
    EarlierCoverage earlier;
    CoverEarlier(out, signatures, earlier, fixed);
    ReferenceChecker references{data, program, shared, false, {}, {}, {}};
    Decider decider{signatures[sigIndex], sigIndex, list, references, programNames, fixed, earlier, keepRecords,
                    countUnchecked, {}, {}, {}, {}, {}, {}};
    decider.Settle();
    RecordOutcomes(decider, out);
    shared.Keep();
}

// Sorts items by their address, equal ones kept in order; most come in order already.
template <typename T, typename Address>
void OrderByAddress(std::vector<T>& items, Address address)
{
    auto before = [&](const T& a, const T& b) { return address(a) < address(b); };
    if (!std::is_sorted(items.begin(), items.end(), before))
        std::stable_sort(items.begin(), items.end(), before);
}

// The applied modules and the placeholders' covers in address order, and the names the modules
// apply.
void ListNames(const std::vector<ScanSignature>& signatures, ScanResult& out)
{
    OrderByAddress(out.placeholders, [](const PlaceholderCover& p) { return p.placeholder.address; });
    OrderByAddress(out.modules, [](const AppliedModule& a) { return a.address; });
    for (const AppliedModule& a : out.modules)
        for (const SigName& n : signatures[a.signature].modules[a.module]->names)
            if (NamesAddress(n))
                out.names.push_back({a.address + n.offset, &n, a});
    OrderByAddress(out.names, [](const AppliedName& n) { return n.address; });
}

}  // namespace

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
    const ScanSignature::Pattern& pattern = sig.patterns[sig.moduleLeaf[module]];
    for (size_t i = 0; i < 32; ++i) {
        if ((pattern.variable >> i) & 1)
            continue;
        if (i >= avail)
            return ModuleCheck::TooLong;
        if (p[i] != pattern.bytes[i])
            return ModuleCheck::Pattern;
    }
    CrcCache crc;
    return CheckBytes(sig, module, p, avail, crc);
}

namespace {

void CountScanned(const Program& program, ScanResult& out)
{
    out.sectionsScanned = program.sections.size();
    out.bytesScanned = CodeBytes(program);
}

// What the decisions of all signatures share: the matches the one pass found for each, the
// program's own names, and the places any signature could name with the fields looked at.
struct Pass {
    std::vector<MatchList> lists;
    NameIndex programNames;
    SharedFields shared;
};

void RunPass(const uint8_t* data, const Program& program, const std::vector<ScanSignature>& signatures, Pass& pass)
{
    FindMatches(data, program, signatures, pass.lists);
    AddProgramNames(program, pass.programNames);
    MarkNameable(signatures, pass.lists, pass.shared.nameable);
}

}  // namespace

void ScanProgram(const uint8_t* data, const Program& program, const std::vector<ScanSignature>& signatures,
                 ScanResult& out, bool keepRecords)
{
    out = ScanResult();
    CountScanned(program, out);
    Pass pass;
    RunPass(data, program, signatures, pass);
    for (uint32_t i = 0; i < signatures.size(); ++i) {
        out.modulesMatched += pass.lists[i].pairs;
        DecideSignature(data, program, pass.programNames, pass.shared, signatures, i, pass.lists[i], keepRecords, true,
                        out);
        pass.lists[i] = MatchList();
    }
    ListNames(signatures, out);
}

namespace {

// Signature i applied alone, from its matches (used up).
void DecideAlone(const uint8_t* data, const Program& program, const NameIndex& programNames, SharedFields& shared,
                 const std::vector<ScanSignature>& signatures, uint32_t i, MatchList& list, ScanResult& out)
{
    CountScanned(program, out);
    out.modulesMatched = list.pairs;
    DecideSignature(data, program, programNames, shared, signatures, i, list, false, false, out);
    list = MatchList();
    ListNames(signatures, out);
}

// Finds the matches of every signature in one pass, then decides each alone and hands the result
// to take; ready(i, whether it matched) may first say that signature i is not to be decided.
void EachAlone(const uint8_t* data, const Program& program, const std::vector<ScanSignature>& signatures,
               const std::function<bool(uint32_t, bool)>& ready, const std::function<void(uint32_t, ScanResult&)>& take)
{
    Pass pass;
    RunPass(data, program, signatures, pass);
    for (uint32_t i = 0; i < signatures.size(); ++i) {
        if (!ready(i, pass.lists[i].size > 0))
            continue;
        ScanResult out;
        DecideAlone(data, program, pass.programNames, pass.shared, signatures, i, pass.lists[i], out);
        take(i, out);
    }
}

}  // namespace

void ScanEachAlone(const uint8_t* data, const Program& program, const std::vector<ScanSignature>& signatures,
                   const std::function<void(uint32_t, ScanResult&)>& take)
{
    EachAlone(data, program, signatures, [](uint32_t, bool) { return true; }, take);
}

void ScanEachAlone(const uint8_t* data, const Program& program, std::vector<ScanSignature>& signatures,
                   const std::function<bool(uint32_t, ScanSignature&)>& whole,
                   const std::function<void(uint32_t, ScanResult&)>& take)
{
    // Without matches there is nothing to decide, and nothing to read again.
    EachAlone(
        data, program, signatures, [&](uint32_t i, bool matched) { return !matched || whole(i, signatures[i]); },
        [&](uint32_t i, ScanResult& out) {
            take(i, out);
            SetModulesAside(signatures[i]);
        });
}

void ScanEachAlone(const uint8_t* data, const Program& program, const std::vector<ScanSignature>& signatures,
                   std::vector<ScanResult>& results)
{
    results.assign(signatures.size(), ScanResult());
    ScanEachAlone(data, program, signatures,
                  [&](uint32_t i, ScanResult& result) { results[i] = std::move(result); });
}

}  // namespace flair
