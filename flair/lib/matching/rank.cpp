/*
 * Ranks signatures by how much evidence each gives that its library is linked into the program.
 * TallySignature is called once per signature: it records matched pairs, distinct modules and
 * covered bytes, and packs every name the signature gives into a byte stream of address steps,
 * module and an index into a per-signature list of name hashes. RankTallied then merges all
 * signatures' streams in address order, marks the names only one signature gives at an address,
 * weighs each module that gave a name, sets the verdicts and sorts. It empties the tally's
 * streams, so it runs once per tally; RankTable and RankJson render its result.
 */
#include "matching/rank.h"

#include "io/readbytes.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <queue>
#include <tuple>
#include <unordered_map>

namespace flair {

namespace {

// A name as the tally keeps it (FNV-1a, 64 bits).
uint64_t NameHash(const std::string& name)
{
    uint64_t hash = 0xCBF29CE484222325u;
    for (char ch : name)
        hash = (hash ^ static_cast<uint8_t>(ch)) * 0x100000001B3u;
    return hash;
}

// Reads one signature's packed names in order.
struct GivenReader {
    std::vector<uint8_t>::const_iterator at, end;
    uint64_t address = 0;
    uint32_t module = 0, index = 0;

    // The next name, false when there is none.
    bool Next()
    {
        if (at == end)
            return false;
        // Addresses are stored as steps from the previous name's address, so they are summed back
        // here; the first step is from 0, as TallySignature starts with last at 0.
        address += GetSevenBits(at);
        module = static_cast<uint32_t>(GetSevenBits(at));
        index = static_cast<uint32_t>(GetSevenBits(at));
        return true;
    }
};

// One name given at the address being counted.
struct NameHere {
    uint64_t name;   // RankTally::names
    uint32_t signature;
    uint32_t module;
};

// Counts the names, the names only one signature gives, and the evidence of each kind, going
// through every signature's names at once in address order; the tally's names are used up.
void CountNames(const std::vector<ScanSignature>& signatures, RankTally& tally, std::vector<RankEntry>& entries)
{
    std::vector<GivenReader> readers(signatures.size());
    // Per signature and module: 1, it gave a name; 2, a name only it gives.
    std::vector<std::vector<uint8_t>> gave(signatures.size());
    using Head = std::pair<uint64_t, uint32_t>;   // (address, signature)
    // A min-heap on (address, signature), so the lowest next address across all signatures comes
    // out first.
    std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads;
    for (uint32_t s = 0; s < signatures.size(); ++s) {
        gave[s].assign(signatures[s].facts.size(), 0);
        // The readers hold iterators into tally.given, which stays untouched until the merge is
        // over.
        readers[s] = {tally.given[s].begin(), tally.given[s].end()};
        if (readers[s].Next())
            heads.push({readers[s].address, s});
    }
    std::vector<NameHere> here;
    while (!heads.empty()) {
        const uint64_t address = heads.top().first;
        here.clear();
        // Takes every signature whose next name lies at this address. The inner loop takes all of
        // that signature's names at the address and pushes the signature back only if it has a
        // later name.
        while (!heads.empty() && heads.top().first == address) {
            const uint32_t s = heads.top().second;
            heads.pop();
            GivenReader& r = readers[s];
            bool more;
            do {
                here.push_back({tally.names[s][r.index], s, r.module});
                more = r.Next();
            } while (more && r.address == address);
            if (more)
                heads.push({r.address, s});
        }
        // Sorting by name and then signature groups equal names with their signatures in ascending
        // order, so the first and last of a group tell whether one signature gave them all.
        std::sort(here.begin(), here.end(), [](const NameHere& a, const NameHere& b) {
            return std::tie(a.name, a.signature) < std::tie(b.name, b.signature);
        });
        for (size_t i = 0; i < here.size();) {
            size_t j = i + 1;
            while (j < here.size() && here[j].name == here[i].name)
                ++j;
            // For example, a group given by signatures 2 and 2 is unique to signature 2, while one
            // given by 2 and 5 is unique to neither. The same name given twice by one signature
            // still counts as unique.
            const bool one = here[i].signature == here[j - 1].signature;
            for (size_t k = i; k < j; ++k) {
                RankEntry& e = entries[here[k].signature];
                ++e.names;
                e.uniqueNames += one ? 1 : 0;
                // The OR keeps bit 2 once set, so a module that gave even one unique name counts
                // toward evidence as well as shared evidence.
                gave[here[k].signature][here[k].module] |= one ? 3 : 1;
            }
            i = j;
        }
    }
    // Each module once, however often it gave a name.
    for (uint32_t s = 0; s < signatures.size(); ++s)
        for (uint32_t m = 0; m < gave[s].size(); ++m) {
            if (gave[s][m] == 0)
                continue;
            const uint32_t confirmed = ConfirmedBytes(signatures[s], m);
            // For example, 40 confirmed bytes weigh 24, and 16 or fewer weigh nothing.
            const uint64_t weight = confirmed > kEvidenceFloor ? confirmed - kEvidenceFloor : 0;
            entries[s].sharedEvidence += weight;
            entries[s].evidence += (gave[s][m] & 2) ? weight : 0;
        }
    // Frees the packed streams and hashes. The tally cannot be ranked a second time.
    tally.given = {};
    tally.names = {};
}

RankVerdict Verdict(const RankEntry& e)
{
    if (e.evidence >= kFitsEvidence)
        return RankVerdict::Fits;
    // For example, evidence 50 with shared evidence 300 gives Partly: shared names alone can reach
    // Partly but never Fits.
    if (e.evidence >= kPartlyEvidence || e.sharedEvidence >= kPartlyEvidence)
        return RankVerdict::Partly;
    return RankVerdict::No;
}

std::string Percent(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

}  // namespace

const char* RankVerdictText(RankVerdict verdict)
{
    switch (verdict) {
    case RankVerdict::Fits: return "fits";
    case RankVerdict::Partly: return "partly";
    case RankVerdict::No: return "no";
    }
    return "?";
}

uint32_t ConfirmedBytes(const ScanSignature& sig, uint32_t module)
{
    // Each set bit of the leaf pattern's variable mask marks one of the 32 pattern bytes as
    // variable, so 4 set bits give 28 fixed bytes. The tail count is the difference of consecutive
    // tailsFirst offsets, which needs an entry at module + 1.
    const uint32_t fixed = 32 - static_cast<uint32_t>(__builtin_popcount(sig.patterns[sig.moduleLeaf[module]].variable));
    return fixed + sig.facts[module].crcLength + (sig.tailsFirst[module + 1] - sig.tailsFirst[module]);
}

void TallySignature(const std::vector<ScanSignature>& signatures, uint32_t s, const ScanResult& alone,
                    RankTally& tally)
{
    // The first call sizes all three per-signature vectors, and later calls reuse them.
    if (tally.entries.size() != signatures.size()) {
        tally.entries.assign(signatures.size(), RankEntry());
        tally.given.assign(signatures.size(), {});
        tally.names.assign(signatures.size(), {});
    }
    RankEntry& e = tally.entries[s];
    e.matched = alone.modulesMatched;
    std::vector<uint32_t> distinct;
    for (const AppliedModule& a : alone.modules) {
        distinct.push_back(a.module);
        e.coveredBytes += signatures[s].modules[a.module]->length;   // applied modules do not overlap
    }
    std::sort(distinct.begin(), distinct.end());
    e.modules = static_cast<size_t>(std::unique(distinct.begin(), distinct.end()) - distinct.begin());
    std::vector<uint8_t>& packed = tally.given[s];
    std::vector<uint64_t>& names = tally.names[s];
    packed.clear();
    names.clear();
    std::unordered_map<const SigName*, uint32_t> index;   // a weak module gives its names at many places
    uint64_t last = 0;
    for (const AppliedName& n : alone.names) {   // in address order
        // One SigName pointer always gets the index it got first, so names holds each distinct
        // name once however many places it is applied.
        auto known = index.try_emplace(n.name, static_cast<uint32_t>(names.size()));
        if (known.second)
            names.push_back(NameHash(n.name->name));
        // The steps are never negative because the names arrive in ascending address order.
        PutSevenBits(packed, n.address - last);
        PutSevenBits(packed, n.from.module);
        PutSevenBits(packed, known.first->second);
        last = n.address;
    }
    // A shelf's streams are all held until ranking, so spare capacity is released.
    packed.shrink_to_fit();
    names.shrink_to_fit();
}

std::vector<RankEntry> RankTallied(const std::vector<ScanSignature>& signatures, RankTally& tally, uint64_t codeBytes)
{
    // Resized because entries is empty when no signature was tallied.
    std::vector<RankEntry> entries = std::move(tally.entries);
    entries.resize(signatures.size());
    tally.given.resize(signatures.size());   // none when no signature was tallied
    tally.names.resize(signatures.size());
    for (uint32_t s = 0; s < signatures.size(); ++s) {
        RankEntry& e = entries[s];
        e.signature = s;
        // A codeBytes of zero gives 0 rather than dividing by zero. For example, 5000 covered
        // bytes of 200000 give 2.5, shown as 2.50.
        e.coverage = codeBytes ? 100.0 * static_cast<double>(e.coveredBytes) / static_cast<double>(codeBytes) : 0.0;
    }
    CountNames(signatures, tally, entries);
    for (RankEntry& e : entries)
        e.verdict = Verdict(e);
    // The order is evidence, then shared evidence, then names, all descending, then path
    // ascending. A stable sort keeps signatures with equal paths in their input order.
    std::stable_sort(entries.begin(), entries.end(), [&](const RankEntry& a, const RankEntry& b) {
        if (a.evidence != b.evidence)
            return a.evidence > b.evidence;
        if (a.sharedEvidence != b.sharedEvidence)
            return a.sharedEvidence > b.sharedEvidence;
        if (a.names != b.names)
            return a.names > b.names;
        return signatures[a.signature].path < signatures[b.signature].path;
    });
    return entries;
}

std::vector<RankEntry> RankSignatures(const std::vector<ScanSignature>& signatures,
                                      const std::vector<ScanResult>& alone, uint64_t codeBytes)
{
    RankTally tally;
    for (uint32_t s = 0; s < signatures.size(); ++s)
        TallySignature(signatures, s, alone[s], tally);
    return RankTallied(signatures, tally, codeBytes);
}

std::string RankTable(const std::vector<RankEntry>& entries, const std::vector<ScanSignature>& signatures)
{
    char line[160];
    // The heading uses the same column widths as the rows printed below it.
    std::snprintf(line, sizeof line, "%4s %-7s %9s %8s %7s %7s %8s  %s\n", "rank", "verdict", "evidence", "modules",
                  "names", "unique", "code %", "signature (library)");
    std::string text = line;
    for (size_t i = 0; i < entries.size(); ++i) {
        const RankEntry& e = entries[i];
        const ScanSignature& sig = signatures[e.signature];
        std::snprintf(line, sizeof line, "%4zu %-7s %9llu %8zu %7zu %7zu %8s  ", i + 1, RankVerdictText(e.verdict),
                      static_cast<unsigned long long>(e.evidence), e.modules, e.names, e.uniqueNames,
                      Percent(e.coverage).c_str());
        // The path and library name pass through Printable, so control bytes read from files
        // appear as \xNN.
        text += line + Printable(sig.path) + " (" + Printable(sig.file.libraryName) + ")\n";
    }
    return text;
}

std::string RankJson(const std::vector<RankEntry>& entries, const std::vector<ScanSignature>& signatures)
{
    std::string text = "[";
    for (size_t i = 0; i < entries.size(); ++i) {
        const RankEntry& e = entries[i];
        const ScanSignature& sig = signatures[e.signature];
        // Only the first object has no comma before it, and an empty list gives "[]".
        text += i == 0 ? "\n" : ",\n";
        text += "  {\"rank\": " + std::to_string(i + 1) + ", \"file\": " + JsonString(sig.path) +
                ", \"library\": " + JsonString(sig.file.libraryName) + ", \"verdict\": \"" +
                RankVerdictText(e.verdict) + "\", \"evidence\": " + std::to_string(e.evidence) +
                ", \"shared_evidence\": " + std::to_string(e.sharedEvidence) +
                ", \"modules_matched\": " + std::to_string(e.matched) + ", \"modules\": " + std::to_string(e.modules) + ", \"names\": " + std::to_string(e.names) +
                ", \"unique_names\": " + std::to_string(e.uniqueNames) +
                ", \"covered_bytes\": " + std::to_string(e.coveredBytes) + ", \"coverage\": " + Percent(e.coverage) +
                "}";
    }
    return text + (entries.empty() ? "]\n" : "\n]\n");
}

std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", c);
            out += code;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace flair
