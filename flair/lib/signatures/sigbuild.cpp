#include "signatures/sigbuild.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <numeric>
#include <string_view>
#include <unordered_map>

// The build runs in the steps the signature tool's output shows:
//   1. prepare the modules: a name for unnamed ones, the exclusions file's choices;
//   2. build the tree: sort the modules into tree order, one leaf per 32-byte pattern;
//   3. order a leaf: CRC groups in the version's order, each group sorted by its tails;
//   4. separate a group: by tail bytes first, then by one referenced name per module; what
//      nothing separates is merged (same name), settled by the exclusions file, or a collision;
//   5. write: the leaves go to FormatSig (sig.cpp).

namespace flair {

namespace {

// A module carries fewer fixed bytes than this (pattern + CRC block + tail): when it is alone
// in its CRC group it also gets a referenced name, or it would match too much code.
constexpr size_t kFewFixedBytes = 8;

constexpr size_t kNoGroup = SIZE_MAX;

// What the exclusions file says of one module.
struct Choice {
    bool excluded = false;     // an unmarked line of the file names it
    size_t group = kNoGroup;   // the file's group of that line
    bool standsIn = false;     // it stands for the excluded modules of its group in its CRC group
};

// Everything the steps share.
struct Build {
    std::vector<PatModule>& modules;
    std::vector<Choice> choices;
    std::vector<size_t> firstVariable;   // the module's first variable tail byte, or its tail size; set per leaf
    uint8_t version;
    BuildResult& result;
    // Module lists of the leaf and CRC group at hand, reused: most leaves are small.
    std::vector<size_t> leafIds, groupIds;
};

// Modules of a CRC group that tail bytes have not told apart yet: their places in the sorted
// group and the tail bytes that set them apart from the rest so far.
struct Part {
    std::vector<size_t> ids;
    std::vector<size_t> ranks;
    std::vector<std::vector<SigTailByte>> paths;
};

// One module of the output, with its place in the sorted CRC group.
struct Placed {
    size_t rank;
    SigModule module;
};

// A module that still has to be told apart from the others of its part, with the references
// that may do it. A placeholder stands for an excluded group of the exclusions file.
struct Candidate {
    size_t id;
    size_t rank;
    const std::vector<SigTailByte>* path;
    std::vector<PatName> merged;   // the names of repeats merged into it; empty: its own names
    bool placeholder;
};

const std::vector<PatName>& CandidateNames(const Build& b, const Candidate& c)
{
    return c.merged.empty() ? b.modules[c.id].names : c.merged;
}

// Tails in byte order, a variable byte after every fixed one. Past its end a tail reads as
// variable bytes, the way a short module's pattern is padded. Negative, zero or positive.
int CompareTails(const Build& build, size_t x, size_t y)
{
    const PatModule& a = build.modules[x];
    const PatModule& b = build.modules[y];
    // Up to the first variable byte of either (most tails have none) they are plain bytes.
    size_t plain = std::min(build.firstVariable[x], build.firstVariable[y]);
    int d = plain == 0 ? 0 : std::memcmp(a.tail.data(), b.tail.data(), plain);
    if (d != 0)
        return d;
    size_t longest = std::max(a.tail.size(), b.tail.size());
    for (size_t i = plain; i < longest; ++i) {
        int ka = i < a.tail.size() && !a.tailVariable[i] ? a.tail[i] : 256;
        int kb = i < b.tail.size() && !b.tailVariable[i] ? b.tail[i] : 256;
        if (ka != kb)
            return ka - kb;
    }
    return 0;
}

bool SameBytes(const PatModule& a, const PatModule& b)
{
    return a.pattern == b.pattern && a.variable == b.variable;
}

// ---- 1. prepare the modules -------------------------------------------------------------

void PrepareModules(Build& b, const std::vector<ExcEntry>& exclusions)
{
    for (PatModule& m : b.modules) {
        if (m.names.empty())
            m.names.push_back({0, false, "?"});
    }
    b.firstVariable.assign(b.modules.size(), 0);
    b.choices.assign(b.modules.size(), Choice());
    if (exclusions.empty())
        return;
    // The file's lines by name, keyed by views of the file's own names: the first line of each
    // name, and from each line the next one of the same name.
    constexpr size_t kNone = SIZE_MAX;
    std::unordered_map<std::string_view, size_t> firstLine;
    firstLine.reserve(exclusions.size());
    std::vector<size_t> nextLine(exclusions.size(), kNone);
    for (size_t e = exclusions.size(); e-- > 0;) {
        auto [found, added] = firstLine.try_emplace(exclusions[e].name, e);
        if (!added) {
            nextLine[e] = found->second;
            found->second = e;
        }
    }
    for (size_t i = 0; i < b.modules.size(); ++i) {
        const PatModule& m = b.modules[i];
        auto found = firstLine.find(ModuleName(m));
        if (found == firstLine.end())
            continue;
        for (size_t e = found->second; e != kNone; e = nextLine[e]) {
            const ExcEntry& x = exclusions[e];
            if (x.crcLength != m.crcLength || x.crc != m.crc || x.pattern != m.pattern || x.variable != m.variable)
                continue;
            if (x.mark) {
                ++b.result.stats.modulesSelected;
            } else {
                b.choices[i].excluded = true;
                b.choices[i].group = x.group;
            }
        }
    }
}

// ---- 2. build the tree ------------------------------------------------------------------

// Module indices in tree order: patterns as the tree orders them, inside a pattern the CRC
// groups in the version's order, inside a group the order its own sort starts from.
std::vector<size_t> TreeOrder(const Build& b)
{
    const std::vector<PatModule>& modules = b.modules;
    const uint8_t version = b.version;
    static const std::string placeholderName = "?";
    // An excluded module sorts under the name its placeholder will have.
    auto sortName = [&](size_t id) -> const std::string& {
        return b.choices[id].excluded ? placeholderName : ModuleName(modules[id]);
    };
    // All 32 pattern positions packed into five numbers (9 bits each, a variable byte after
    // every fixed one, in tree order) and the CRC group into a sixth (version 10: longer CRC
    // blocks first, then ascending CRC; version 9: ascending CRC) decide nearly every comparison
    // without touching the modules, which keeps the sort of a million modules short.
    struct Entry {
        std::array<uint64_t, 6> key;
        size_t id;
    };
    size_t n = modules.size();
    std::vector<Entry> entries(n);
    for (size_t i = 0; i < n; ++i) {
        const PatModule& m = modules[i];
        std::array<uint64_t, 6> key{};
        for (size_t p = 0; p < 32; ++p)
            key[p / 7] = key[p / 7] << 9 | (m.variable[p] ? 256u : m.pattern[p]);
        key[5] = version >= 10 ? uint64_t{255u - m.crcLength} << 16 | m.crc : uint64_t{m.crc} << 8 | m.crcLength;
        entries[i] = {key, i};
    }
    std::sort(entries.begin(), entries.end(), [&](const Entry& ex, const Entry& ey) {
        for (size_t k = 0; k < ex.key.size(); ++k)
            if (ex.key[k] != ey.key[k])
                return ex.key[k] < ey.key[k];
        // The version 10 tool starts a group's sort from name order, the version 9 tool from
        // input order.
        if (version >= 10) {
            int byName = sortName(ex.id).compare(sortName(ey.id));
            if (byName != 0)
                return byName < 0;
        }
        return ex.id < ey.id;
    });
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i)
        order[i] = entries[i].id;
    return order;
}

// ---- 3. order a leaf --------------------------------------------------------------------

// The same module read twice (same name, same bytes: the same object in two libraries, say)
// is one module with the names of both: the one read first, in its place.
void MergeRepeats(Build& b, std::vector<size_t>& ids)
{
    if (ids.size() < 2)
        return;
    // Positions in ids, sorted so that repeats become neighbours, first occurrence first.
    std::vector<size_t> byContent(ids.size());
    std::iota(byContent.begin(), byContent.end(), size_t{0});
    // Cheap fields first: only which modules end up neighbours matters, not in what order.
    auto content = [&](size_t a, size_t c) {
        const PatModule& x = b.modules[ids[a]];
        const PatModule& y = b.modules[ids[c]];
        if (x.length != y.length)
            return x.length < y.length;
        if (x.crcLength != y.crcLength || x.crc != y.crc)
            return x.crcLength != y.crcLength ? x.crcLength < y.crcLength : x.crc < y.crc;
        int name = ModuleName(x).compare(ModuleName(y));
        if (name != 0)
            return name < 0;
        int tail = CompareTails(b, ids[a], ids[c]);
        if (tail != 0)
            return tail < 0;
        return ids[a] < ids[c];
    };
    std::sort(byContent.begin(), byContent.end(), content);
    std::vector<char> gone(ids.size(), 0);
    bool any = false;
    for (size_t i = 0; i < byContent.size();) {
        PatModule& first = b.modules[ids[byContent[i]]];
        size_t j = i + 1;
        for (; j < byContent.size(); ++j) {
            PatModule& m = b.modules[ids[byContent[j]]];
            // (first's names grow here: its name is looked up anew each time)
            bool plainTails = b.firstVariable[ids[byContent[i]]] == first.tail.size() &&
                              b.firstVariable[ids[byContent[j]]] == m.tail.size();
            if (ModuleName(m) != ModuleName(first) || m.length != first.length || m.crcLength != first.crcLength ||
                m.crc != first.crc || m.tail != first.tail || (!plainTails && m.tailVariable != first.tailVariable))
                break;
            // The repeat leaves the build: its names move over.
            first.names.insert(first.names.end(), std::make_move_iterator(m.names.begin()),
                               std::make_move_iterator(m.names.end()));
            gone[byContent[j]] = 1;
            ++b.result.stats.duplicatesMerged;
            any = true;
        }
        i = j;
    }
    if (!any)
        return;
    std::vector<size_t> kept;
    for (size_t i = 0; i < ids.size(); ++i)
        if (!gone[i])
            kept.push_back(ids[i]);
    ids = std::move(kept);
}

void CollapseExclusions(Build& b, std::vector<size_t>& ids);

// The selection sort the version 9 tool uses for up to 8 elements: again and again the first
// largest of the rest goes to its end, so equal elements come out rotated.
template <typename Compare>
void SelectionSortToEnd(std::vector<size_t>& a, std::ptrdiff_t lo, std::ptrdiff_t hi, Compare cmp)
{
    for (; hi > lo; --hi) {
        std::ptrdiff_t max = lo;
        for (std::ptrdiff_t p = lo + 1; p <= hi; ++p)
            if (cmp(a[p], a[max]) > 0)
                max = p;
        std::swap(a[max], a[hi]);
    }
}

// One step of KitSort on a[lo..hi] (more than 8 elements): the median of three goes to the
// middle, the elements not above it before those above it, and the runs equal to it are
// skipped. What is left to sort: a[lo..down] and a[up..hi].
template <typename Compare>
void PartitionAroundMedian(std::vector<size_t>& a, std::ptrdiff_t lo, std::ptrdiff_t hi, Compare cmp,
                           std::ptrdiff_t& down, std::ptrdiff_t& up)
{
    std::ptrdiff_t mid = lo + (hi - lo + 1) / 2;
    if (cmp(a[lo], a[mid]) > 0)
        std::swap(a[lo], a[mid]);
    if (cmp(a[lo], a[hi]) > 0)
        std::swap(a[lo], a[hi]);
    if (cmp(a[mid], a[hi]) > 0)
        std::swap(a[mid], a[hi]);
    up = lo;
    down = hi;
    for (;;) {
        if (mid > up) {
            do
                ++up;
            while (up < mid && cmp(a[up], a[mid]) <= 0);
        }
        if (mid <= up) {
            do
                ++up;
            while (up <= hi && cmp(a[up], a[mid]) <= 0);
        }
        do
            --down;
        while (down > mid && cmp(a[down], a[mid]) > 0);
        if (down < up)
            break;
        std::swap(a[up], a[down]);
        if (mid == down)
            mid = up;
    }
    ++down;
    if (mid < down) {
        do
            --down;
        while (down > mid && cmp(a[down], a[mid]) == 0);
    }
    if (mid >= down) {
        do
            --down;
        while (down > lo && cmp(a[down], a[mid]) == 0);
    }
}

// The order the version 9 tool leaves a leaf's modules in: a quicksort on the median of three
// that skips runs equal to the median and sorts parts of up to 8 elements as above. It is not
// stable, and byte-identical output depends on how it moves equal elements. cmp returns
// negative, zero or positive.
template <typename Compare>
void KitSort(std::vector<size_t>& a, Compare cmp)
{
    if (a.size() < 2)
        return;
    std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> pending;
    std::ptrdiff_t lo = 0, hi = static_cast<std::ptrdiff_t>(a.size()) - 1;
    for (;;) {
        if (hi - lo + 1 <= 8) {
            SelectionSortToEnd(a, lo, hi, cmp);
        } else {
            std::ptrdiff_t down = 0, up = 0;
            PartitionAroundMedian(a, lo, hi, cmp, down, up);
            // The smaller side first; the larger waits.
            if (down - lo >= hi - up) {
                if (lo < down)
                    pending.push_back({lo, down});
                if (up < hi) {
                    lo = up;
                    continue;
                }
            } else {
                if (up < hi)
                    pending.push_back({up, hi});
                if (lo < down) {
                    hi = down;
                    continue;
                }
            }
        }
        if (pending.empty())
            return;
        lo = pending.back().first;
        hi = pending.back().second;
        pending.pop_back();
    }
}

// Version 9: repeats merged and excluded groups collapsed, then the whole leaf in the tool's own
// sort by CRC, CRC length and tail, from input order. Version 10 does the same for each CRC
// group on its own, sorting it stably (OrderGroup).
void OrderLeaf(Build& b, std::vector<size_t>& ids)
{
    if (b.version >= 10)
        return;
    std::sort(ids.begin(), ids.end());
    MergeRepeats(b, ids);
    CollapseExclusions(b, ids);
    KitSort(ids, [&](size_t x, size_t y) {
        const PatModule& a = b.modules[x];
        const PatModule& c = b.modules[y];
        if (a.crc != c.crc)
            return a.crc < c.crc ? -1 : 1;
        if (a.crcLength != c.crcLength)
            return a.crcLength < c.crcLength ? -1 : 1;
        return CompareTails(b, x, y);
    });
}

// Version 10: a CRC group stably sorted by its tails, a variable byte after every fixed one,
// from name order.
void OrderGroup(const Build& b, std::vector<size_t>& ids)
{
    std::stable_sort(ids.begin(), ids.end(),
                     [&](size_t x, size_t y) { return CompareTails(b, x, y) < 0; });
}

// Each group of the exclusions file leaves one placeholder in a CRC group, whether one of its
// lines was marked or not: its module read first, which lends it the offsets and flags of its
// names and its references. The others go before any tail byte is looked at.
void CollapseExclusions(Build& b, std::vector<size_t>& ids)
{
    std::unordered_map<size_t, size_t> standIn;   // the file's group -> its module read first
    for (size_t id : ids) {
        const Choice& c = b.choices[id];
        if (!c.excluded)
            continue;
        ++b.result.stats.modulesExcluded;
        auto found = standIn.find(c.group);
        if (found == standIn.end())
            standIn[c.group] = id;
        else
            found->second = std::min(found->second, id);
    }
    if (standIn.empty())
        return;
    for (const auto& entry : standIn)
        b.choices[entry.second].standsIn = true;
    b.result.stats.groupsExcluded += standIn.size();
    ids.erase(std::remove_if(ids.begin(), ids.end(),
                             [&](size_t id) { return b.choices[id].excluded && !b.choices[id].standsIn; }),
              ids.end());
}

// ---- 4. separate a group by tails and references ----------------------------------------

// The tail position to split set at: one where all of set's modules have fixed bytes and these
// differ. The version 9 tool splits at the first such position, the version 10 tool at the one
// that separates the most modules (the first of them on ties). False where there is none.
bool SplitPosition(const Build& b, const std::vector<size_t>& set, size_t& position)
{
    size_t bestPosition = 0, bestCount = 1;
    size_t enough = b.version < 10 ? 2 : set.size();
    size_t limit = SIZE_MAX;
    for (size_t id : set)
        limit = std::min(limit, b.modules[id].tail.size());
    for (size_t p = 0; p < limit && bestCount < enough; ++p) {
        // Most positions hold one fixed value in every module (repeats of one function agree
        // everywhere): told at once, before the value table is cleared.
        bool fixed = true, same = true;
        for (size_t id : set) {
            if (b.modules[id].tailVariable[p]) {
                fixed = false;
                break;
            }
            same = same && b.modules[id].tail[p] == b.modules[set[0]].tail[p];
        }
        if (!fixed || same)
            continue;
        bool seen[256] = {};
        size_t count = 0;
        for (size_t id : set) {
            uint8_t v = b.modules[id].tail[p];
            count += !seen[v];
            seen[v] = true;
        }
        if (count > bestCount) {
            bestCount = count;
            bestPosition = p;
        }
    }
    position = bestPosition;
    return bestCount >= 2;
}

// The parts of part that its modules' values at tail position make, each module's path grown
// by its value there, pushed so that they are taken in the order their values first appear.
void PushSplit(const Build& b, const Part& part, size_t position, std::vector<Part>& stack)
{
    const std::vector<size_t>& set = part.ids;
    std::vector<uint8_t> values;
    for (size_t id : set) {
        uint8_t v = b.modules[id].tail[position];
        if (std::find(values.begin(), values.end(), v) == values.end())
            values.push_back(v);
    }
    for (size_t i = values.size(); i-- > 0;) {
        Part sub;
        for (size_t k = 0; k < set.size(); ++k) {
            if (b.modules[set[k]].tail[position] != values[i])
                continue;
            sub.ids.push_back(set[k]);
            sub.ranks.push_back(part.ranks[k]);
            sub.paths.push_back(part.paths[k]);
            sub.paths.back().push_back({static_cast<uint32_t>(position), values[i]});
        }
        stack.push_back(std::move(sub));
    }
}

// Splits a sorted group at a tail position where all its modules have fixed bytes and these
// differ, again and again in each part, collecting (position, value) pairs on the
// way. Done with a stack: a long chain of splits must not use up the call stack.
std::vector<Part> SeparateByTails(const Build& b, const std::vector<size_t>& ids)
{
    Part whole;
    whole.ids = ids;
    whole.ranks.resize(ids.size());
    std::iota(whole.ranks.begin(), whole.ranks.end(), size_t{0});
    whole.paths.resize(ids.size());
    std::vector<Part> done;
    std::vector<Part> stack;
    stack.push_back(std::move(whole));
    while (!stack.empty()) {
        Part part = std::move(stack.back());
        stack.pop_back();
        size_t position = 0;
        if (part.ids.size() > 1 && SplitPosition(b, part.ids, position))
            PushSplit(b, part, position, stack);
        else
            done.push_back(std::move(part));
    }
    return done;
}

// The modules of a part that the signature keeps: repeats of one name are one module (the
// later stands for both, with the names of all of them), and a module without a name ("?")
// gives way to any named module it cannot be told from, and to a placeholder: the excluded
// modules it gave way to before their group was excluded are still there, in it. (Were it kept,
// it would collide anew beside the placeholder, and the exclusions cycle would not end.)
std::vector<Candidate> SettleNames(Build& b, const Part& part)
{
    const std::vector<size_t>& set = part.ids;
    auto candidate = [&](size_t k) {
        return Candidate{set[k], part.ranks[k], &part.paths[k], {}, b.choices[set[k]].standsIn};
    };
    if (set.size() == 1)
        return {candidate(0)};  // most modules: alone, nothing to tell apart
    std::vector<Candidate> kept;
    std::unordered_map<std::string_view, size_t> byName;   // name -> place in kept
    bool named = false;
    for (size_t k = 0; k < set.size(); ++k) {
        if (b.choices[set[k]].standsIn) {
            kept.push_back(candidate(k));
            named = true;
            continue;
        }
        std::string_view name = ModuleName(b.modules[set[k]]);
        named = named || name != "?";
        auto found = byName.find(name);
        if (found == byName.end()) {
            byName[name] = kept.size();
            kept.push_back(candidate(k));
            continue;
        }
        Candidate& same = kept[found->second];
        std::vector<PatName> names = b.modules[set[k]].names;
        const std::vector<PatName>& earlier = CandidateNames(b, same);
        names.insert(names.end(), earlier.begin(), earlier.end());
        same = candidate(k);
        same.merged = std::move(names);
        ++b.result.stats.duplicatesMerged;
    }
    if (named) {
        kept.erase(std::remove_if(kept.begin(), kept.end(),
                                  [&](const Candidate& c) { return !c.placeholder && ModuleName(b.modules[c.id]) == "?"; }),
                   kept.end());
    }
    return kept;
}

// For each candidate, the lowest-offset reference whose (offset, name) no other candidate
// has, or null. How a negative offset is stored in a signature is not known, so such
// references are never used.
// A placeholder never leaves a named module without a reference: a named module that has
// none of its own among all candidates takes the lowest one that no other named module has,
// even if a placeholder has it too (the placeholder then needs one of its own). Without this, a
// module that references told apart before its collision group was excluded could collide
// anew beside the group's placeholder, and the exclusions cycle would not end.
std::vector<const PatRef*> UniqueReferences(const Build& b, const std::vector<Candidate>& candidates)
{
    // Keys view the modules' own names.
    using Key = std::pair<int64_t, std::string_view>;
    struct KeyHash {
        size_t operator()(const Key& k) const
        {
            return std::hash<std::string_view>()(k.second) ^ std::hash<int64_t>()(k.first) * 0x9E3779B97F4A7C15u;
        }
    };
    struct Owners {
        size_t named = 0, placeholders = 0;
    };
    std::unordered_map<Key, Owners, KeyHash> owners;   // (offset, name) -> candidates that have it
    std::vector<Key> keys;
    for (const Candidate& c : candidates) {
        keys.clear();
        for (const PatRef& r : b.modules[c.id].refs)
            keys.emplace_back(r.offset, r.name);
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        for (const Key& k : keys)
            ++(c.placeholder ? owners[k].placeholders : owners[k].named);
    }
    auto lowest = [&](const Candidate& c, bool amongNamed) {
        const PatRef* found = nullptr;
        for (const PatRef& r : b.modules[c.id].refs) {
            if (r.offset < 0 || (found && r.offset >= found->offset))
                continue;
            const Owners& o = owners[Key(r.offset, r.name)];
            if ((amongNamed ? o.named : o.named + o.placeholders) == 1)
                found = &r;
        }
        return found;
    };
    std::vector<const PatRef*> found(candidates.size(), nullptr);
    for (size_t k = 0; k < candidates.size(); ++k) {
        found[k] = lowest(candidates[k], false);
        if (!found[k] && !candidates[k].placeholder)
            found[k] = lowest(candidates[k], true);
    }
    return found;
}

// Made once per candidate, the last use of its names: they are moved, not copied.
SigModule MakeModule(Build& b, Candidate& c)
{
    PatModule& m = b.modules[c.id];
    SigModule out;
    out.crcLength = m.crcLength;
    out.crc = m.crc;
    out.length = m.length;
    out.names = PrepareNames(std::move(c.merged.empty() ? m.names : c.merged));
    if (c.placeholder) {
        // The excluded group keeps its place and the offsets of its names, but no name.
        for (SigName& n : out.names) {
            n.name = "?";
            n.flags |= kNameCollision;
        }
    }
    out.tail = *c.path;
    return out;
}

std::vector<ExcEntry> CollisionLines(const Build& b, const std::vector<Candidate>& candidates)
{
    std::vector<ExcEntry> lines;
    std::unordered_map<std::string, bool> listed;
    for (const Candidate& c : candidates) {
        const PatModule& m = b.modules[c.id];
        const std::string& name = ModuleName(m);
        if (listed[name])
            continue;
        listed[name] = true;
        ExcEntry e;
        e.name = name;
        e.crcLength = m.crcLength;
        e.crc = m.crc;
        e.pattern = m.pattern;
        e.variable = m.variable;
        lines.push_back(std::move(e));
    }
    return lines;
}

// A candidate into the output, carrying ref when it has one.
void Place(Build& b, Candidate& c, const PatRef* ref, std::vector<Placed>& out)
{
    SigModule m = MakeModule(b, c);
    if (ref)
        m.refs.push_back({static_cast<uint32_t>(ref->offset), ref->name});
    out.push_back({c.rank, std::move(m)});
}

// The candidates of a part into the output. A placeholder that no reference of its own tells
// from the others goes (again and again, as each one gone may leave others alone); a single
// module left is written as it is. Otherwise each module that has a reference no other one has
// carries it, and those without one collide (go to unresolved), even a single one: alone it
// would stand for all the others' code. The version 9 tool has the whole part collide then.
// keepBare: the version 9 tool lets a placeholder go only in the first CRC group of its leaf; in a
// later one the placeholder stays, bare (placeholders nothing tells apart are one), and the named
// modules beside it are told apart among themselves.
void SeparateByReferences(Build& b, std::vector<Candidate> candidates, bool keepBare, std::vector<Placed>& out,
                          std::vector<Candidate>& unresolved)
{
    std::vector<const PatRef*> refs;
    bool bareWritten = false;
    for (;;) {
        if (candidates.size() == 1) {
            Place(b, candidates[0], nullptr, out);
            return;
        }
        refs = UniqueReferences(b, candidates);
        size_t kept = 0;
        for (size_t k = 0; k < candidates.size(); ++k) {
            if (refs[k] || !candidates[k].placeholder) {
                if (kept++ != k)
                    candidates[kept - 1] = std::move(candidates[k]);
            } else if (keepBare && !bareWritten) {
                Place(b, candidates[k], nullptr, out);
                bareWritten = true;
            }
        }
        if (kept == candidates.size())
            break;
        candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(kept), candidates.end());
    }
    if (candidates.empty())
        return;
    if (b.version < 10 && std::find(refs.begin(), refs.end(), nullptr) != refs.end()) {
        // The version 9 tool lists the whole part when references do not tell every module
        // apart.
        unresolved.insert(unresolved.end(), candidates.begin(), candidates.end());
        return;
    }
    for (size_t k = 0; k < candidates.size(); ++k) {
        if (!refs[k]) {
            unresolved.push_back(candidates[k]);
            continue;
        }
        Place(b, candidates[k], refs[k], out);
    }
}

// A lone module (an excluded group's placeholder too) that few fixed bytes describe also
// carries the first name it refers to.
void AddLoneReference(const PatModule& pat, SigModule& m)
{
    size_t fixed = m.crcLength;
    for (size_t i = 0; i < 32; ++i)
        fixed += !pat.variable[i];
    // Counted only as far as the threshold: tails run to thousands of bytes.
    for (size_t i = 0; i < pat.tail.size() && fixed < kFewFixedBytes; ++i)
        fixed += !pat.tailVariable[i];
    if (fixed >= kFewFixedBytes || !m.refs.empty())
        return;
    for (const PatRef& r : pat.refs) {
        if (r.offset >= 0) {
            m.refs.push_back({static_cast<uint32_t>(r.offset), r.name});
            return;
        }
    }
}

// One CRC group (ids in the order the group's sort starts from) into the leaf's module list.
// ids may be reordered and shortened. firstOfLeaf: no CRC group comes before it in its leaf.
void BuildGroup(Build& b, std::vector<size_t>& ids, bool firstOfLeaf, std::vector<SigModule>& leafModules)
{
    if (ids.size() == 1 && !b.choices[ids[0]].excluded) {
        // Most groups: one module, nothing to tell apart (the steps below would give the same).
        static const std::vector<SigTailByte> noTail;
        Candidate alone{ids[0], 0, &noTail, {}, false};
        SigModule m = MakeModule(b, alone);
        AddLoneReference(b.modules[ids[0]], m);
        leafModules.push_back(std::move(m));
        return;
    }
    if (b.version >= 10) {
        // Version 9 did these for the whole leaf (OrderLeaf).
        MergeRepeats(b, ids);
        CollapseExclusions(b, ids);
        OrderGroup(b, ids);
    }
    std::vector<Placed> placed;
    std::vector<Candidate> unresolved;
    bool keepBare = b.version < 10 && !firstOfLeaf;
    for (const Part& part : SeparateByTails(b, ids))
        SeparateByReferences(b, SettleNames(b, part), keepBare, placed, unresolved);
    // What collides anywhere in the CRC group is listed as one group.
    if (!unresolved.empty())
        b.result.collisions.push_back(CollisionLines(b, unresolved));
    std::sort(placed.begin(), placed.end(), [](const Placed& x, const Placed& y) { return x.rank < y.rank; });
    if (placed.size() == 1)
        AddLoneReference(b.modules[ids[placed[0].rank]], placed[0].module);
    for (Placed& p : placed)
        leafModules.push_back(std::move(p.module));
}

// What the signature needs of these modules is in the leaf now: their names, references and
// tails go, which keeps a big build within its memory.
void Release(PatModule& m)
{
    std::vector<PatName>().swap(m.names);
    std::vector<PatRef>().swap(m.refs);
    std::vector<uint8_t>().swap(m.tail);
    std::vector<bool>().swap(m.tailVariable);
}

// The leaf of the modules order[begin, end) (one pattern), its CRC groups in tree order.
void BuildLeaf(Build& b, const std::vector<size_t>& order, size_t begin, size_t end)
{
    SigLeaf leaf;
    leaf.pattern = b.modules[order[begin]].pattern;
    leaf.variable = b.modules[order[begin]].variable;
    std::vector<size_t>& ids = b.leafIds;
    ids.assign(order.begin() + static_cast<std::ptrdiff_t>(begin), order.begin() + static_cast<std::ptrdiff_t>(end));
    if (ids.size() > 1) {
        // Tails are compared only inside a leaf.
        for (size_t id : ids) {
            const std::vector<bool>& variable = b.modules[id].tailVariable;
            b.firstVariable[id] = static_cast<size_t>(std::find(variable.begin(), variable.end(), true) - variable.begin());
        }
    }
    OrderLeaf(b, ids);
    leaf.modules.reserve(ids.size());   // at most one module each
    for (size_t i = 0; i < ids.size();) {
        const PatModule& g = b.modules[ids[i]];
        size_t j = i;
        while (j < ids.size() && b.modules[ids[j]].crcLength == g.crcLength && b.modules[ids[j]].crc == g.crc)
            ++j;
        b.groupIds.assign(ids.begin() + static_cast<std::ptrdiff_t>(i), ids.begin() + static_cast<std::ptrdiff_t>(j));
        BuildGroup(b, b.groupIds, i == 0, leaf.modules);
        for (size_t k = i; k < j; ++k)
            Release(b.modules[ids[k]]);
        i = j;
    }
    if (!leaf.modules.empty()) {
        b.result.stats.modulesWritten += leaf.modules.size();
        b.result.leaves.push_back(std::move(leaf));
    }
}

}  // namespace

const std::string& ModuleName(const PatModule& m)
{
    const PatName* lowest = &m.names.front();
    for (const PatName& n : m.names)
        if (n.offset < lowest->offset)
            lowest = &n;
    return lowest->name;
}

std::vector<SigName> PrepareNames(std::vector<PatName> names)
{
    if (names.size() == 1)
        return {{names[0].offset, static_cast<uint8_t>(names[0].local ? kNameLocal : 0), std::move(names[0].name)}};
    std::vector<size_t> order(names.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // By offset, in listed order where offsets are equal (the place breaks ties: no buffer).
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return names[a].offset != names[b].offset ? names[a].offset < names[b].offset : a < b;
    });
    std::vector<SigName> out;
    out.reserve(names.size());
    for (size_t i = 0; i < order.size();) {
        size_t j = i;
        size_t pick = order[i];
        for (; j < order.size() && names[order[j]].offset == names[order[i]].offset; ++j) {
            if (names[pick].local && !names[order[j]].local)
                pick = order[j];
        }
        out.push_back({names[pick].offset, static_cast<uint8_t>(names[pick].local ? kNameLocal : 0),
                       std::move(names[pick].name)});
        i = j;
    }
    return out;
}

void BuildSignature(std::vector<PatModule> modules, const std::vector<ExcEntry>& exclusions, uint8_t version,
                    BuildResult& result)
{
    result = BuildResult();
    result.stats.modulesRead = modules.size();
    auto noFixedByte = [](const PatModule& m) {
        return std::all_of(m.variable.begin(), m.variable.end(), [](bool v) { return v; });
    };
    auto gone = std::remove_if(modules.begin(), modules.end(), noFixedByte);
    result.stats.modulesWithoutFixedByte = static_cast<size_t>(modules.end() - gone);
    modules.erase(gone, modules.end());
    Build b{modules, {}, {}, version, result, {}, {}};
    PrepareModules(b, exclusions);
    std::vector<size_t> order = TreeOrder(b);
    for (size_t i = 0; i < order.size();) {
        size_t j = i + 1;
        while (j < order.size() && SameBytes(modules[order[j]], modules[order[i]]))
            ++j;
        BuildLeaf(b, order, i, j);
        i = j;
    }
    result.stats.leaves = result.leaves.size();
}

}  // namespace flair

namespace flair {

std::string FormatBuildReport(const std::vector<InputSummary>& inputs, const BuildResult& result,
                              const std::string& exclusionsRead, const std::string& exclusionsWritten)
{
    const BuildStats& s = result.stats;
    std::string text = "sigmake report\r\n\r\ninputs:\r\n";
    for (const InputSummary& in : inputs)
        text += "  " + in.path + ": " + std::to_string(in.modules) + " modules\r\n";
    text += "exclusions read: " + (exclusionsRead.empty() ? std::string("none") : exclusionsRead) + "\r\n";
    text += "modules read: " + std::to_string(s.modulesRead) + "\r\n";
    text += "duplicates merged: " + std::to_string(s.duplicatesMerged) + "\r\n";
    text += "modules excluded: " + std::to_string(s.modulesExcluded) + "\r\n";
    text += "modules selected: " + std::to_string(s.modulesSelected) + "\r\n";
    text += "groups excluded as '?': " + std::to_string(s.groupsExcluded) + "\r\n";
    text += "modules left out, no fixed byte in their pattern: " + std::to_string(s.modulesWithoutFixedByte) + "\r\n";
    text += "modules placed in the tree: " + std::to_string(s.modulesWritten) + " in " + std::to_string(s.leaves) +
            " leaves\r\n";
    text += "unresolved collision groups: " + std::to_string(result.collisions.size());
    if (!result.collisions.empty())
        text += " (listed in " + exclusionsWritten + "; no signature file written)";
    text += "\r\n";
    for (size_t g = 0; g < result.collisions.size(); ++g) {
        const std::vector<ExcEntry>& group = result.collisions[g];
        std::string line = FormatExcLine(group.front());
        text += "\r\ngroup " + std::to_string(g + 1) + ": " + line.substr(line.find('\t') + 1) + "\r\n";
        for (const ExcEntry& e : group)
            text += "  " + e.name + "\r\n";
    }
    return text;
}

}  // namespace flair
