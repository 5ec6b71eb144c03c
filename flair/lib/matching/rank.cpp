#include "matching/rank.h"

#include "io/readbytes.h"

#include <algorithm>
#include <cstdio>
#include <tuple>

namespace flair {

namespace {

// Counts the names, the names only one signature gives, and the evidence of each kind; the names
// are used up.
void CountNames(const std::vector<ScanSignature>& signatures, std::deque<GivenName>& names,
                std::vector<RankEntry>& entries)
{
    std::sort(names.begin(), names.end(), [](const GivenName& a, const GivenName& b) {
        return std::tie(a.address, *a.name, a.signature) < std::tie(b.address, *b.name, b.signature);
    });
    for (size_t i = 0; i < names.size();) {
        size_t j = i + 1;
        while (j < names.size() && names[j].address == names[i].address && *names[j].name == *names[i].name)
            ++j;
        bool one = true;
        for (size_t k = i + 1; k < j && one; ++k)
            one = names[k].signature == names[i].signature;
        for (size_t k = i; k < j; ++k) {
            RankEntry& e = entries[names[k].signature];
            ++e.names;
            e.uniqueNames += one ? 1 : 0;
            names[k].alone = one;
        }
        i = j;
    }
    // Each module once: the last of its names in this order tells whether one is the signature's alone.
    std::sort(names.begin(), names.end(), [](const GivenName& a, const GivenName& b) {
        return std::make_tuple(a.signature, a.module, a.alone) < std::make_tuple(b.signature, b.module, b.alone);
    });
    for (size_t i = 0; i < names.size(); ++i) {
        const GivenName& n = names[i];
        if (i + 1 < names.size() && names[i + 1].signature == n.signature && names[i + 1].module == n.module)
            continue;
        const uint32_t confirmed = ConfirmedBytes(signatures[n.signature], n.module);
        const uint64_t weight = confirmed > kEvidenceFloor ? confirmed - kEvidenceFloor : 0;
        entries[n.signature].sharedEvidence += weight;
        entries[n.signature].evidence += n.alone ? weight : 0;
    }
    names = std::deque<GivenName>();
}

RankVerdict Verdict(const RankEntry& e)
{
    if (e.evidence >= kFitsEvidence)
        return RankVerdict::Fits;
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
    const SigLeaf& leaf = sig.file.leaves[sig.moduleLeaf[module]];
    const SigModule& m = *sig.modules[module];
    uint32_t fixed = static_cast<uint32_t>(std::count(leaf.variable.begin(), leaf.variable.end(), false));
    return fixed + m.crcLength + static_cast<uint32_t>(m.tail.size());
}

void TallySignature(const std::vector<ScanSignature>& signatures, uint32_t s, const ScanResult& alone,
                    RankTally& tally)
{
    if (tally.entries.size() != signatures.size())
        tally.entries.assign(signatures.size(), RankEntry());
    RankEntry& e = tally.entries[s];
    e.matched = alone.modulesMatched;
    std::vector<uint32_t> distinct;
    for (const AppliedModule& a : alone.modules) {
        distinct.push_back(a.module);
        e.coveredBytes += signatures[s].modules[a.module]->length;   // applied modules do not overlap
    }
    std::sort(distinct.begin(), distinct.end());
    e.modules = static_cast<size_t>(std::unique(distinct.begin(), distinct.end()) - distinct.begin());
    for (const AppliedName& n : alone.names)
        tally.names.push_back({n.address, &n.name->name, s, n.from.module, 0});
}

std::vector<RankEntry> RankTallied(const std::vector<ScanSignature>& signatures, RankTally& tally, uint64_t codeBytes)
{
    std::vector<RankEntry> entries = std::move(tally.entries);
    entries.resize(signatures.size());
    for (uint32_t s = 0; s < signatures.size(); ++s) {
        RankEntry& e = entries[s];
        e.signature = s;
        e.coverage = codeBytes ? 100.0 * static_cast<double>(e.coveredBytes) / static_cast<double>(codeBytes) : 0.0;
    }
    CountNames(signatures, tally.names, entries);
    for (RankEntry& e : entries)
        e.verdict = Verdict(e);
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
    std::snprintf(line, sizeof line, "%4s %-7s %9s %8s %7s %7s %8s  %s\n", "rank", "verdict", "evidence", "modules",
                  "names", "unique", "code %", "signature (library)");
    std::string text = line;
    for (size_t i = 0; i < entries.size(); ++i) {
        const RankEntry& e = entries[i];
        const ScanSignature& sig = signatures[e.signature];
        std::snprintf(line, sizeof line, "%4zu %-7s %9llu %8zu %7zu %7zu %8s  ", i + 1, RankVerdictText(e.verdict),
                      static_cast<unsigned long long>(e.evidence), e.modules, e.names, e.uniqueNames,
                      Percent(e.coverage).c_str());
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
