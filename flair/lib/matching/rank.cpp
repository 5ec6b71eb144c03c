#include "matching/rank.h"

#include "io/readbytes.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <tuple>
#include <unordered_map>

namespace flair {

namespace {

// One name a signature applied alone: where, what, whose.
struct GivenName {
    uint64_t address;
    std::string_view name;
    uint32_t signature;
    uint32_t module;
};

// Every name each signature gives, and for each whether another signature gives it there too.
std::vector<GivenName> AllNames(const std::vector<ScanResult>& alone)
{
    std::vector<GivenName> names;
    for (uint32_t s = 0; s < alone.size(); ++s)
        for (const AppliedName& n : alone[s].names)
            names.push_back({n.address, n.name->name, s, n.from.module});
    std::sort(names.begin(), names.end(), [](const GivenName& a, const GivenName& b) {
        return std::tie(a.address, a.name, a.signature) < std::tie(b.address, b.name, b.signature);
    });
    return names;
}

// Counts the names, the names only one signature gives, and the evidence of each kind.
void CountNames(const std::vector<ScanSignature>& signatures, const std::vector<GivenName>& names,
                std::vector<RankEntry>& entries)
{
    // Per signature and module: 1 when it gives a name, 2 when one of them is the signature's alone.
    std::vector<std::unordered_map<uint32_t, int>> modules(signatures.size());
    for (size_t i = 0; i < names.size();) {
        size_t j = i + 1;
        while (j < names.size() && names[j].address == names[i].address && names[j].name == names[i].name)
            ++j;
        bool one = true;
        for (size_t k = i + 1; k < j && one; ++k)
            one = names[k].signature == names[i].signature;
        for (size_t k = i; k < j; ++k) {
            RankEntry& e = entries[names[k].signature];
            ++e.names;
            e.uniqueNames += one ? 1 : 0;
            int& kind = modules[names[k].signature][names[k].module];
            kind = std::max(kind, one ? 2 : 1);
        }
        i = j;
    }
    for (uint32_t s = 0; s < signatures.size(); ++s) {
        for (const auto& m : modules[s]) {
            const uint32_t confirmed = ConfirmedBytes(signatures[s], m.first);
            const uint64_t weight = confirmed > kEvidenceFloor ? confirmed - kEvidenceFloor : 0;
            entries[s].sharedEvidence += weight;
            entries[s].evidence += m.second == 2 ? weight : 0;
        }
    }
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

std::vector<RankEntry> RankSignatures(const std::vector<ScanSignature>& signatures,
                                      const std::vector<ScanResult>& alone, uint64_t codeBytes)
{
    std::vector<RankEntry> entries(signatures.size());
    for (uint32_t s = 0; s < signatures.size(); ++s) {
        RankEntry& e = entries[s];
        e.signature = s;
        e.matched = alone[s].modulesMatched;
        std::vector<uint32_t> distinct;
        for (const AppliedModule& a : alone[s].modules) {
            distinct.push_back(a.module);
            e.coveredBytes += signatures[s].modules[a.module]->length;   // applied modules do not overlap
        }
        std::sort(distinct.begin(), distinct.end());
        e.modules = static_cast<size_t>(std::unique(distinct.begin(), distinct.end()) - distinct.begin());
        e.coverage = codeBytes ? 100.0 * static_cast<double>(e.coveredBytes) / static_cast<double>(codeBytes) : 0.0;
    }
    CountNames(signatures, AllNames(alone), entries);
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
