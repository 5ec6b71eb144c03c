#include "sigbuild.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>

namespace flair {

namespace {

// A module carries fewer fixed bytes than this (pattern + CRC block + tail): when it is alone
// in its CRC group it also gets a referenced name, or it would match too much code.
constexpr size_t kFewFixedBytes = 8;

// Tails in byte order, a variable byte after every fixed one. Past its end a tail reads as
// variable bytes, the way a short module's pattern is padded.
int CompareTails(const PatModule& a, const PatModule& b)
{
    size_t longest = std::max(a.tail.size(), b.tail.size());
    for (size_t i = 0; i < longest; ++i) {
        int ka = i < a.tail.size() && !a.tailVariable[i] ? a.tail[i] : 256;
        int kb = i < b.tail.size() && !b.tailVariable[i] ? b.tail[i] : 256;
        if (ka != kb)
            return ka - kb;
    }
    return 0;
}

struct Builder {
    std::vector<PatModule>& modules;
    std::vector<char> excluded;
    std::vector<char> selected;
    uint8_t version;
    BuildResult& result;

    // Modules of a CRC group still to be told apart: their places in the sorted group and the
    // tail bytes that set them apart from the rest so far.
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

    const std::string& FirstName(size_t id) const { return modules[id].names.front().name; }

    SigModule MakeModule(size_t id, const std::vector<SigTailByte>& path)
    {
        const PatModule& m = modules[id];
        SigModule out;
        out.crcLength = m.crcLength;
        out.crc = m.crc;
        out.length = m.length;
        out.names = PrepareNames(m.names);
        out.tail = path;
        return out;
    }

    std::vector<ExcEntry> ExcLines(const std::vector<size_t>& ids)
    {
        std::vector<ExcEntry> lines;
        std::unordered_map<std::string, bool> listed;
        for (size_t id : ids) {
            const PatModule& m = modules[id];
            if (listed[m.names.front().name])
                continue;
            listed[m.names.front().name] = true;
            ExcEntry e;
            e.name = m.names.front().name;
            e.crcLength = m.crcLength;
            e.crc = m.crc;
            e.pattern = m.pattern;
            e.variable = m.variable;
            lines.push_back(std::move(e));
        }
        return lines;
    }

    // For each module of ids, the lowest-offset reference whose (offset, name) no other module
    // of ids has, or null. How a negative offset is stored in a signature is not known, so such
    // references are never used.
    std::vector<const PatRef*> UniqueRefs(const std::vector<size_t>& ids)
    {
        std::unordered_map<std::string, size_t> owners;   // "offset name" -> modules that have it
        auto key = [](const PatRef& r) { return std::to_string(r.offset) + ' ' + r.name; };
        for (size_t id : ids) {
            std::vector<std::string> keys;
            for (const PatRef& r : modules[id].refs)
                keys.push_back(key(r));
            std::sort(keys.begin(), keys.end());
            keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
            for (const std::string& k : keys)
                ++owners[k];
        }
        std::vector<const PatRef*> found(ids.size(), nullptr);
        for (size_t k = 0; k < ids.size(); ++k) {
            for (const PatRef& r : modules[ids[k]].refs) {
                if (r.offset >= 0 && (!found[k] || r.offset < found[k]->offset) && owners[key(r)] == 1)
                    found[k] = &r;
            }
        }
        return found;
    }

    // A set of modules that no tail byte tells apart. ranks: place of each in the sorted group.
    void Resolve(const Part& part, std::vector<Placed>& out)
    {
        const std::vector<size_t>& set = part.ids;
        const std::vector<size_t>& ranks = part.ranks;
        const std::vector<std::vector<SigTailByte>>& paths = part.paths;
        if (set.size() == 1) {
            // Most modules: alone, nothing to tell apart.
            if (excluded[set[0]])
                ++result.stats.modulesExcluded;
            else
                out.push_back({ranks[0], MakeModule(set[0], paths[0])});
            return;
        }
        // A module marked in the exclusions file stands for its group; the others go.
        for (size_t k = 0; k < set.size(); ++k) {
            if (selected[set[k]]) {
                out.push_back({ranks[k], MakeModule(set[k], paths[k])});
                ++result.stats.modulesSelected;
                return;
            }
        }
        // Modules that nothing tells apart and that share their first name are one function seen
        // twice (the same object in two libraries, say): they become one module with the names
        // of all of them.
        std::vector<size_t> kept, keptRanks, keptPaths;
        std::vector<std::vector<PatName>> keptNames;
        std::unordered_map<std::string, size_t> byFirstName;
        for (size_t k = 0; k < set.size(); ++k) {
            if (excluded[set[k]]) {
                ++result.stats.modulesExcluded;
                continue;
            }
            auto found = byFirstName.find(FirstName(set[k]));
            if (found != byFirstName.end()) {
                size_t same = found->second;
                // The later module stands for both, as with the original tool.
                std::vector<PatName> names = modules[set[k]].names;
                names.insert(names.end(), keptNames[same].begin(), keptNames[same].end());
                keptNames[same] = std::move(names);
                kept[same] = set[k];
                keptRanks[same] = ranks[k];
                keptPaths[same] = k;
                ++result.stats.duplicatesMerged;
                continue;
            }
            byFirstName[FirstName(set[k])] = kept.size();
            kept.push_back(set[k]);
            keptRanks.push_back(ranks[k]);
            keptPaths.push_back(k);
            keptNames.push_back(modules[set[k]].names);
        }
        if (kept.empty()) {
            // Every module excluded. A colliding group still needs its place in the tree, so that
            // the code it matches is not given a wrong name by a looser pattern.
            bool collided = false;
            for (size_t k = 1; k < set.size(); ++k)
                collided = collided || FirstName(set[k]) != FirstName(set[0]);
            if (!collided)
                return;
            // The last module of the group stands for it, as with the original tool. The name is
            // flagged local when a local first name is in the group: the version 9 tool's rotated
            // order put such a module last in the one real case, and this keeps the flag
            // independent of the order the version writes.
            bool local = false;
            for (size_t id : set)
                local = local || modules[id].names.front().local;
            SigModule m = MakeModule(set.back(), paths.back());
            m.names.assign(1, SigName{modules[set.back()].names.front().offset,
                                      static_cast<uint8_t>(kNameCollision | (local ? kNameLocal : 0)), "?"});
            out.push_back({ranks.back(), std::move(m)});
            ++result.stats.groupsExcluded;
            return;
        }
        auto make = [&](size_t k) {
            SigModule m = MakeModule(kept[k], paths[keptPaths[k]]);
            m.names = PrepareNames(keptNames[k]);
            return m;
        };
        if (kept.size() == 1) {
            out.push_back({keptRanks[0], make(0)});
            return;
        }
        std::vector<const PatRef*> refs = UniqueRefs(kept);
        bool allFound = true;
        for (const PatRef* r : refs)
            allFound = allFound && r;
        if (!allFound) {
            result.collisions.push_back(ExcLines(kept));
            return;
        }
        for (size_t k = 0; k < kept.size(); ++k) {
            SigModule m = make(k);
            m.refs.push_back({static_cast<uint32_t>(refs[k]->offset), refs[k]->name});
            out.push_back({keptRanks[k], std::move(m)});
        }
    }

    // Splits a group at the tail position whose fixed bytes separate the most modules (the
    // first such position on ties), again and again, collecting (position, value) pairs on the
    // way. Done with a stack of parts: a long chain of splits must not use up the call stack.
    void Split(Part whole, std::vector<Placed>& out)
    {
        std::vector<Part> stack;
        stack.push_back(std::move(whole));
        while (!stack.empty()) {
            Part part = std::move(stack.back());
            stack.pop_back();
            const std::vector<size_t>& set = part.ids;
            size_t bestPosition = 0, bestCount = 1;
            if (set.size() > 1) {
                size_t limit = SIZE_MAX;
                for (size_t id : set)
                    limit = std::min(limit, modules[id].tail.size());
                for (size_t p = 0; p < limit && bestCount < set.size(); ++p) {
                    // Most positions hold one fixed value in every module (repeats of one
                    // function agree everywhere): told at once, before the value table is cleared.
                    bool fixed = true, same = true;
                    for (size_t id : set) {
                        if (modules[id].tailVariable[p]) {
                            fixed = false;
                            break;
                        }
                        same = same && modules[id].tail[p] == modules[set[0]].tail[p];
                    }
                    if (!fixed || same)
                        continue;
                    bool seen[256] = {};
                    size_t count = 0;
                    for (size_t id : set) {
                        uint8_t v = modules[id].tail[p];
                        count += !seen[v];
                        seen[v] = true;
                    }
                    if (count > bestCount) {
                        bestCount = count;
                        bestPosition = p;
                    }
                }
            }
            if (bestCount < 2) {
                Resolve(part, out);
                continue;
            }
            std::vector<uint8_t> values;
            for (size_t id : set) {
                uint8_t v = modules[id].tail[bestPosition];
                if (std::find(values.begin(), values.end(), v) == values.end())
                    values.push_back(v);
            }
            // Pushed in reverse, so the parts are taken in the order their values first appear.
            for (size_t i = values.size(); i-- > 0;) {
                Part sub;
                for (size_t k = 0; k < set.size(); ++k) {
                    if (modules[set[k]].tail[bestPosition] != values[i])
                        continue;
                    sub.ids.push_back(set[k]);
                    sub.ranks.push_back(part.ranks[k]);
                    sub.paths.push_back(part.paths[k]);
                    sub.paths.back().push_back({static_cast<uint32_t>(bestPosition), values[i]});
                }
                stack.push_back(std::move(sub));
            }
        }
    }

    // The same module read twice (same first name, same bytes: the same object in two
    // libraries, say) is one module with the names of both. It keeps the place of its first
    // occurrence, before the group is sorted.
    void MergeRepeats(std::vector<size_t>& ids)
    {
        if (ids.size() < 2)
            return;
        // Positions in ids, sorted so that repeats become neighbours, first occurrence first.
        std::vector<size_t> byContent(ids.size());
        std::iota(byContent.begin(), byContent.end(), size_t{0});
        auto content = [&](size_t a, size_t b) {
            const PatModule& x = modules[ids[a]];
            const PatModule& y = modules[ids[b]];
            int name = x.names.front().name.compare(y.names.front().name);
            if (name != 0)
                return name < 0;
            if (x.length != y.length)
                return x.length < y.length;
            int tail = CompareTails(x, y);
            if (tail != 0)
                return tail < 0;
            return a < b;
        };
        std::sort(byContent.begin(), byContent.end(), content);
        std::vector<char> gone(ids.size(), 0);
        bool any = false;
        for (size_t i = 0; i < byContent.size();) {
            PatModule& first = modules[ids[byContent[i]]];
            size_t j = i + 1;
            for (; j < byContent.size(); ++j) {
                PatModule& m = modules[ids[byContent[j]]];
                if (m.names.front().name != first.names.front().name || m.length != first.length || m.tail != first.tail ||
                    m.tailVariable != first.tailVariable)
                    break;
                first.names.insert(first.names.end(), m.names.begin(), m.names.end());
                gone[byContent[j]] = 1;
                ++result.stats.duplicatesMerged;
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

    // One CRC group (ids in the order the group's sort starts from) into the leaf's module list.
    void BuildGroup(std::vector<size_t> ids, std::vector<SigModule>& leafModules)
    {
        MergeRepeats(ids);
        auto greater = [&](size_t a, size_t b) { return CompareTails(modules[a], modules[b]) > 0; };
        if (version < 10 && ids.size() <= 8) {
            // The version 9 tool sorts small groups with a selection sort that moves the first
            // largest element to the end, so equal tails come out rotated; larger groups and the
            // version 10 tool keep their order. Byte-identical output depends on it.
            for (size_t last = ids.size(); last > 1; --last) {
                size_t max = 0;
                for (size_t i = 1; i < last; ++i)
                    if (greater(ids[i], ids[max]))
                        max = i;
                std::swap(ids[max], ids[last - 1]);
            }
        } else {
            std::stable_sort(ids.begin(), ids.end(), [&](size_t a, size_t b) { return greater(b, a); });
        }
        Part whole;
        whole.ids = ids;
        whole.ranks.resize(ids.size());
        std::iota(whole.ranks.begin(), whole.ranks.end(), size_t{0});
        whole.paths.resize(ids.size());
        std::vector<Placed> placed;
        Split(std::move(whole), placed);
        std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) { return a.rank < b.rank; });

        // A lone module (an excluded group's "?" too) that few fixed bytes describe also carries
        // the first name it refers to.
        if (placed.size() == 1) {
            SigModule& m = placed[0].module;
            const PatModule& pat = modules[ids[placed[0].rank]];
            size_t fixed = m.crcLength;
            for (size_t i = 0; i < 32; ++i)
                fixed += !pat.variable[i];
            // Counted only as far as the threshold: tails run to thousands of bytes.
            for (size_t i = 0; i < pat.tail.size() && fixed < kFewFixedBytes; ++i)
                fixed += !pat.tailVariable[i];
            if (fixed < kFewFixedBytes && m.refs.empty()) {
                for (const PatRef& r : pat.refs) {
                    if (r.offset >= 0) {
                        m.refs.push_back({static_cast<uint32_t>(r.offset), r.name});
                        break;
                    }
                }
            }
        }
        for (Placed& p : placed)
            leafModules.push_back(std::move(p.module));
    }
};

}  // namespace

std::vector<SigName> PrepareNames(const std::vector<PatName>& names)
{
    if (names.size() == 1)
        return {{names[0].offset, static_cast<uint8_t>(names[0].local ? kNameLocal : 0), names[0].name}};
    std::vector<size_t> order(names.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return names[a].offset < names[b].offset; });
    std::vector<SigName> out;
    for (size_t i = 0; i < order.size();) {
        size_t j = i;
        size_t pick = order[i];
        for (; j < order.size() && names[order[j]].offset == names[order[i]].offset; ++j) {
            if (names[pick].local && !names[order[j]].local)
                pick = order[j];
        }
        out.push_back({names[pick].offset, static_cast<uint8_t>(names[pick].local ? kNameLocal : 0), names[pick].name});
        i = j;
    }
    return out;
}

void BuildSignature(std::vector<PatModule> modules, const std::vector<ExcEntry>& exclusions, uint8_t version,
                    BuildResult& result)
{
    result = BuildResult();
    Builder b{modules, {}, {}, version, result};
    size_t n = modules.size();
    result.stats.modulesRead = n;
    b.excluded.assign(n, 0);
    b.selected.assign(n, 0);

    for (size_t i = 0; i < n; ++i) {
        if (modules[i].names.empty())
            modules[i].names.push_back({0, false, "?"});
    }

    std::unordered_map<std::string, std::vector<size_t>> byName;
    for (size_t e = 0; e < exclusions.size(); ++e)
        byName[exclusions[e].name].push_back(e);
    for (size_t i = 0; i < n; ++i) {
        PatModule& m = modules[i];
        auto found = byName.find(m.names.front().name);
        if (found == byName.end())
            continue;
        for (size_t e : found->second) {
            const ExcEntry& x = exclusions[e];
            if (x.crcLength == m.crcLength && x.crc == m.crc && x.pattern == m.pattern && x.variable == m.variable) {
                if (x.mark)
                    b.selected[i] = 1;
                else
                    b.excluded[i] = 1;
            }
        }
    }

    // Leaves in tree order; inside a leaf the CRC groups in the order each version writes them
    // (version 10: longer CRC blocks first, then ascending CRC; version 9: ascending CRC).
    // All 32 pattern positions packed into five numbers (9 bits each, in tree order) and the
    // CRC group into a sixth decide nearly every comparison without touching the modules, which
    // keeps the sort of a million modules short.
    struct Entry {
        std::array<uint64_t, 6> key;
        size_t id;
    };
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
        size_t x = ex.id, y = ey.id;
        // A group's own sort starts from this order, and keeps (or, in small version 9 groups,
        // rotates) it for equal tails: the version 10 tool starts from name order, the
        // version 9 tool from input order.
        if (version >= 10) {
            int byName = modules[x].names.front().name.compare(modules[y].names.front().name);
            if (byName != 0)
                return byName < 0;
        }
        return x < y;
    });
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i)
        order[i] = entries[i].id;
    std::vector<Entry>().swap(entries);

    for (size_t i = 0; i < order.size();) {
        const PatModule& first = modules[order[i]];
        SigLeaf leaf;
        leaf.pattern = first.pattern;
        leaf.variable = first.variable;
        size_t j = i;
        while (j < order.size() && modules[order[j]].pattern == first.pattern && modules[order[j]].variable == first.variable) {
            const PatModule& g = modules[order[j]];
            std::vector<size_t> group;
            while (j < order.size() && modules[order[j]].pattern == first.pattern && modules[order[j]].variable == first.variable &&
                   modules[order[j]].crcLength == g.crcLength && modules[order[j]].crc == g.crc)
                group.push_back(order[j++]);
            b.BuildGroup(group, leaf.modules);
            // What the signature needs of these modules is in the leaf now: their names,
            // references and tails go, which keeps a big build within its memory.
            for (size_t id : group) {
                PatModule& m = modules[id];
                std::vector<PatName>().swap(m.names);
                std::vector<PatRef>().swap(m.refs);
                std::vector<uint8_t>().swap(m.tail);
                std::vector<bool>().swap(m.tailVariable);
            }
        }
        if (!leaf.modules.empty()) {
            result.stats.modulesWritten += leaf.modules.size();
            result.leaves.push_back(std::move(leaf));
        }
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
