/*
 * Runs the sigscan command: it parses the switches, loads the signatures and the program, scans,
 * prints each applied name and writes a summary to standard error. With a truth it also scores the
 * result: ScoreScan groups applied names by address, ScoreApplied judges each named address as
 * right or wrong, and ScoreMissed explains each library function left unnamed. MissedReason keeps
 * the highest-ranked Reason found by ConsiderOthersHere and ConsiderModule, which hands a full
 * byte match to ConsiderRecord. With --rank, RunRank uses the helpers in commands/rank.h instead
 * of a scan. The MappedFile of the program must outlive every use of the bytes ProgramData
 * returns.
 */
#include "commands/sigscan.h"

#include "commands/rank.h"
#include "io/files.h"
#include "io/mappedfile.h"
#include "io/readbytes.h"
#include "matching/rank.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <unordered_map>
#include <unordered_set>

namespace flair {

namespace {

// Lowercase hex without a prefix: 0x401000 prints as "401000"; 24 bytes fit the 16 digits of any
// 64-bit value.
std::string HexAddress(uint64_t address)
{
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(address));
    return text;
}

// Linear search, first containing section wins; the subtraction form avoids overflow of address +
// size, and a zero-size section never matches.
const ProgramSection* SectionAt(const Program& program, uint64_t address)
{
    for (const ProgramSection& s : program.sections)
        if (address >= s.address && address - s.address < s.size)
            return &s;
    return nullptr;
}

// Only names that pass NamesAddress are listed, comma-separated; a module with none is the
// placeholder of an excluded collision group.
std::string ModuleNames(const SigModule& m)
{
    std::string text;
    for (const SigName& n : m.names) {
        if (!NamesAddress(n))
            continue;
        text += (text.empty() ? "" : ", ") + n.name;
    }
    return text.empty() ? "? (an excluded collision group)" : text;
}

// The best reason found so far: a higher rank is a reason found further along the way to a name.
struct Reason {
    // Starts below every rank used (0 to 8), so the first reason considered always replaces the
    // default text.
    int rank = -1;
    std::string text = "no module of that name";

    void Consider(int candidateRank, const std::string& candidateText)
    {
        // Strictly greater: of two reasons with equal rank, the one considered first stays, so
        // call order decides ties.
        if (candidateRank > rank) {
            rank = candidateRank;
            text = candidateText;
        }
    }
};

// What covers the bytes where a module would have matched: an applied module, or the
// placeholder of an excluded collision group (excluded library code stands there).
std::string CoveredText(const std::vector<ScanSignature>& signatures, const AppliedModule& by)
{
    // by.signature and by.module index the applying module; NamesNothing picks the placeholder
    // wording.
    const SigModule& m = *signatures[by.signature].modules[by.module];
    if (NamesNothing(m))
        return "inside the bytes of an excluded collision group (?) matched at " + HexAddress(by.address);
    return "inside " + ModuleNames(m) + " applied at " + HexAddress(by.address);
}

// What became of modules of other names that matched right at the function (a collision's "?"
// placeholder among them).
void ConsiderOthersHere(const TruthFunction& f, const std::vector<ScanSignature>& signatures, const ScanResult& result,
                        const std::unordered_multimap<uint64_t, const MatchRecord*>& records, Reason& reason)
{
    // Every signature's records at the function's own address, whatever name their modules carry.
    auto here = records.equal_range(f.address);
    for (auto r = here.first; r != here.second; ++r) {
        const MatchRecord& record = *r->second;
        const ScanSignature& sig = signatures[record.signature];
        std::string names;
        for (uint32_t i = 0; i < record.candidateCount; ++i)
            names += (names.empty() ? "" : "; ") + ModuleNames(*sig.modules[result.candidates[record.firstCandidate + i]]);
        // These outcomes rank 5 and 6, below the 7 and 8 of a module bearing the function's name,
        // so a reason about the function's own module wins over one about strangers.
        if (record.outcome == MatchOutcome::Placeholder)
            reason.Consider(6, "ambiguous: only an excluded collision group (?) matches here");
        else if (record.outcome == MatchOutcome::Ambiguous)
            reason.Consider(6, "ambiguous: " + names + " match here and nothing tells them apart");
        else if (record.outcome == MatchOutcome::Covered)
            reason.Consider(5, CoveredText(signatures, record.by));
    }
}

// The modules that matched beside module at an ambiguous address, three at most (a thunk may
// match beside dozens).
std::string OtherCandidates(const ScanSignature& sig, const ScanResult& result, const MatchRecord& record,
                            uint32_t module)
{
    std::string others;
    uint32_t listed = 0;
    for (uint32_t i = 0; i < record.candidateCount; ++i) {
        uint32_t c = result.candidates[record.firstCandidate + i];
        // The module itself is skipped without counting; others are counted past three without
        // being named. Example: five others give three names, listed ends at 5, and " and 2 more"
        // is added.
        if (c == module || ++listed > 3)
            continue;
        others += (others.empty() ? "" : "; ") + ModuleNames(*sig.modules[c]);
    }
    if (listed > 3)
        others += " and " + std::to_string(listed - 3) + " more";
    return others;
}

// What became of a module that matched where it would give the function its name.
void ConsiderRecord(const std::vector<ScanSignature>& signatures, const ScanResult& result, const MatchRecord& record,
                    const ScanSignature& sig, uint32_t module, Reason& reason)
{
    const SigModule& m = *sig.modules[module];
    switch (record.outcome) {
    case MatchOutcome::Covered:
        reason.Consider(6, CoveredText(signatures, record.by));
        break;
    case MatchOutcome::Placeholder:
        reason.Consider(6, "ambiguous: an excluded collision group (?) matches here");
        break;
    case MatchOutcome::Ambiguous: {
        std::string others = OtherCandidates(sig, result, record, module);
        // Only the first reference is quoted, even where a module has several.
        if (!m.refs.empty())
            reason.Consider(7, "reference: ^" + HexAddress(m.refs[0].offset) + " " + m.refs[0].name +
                                   " not confirmed, so ambiguous with " + others);
        else
            reason.Consider(7, "ambiguous with " + others + " (nothing tells them apart)");
        break;
    }
    case MatchOutcome::Refuted:
        // Without references the message says "one"; otherwise the first reference's offset and
        // name are quoted.
        reason.Consider(7, "reference: " + (m.refs.empty() ? std::string("one") : "^" + HexAddress(m.refs[0].offset) + " " +
                           m.refs[0].name) + " points outside the program or at a place named otherwise");
        break;
    case MatchOutcome::Applied:
        // Highest rank: the bytes matched and the scan chose another module for that address.
        reason.Consider(8, "another module was applied there: " +
                               ModuleNames(*signatures[record.by.signature].modules[record.by.module]));
        break;
    }
}

// How far one module of the function's name came at the address that would put the name there:
// its bytes, then what became of its match.
void ConsiderModule(const TruthFunction& f, const std::string& name, uint32_t sigIndex, uint32_t module,
                    const std::vector<ScanSignature>& signatures, const ScanResult& result, const uint8_t* data,
                    const Program& program, const std::unordered_multimap<uint64_t, const MatchRecord*>& records,
                    Reason& reason)
{
    const ScanSignature& sig = signatures[sigIndex];
    // The offset of the name inside the module; if the name appears twice, the last occurrence is
    // used.
    uint32_t offset = 0;
    for (const SigName& n : sig.modules[module]->names)
        if (n.name == name)
            offset = n.offset;
    // A name offset beyond the function's address would wrap start below zero, so such a module is
    // not considered.
    if (offset > f.address)
        return;
    // Example: the name at offset 0x10 and the function at 0x401010 put the module's start at
    // 0x401000.
    uint64_t start = f.address - offset;
    const ProgramSection* section = SectionAt(program, start);
    if (section == nullptr) {
        reason.Consider(0, "not in a code section");
        return;
    }
    // at is the start's distance into the section; the check sees the section's bytes from there
    // to its end.
    size_t at = static_cast<size_t>(start - section->address);
    switch (CheckModuleAt(sig, module, data + section->offset + at, section->size - at)) {
    // Ranks 1 to 4 follow the order of the checks, so a module failing later (at the CRC or the
    // tail) counts as coming further.
    case ModuleCheck::Pattern: reason.Consider(1, "no module: its first 32 bytes differ"); return;
    case ModuleCheck::TooLong: reason.Consider(2, "too long for the section"); return;
    case ModuleCheck::Crc: reason.Consider(3, "CRC differs"); return;
    case ModuleCheck::Tail: reason.Consider(4, "a tail byte differs"); return;
    case ModuleCheck::Match: break;
    }
    const MatchRecord* record = nullptr;
    // Only a record of this module's own signature counts; with several, the last found is used.
    auto found = records.equal_range(start);
    for (auto r = found.first; r != found.second; ++r)
        if (r->second->signature == sigIndex)
            record = r->second;
    if (record == nullptr)
        reason.Consider(5, "not at an address where code may start");
    else
        ConsiderRecord(signatures, result, *record, sig, module, reason);
}

// Why the function at f.address got none of its names: the furthest any module of one of its
// names came at the address that would put that name there.
std::string MissedReason(const TruthFunction& f, const std::vector<ScanSignature>& signatures,
                         const ScanResult& result, const uint8_t* data, const Program& program,
                         const std::unordered_multimap<std::string, std::pair<uint32_t, uint32_t>>& byName,
                         const std::unordered_multimap<uint64_t, const MatchRecord*>& records)
{
    // Other names at the address are considered first, so on a tie at rank 6 their reason stays
    // over the module's own.
    Reason reason;
    ConsiderOthersHere(f, signatures, result, records, reason);
    for (const std::string& name : f.names) {
        auto range = byName.equal_range(name);
        for (auto it = range.first; it != range.second; ++it)
            ConsiderModule(f, name, it->second.first, it->second.second, signatures, result, data, program, records,
                           reason);
    }
    return reason.text;
}

// Right and wrong: each address named where a function of the truth stands.
void ScoreApplied(const std::map<uint64_t, std::vector<const AppliedName*>>& applied,
                  const std::vector<ScanSignature>& signatures, const std::vector<TruthFunction>& truth, Score& score,
                  std::unordered_set<uint64_t>& namedRight)
{
    // Truth addresses are unique when built by TruthFromProgram or ParseTruthText; otherwise the
    // last function at an address wins.
    std::unordered_map<uint64_t, const TruthFunction*> byAddress;
    for (const TruthFunction& f : truth)
        byAddress[f.address] = &f;
    // applied is ordered by address, so wrong details come out in ascending address order.
    for (const auto& entry : applied) {
        auto it = byAddress.find(entry.first);
        // Applied names where no truth function stands count neither right nor wrong.
        if (it == byAddress.end())
            continue;   // no function symbol stands there: nothing to judge by
        const std::vector<std::string>& names = it->second->names;
        bool right = false;
        // An address is right when any one of the names applied there is among the truth's names
        // for it.
        for (const AppliedName* n : entry.second)
            right = right || std::find(names.begin(), names.end(), n->name->name) != names.end();
        if (right) {
            ++score.right;
            namedRight.insert(entry.first);
            continue;
        }
        ++score.wrong;
        // A wrong address is reported by the first name applied there.
        const AppliedName& n = *entry.second.front();
        std::string truthNames;
        for (const std::string& t : names)
            truthNames += (truthNames.empty() ? "" : ", ") + t;
        score.details.push_back("wrong " + HexAddress(entry.first) + " " + n.name->name + " (module at " +
                                HexAddress(n.from.address) + " of " + signatures[n.from.signature].file.libraryName +
                                "): the program calls it " + truthNames);
    }
}

// The library functions: named right, or missed (with the reason).
void ScoreMissed(const ScanResult& result, const std::vector<ScanSignature>& signatures,
                 const std::vector<TruthFunction>& truth, const std::function<bool(const std::string&)>& expected,
                 const uint8_t* data, const Program& program,
                 const std::map<uint64_t, std::vector<const AppliedName*>>& applied,
                 const std::unordered_set<uint64_t>& namedRight, Score& score)
{
    // Every addressing name maps to each (signature, module) holding it; duplicates across
    // signatures are all kept, so each is tried.
    std::unordered_multimap<std::string, std::pair<uint32_t, uint32_t>> byName;
    for (uint32_t s = 0; s < signatures.size(); ++s)
        for (uint32_t m = 0; m < signatures[s].modules.size(); ++m)
            for (const SigName& n : signatures[s].modules[m]->names)
                if (NamesAddress(n))
                    byName.emplace(n.name, std::make_pair(s, m));
    // Records indexed by address, so a function's records and those at a module start are found
    // without a scan.
    std::unordered_multimap<uint64_t, const MatchRecord*> records;
    for (const MatchRecord& r : result.records)
        records.emplace(r.address, &r);
    for (const TruthFunction& f : truth) {
        // A function counts as library code when any of its names is expected.
        bool library = false;
        for (const std::string& name : f.names)
            library = library || expected(name);
        if (!library)
            continue;
        ++score.libraryFunctions;
        if (namedRight.count(f.address)) {
            ++score.namedLibrary;
            continue;
        }
        // A library function named wrongly was already counted wrong by ScoreApplied and is not
        // counted missed too.
        if (applied.count(f.address))
            continue;   // named, wrongly: counted as such
        ++score.missed;
        // f.names is never empty: both truth builders add a name whenever they add a function.
        score.details.push_back("missed " + HexAddress(f.address) + " " + f.names.front() + ": " +
                                MissedReason(f, signatures, result, data, program, byName, records));
    }
}

// Sets error to what; false, for a return.
bool Failed(std::string& error, const std::string& what)
{
    error = what;
    return false;
}

struct SigscanOptions {
    // raw is set by -b and selects a raw blob instead of a parsed program file.
    bool help = false, json = false, verbose = false, raw = false, bigEndian = false, rank = false;
    uint64_t base = 0;
    Machine machine = Machine::I386;
    std::string truthProgram, truthFile, truthMatch;
    bool haveTruthMatch = false;
    std::regex pattern;                  // truthMatch compiled
    ProgramChoice choice;                // -A: the slice of a universal program
    // Needs at least two entries after parsing; the last is always the program.
    std::vector<std::string> files;      // signatures, then the program
};

// A switch that takes a value, as "--option value" or "--option=value"; false when the value is
// missing.
bool SwitchValue(const std::vector<std::string>& args, size_t& i, const std::string& option, std::string& target)
{
    // When arg is not the bare option, IsSwitch has already found "option=", so the substring
    // skips that '='.
    const std::string& arg = args[i];
    if (arg == option) {
        if (i + 1 >= args.size())
            return false;
        target = args[++i];
        return true;
    }
    target = arg.substr(option.size() + 1);
    return true;
}

bool IsSwitch(const std::string& arg, const std::string& option)
{
    // The '=' is required after a prefix, so "--truth" does not swallow "--truth-file" or
    // "--truth-match" even though it is tested first.
    return arg == option || arg.compare(0, option.size() + 1, option + "=") == 0;
}

// One argument (and the value it takes) at args[i].
bool ParseArgument(const std::vector<std::string>& args, size_t& i, SigscanOptions& o, std::string& error)
{
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "-?" || arg == "--help") {
        o.help = true;
    } else if (arg == "--json") {
        o.json = true;
    } else if (arg == "--rank") {
        o.rank = true;
    } else if (arg == "-v") {
        o.verbose = true;
    } else if (arg == "-B") {
        o.bigEndian = true;
    } else if (IsSwitch(arg, "--truth")) {
        if (!SwitchValue(args, i, "--truth", o.truthProgram))
            return Failed(error, "--truth needs an unstripped program");
    } else if (IsSwitch(arg, "--truth-file")) {
        if (!SwitchValue(args, i, "--truth-file", o.truthFile))
            return Failed(error, "--truth-file needs a file of ADDRESS NAME lines");
    } else if (IsSwitch(arg, "--truth-match")) {
        if (!SwitchValue(args, i, "--truth-match", o.truthMatch))
            return Failed(error, "--truth-match needs a regular expression");
        o.haveTruthMatch = true;
    } else if (arg.compare(0, 2, "-A") == 0) {
        // The architecture may be attached ("-Aarm64") or the next argument; a trailing "-A"
        // yields "" and the error.
        o.choice.architecture = arg.size() > 2 ? arg.substr(2) : i + 1 < args.size() ? args[++i] : "";
        if (o.choice.architecture.empty())
            return Failed(error, "-A needs an architecture, as in -A arm64");
    } else if (arg.compare(0, 2, "-b") == 0) {
        std::string hex = arg.substr(2);
        // The value must be attached; an optional 0x is dropped, so -b0x401000 and -b401000 both
        // give base 0x401000.
        if (hex.compare(0, 2, "0x") == 0 || hex.compare(0, 2, "0X") == 0)
            hex.erase(0, 2);
        // At most 16 hex digits keeps stoull within 64 bits, so it cannot throw here.
        if (hex.empty() || hex.size() > 16 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return Failed(error, "-b needs a hex base address, as in -b401000");
        o.base = std::stoull(hex, nullptr, 16);
        o.raw = true;
    } else if (arg.compare(0, 2, "-m") == 0) {
        if (!MachineFromName(arg.substr(2), o.machine))
            return Failed(error, "unknown machine '" + arg.substr(2) + "' (i386, amd64, arm, arm64, mips, ppc, ppc64)");
    } else if (arg.size() > 1 && arg[0] == '-') {
        return Failed(error, "unknown switch " + arg + " (sigscan -h lists them)");
    } else {
        o.files.push_back(arg);
    }
    return true;
}

// The command line; help stops at -h. error: the one-line message, without the tool's name.
bool ParseSigscanArgs(const std::vector<std::string>& args, SigscanOptions& o, std::string& error)
{
    for (size_t i = 0; i < args.size(); ++i) {
        if (!ParseArgument(args, i, o, error))
            return false;
        // Help ends parsing at once, so arguments after -h are never checked.
        if (o.help)
            return true;
    }
    if (o.files.size() < 2)
        return Failed(error, "give one or more signatures, then the program (sigscan -h describes the switches)");
    if (!o.truthProgram.empty() && !o.truthFile.empty())
        return Failed(error, "give either --truth or --truth-file, not both");
    // Rank mode takes no truth, so these switches are refused instead of silently ignored.
    if (o.rank && (!o.truthProgram.empty() || !o.truthFile.empty() || o.haveTruthMatch || o.verbose))
        return Failed(error, "--rank ranks signatures and scores none: leave out --truth, --truth-file, "
                             "--truth-match and -v");
    if (o.haveTruthMatch) {
        try {
            // Compiled once with the default ECMAScript grammar; PrintScore then searches with it
            // rather than matching whole names.
            o.pattern = std::regex(o.truthMatch);
        } catch (const std::regex_error&) {
            return Failed(error, "--truth-match: '" + o.truthMatch + "' is not a regular expression");
        }
    }
    return true;
}

// Every signature of files but the last (the program), in the order given: folders walked for
// .sig files, wildcards expanded. The first file that cannot be read ends it.
bool LoadSignatures(const std::vector<std::string>& files, std::vector<ScanSignature>& signatures, std::string& error)
{
    std::vector<std::string> paths, problems;
    // Every file argument but the last, which is the program.
    SignatureFiles(std::vector<std::string>(files.begin(), files.end() - 1), paths, problems);
    // Files are read only when every argument resolved; then the first problem of either step
    // becomes the error.
    if (problems.empty())
        ReadSignatures(paths, signatures, problems);
    // Failed returns false, so this is true only when no problem arose.
    return problems.empty() || Failed(error, problems.front());
}

// The slice of a universal program: the one -A names, else one for the first signature's processor.
ProgramChoice ProgramChoiceFor(ProgramChoice choice, const std::vector<ScanSignature>& signatures)
{
    // The first signature's processor is offered only without -A; an explicit architecture takes
    // precedence.
    if (choice.architecture.empty() && !signatures.empty())
        choice.processor = signatures.front().file.processor;
    return choice;
}

// The program, the last of the files: mapped (file keeps its bytes) and read, or a raw blob.
bool LoadProgram(const SigscanOptions& o, const std::vector<ScanSignature>& signatures, MappedFile& file,
                 Program& program, std::string& error)
{
    const std::string& path = o.files.back();
    if (!file.Open(path, error))
        return false;
    // A raw blob ignores -A and the signatures' processor; it is laid out from -b, -m and -B
    // alone.
    if (o.raw) {
        RawProgram(file.Size(), o.base, o.machine, o.bigEndian, program);
        return true;
    }
    return ReadProgram(file.Data(), file.Size(), path, program, error, ProgramChoiceFor(o.choice, signatures));
}

// The functions to score against, from --truth (its slice the scanned program's architecture) or
// --truth-file; none without either.
bool LoadTruth(const SigscanOptions& o, const Program& program, std::vector<TruthFunction>& truth, std::string& error)
{
    if (!o.truthProgram.empty()) {
        Program unstripped;
        MappedFile unstrippedFile;
        if (!unstrippedFile.Open(o.truthProgram, error) ||
            !ReadProgram(unstrippedFile.Data(), unstrippedFile.Size(), o.truthProgram, unstripped, error,
                         ProgramChoice{program.architecture, -1}))
            return false;
        truth = TruthFromProgram(unstripped);
        // An empty symbol list is an error, while an empty truth file parses to no functions and
        // simply turns scoring off.
        if (truth.empty())
            return Failed(error, o.truthProgram + ": no function symbols to score against (was it stripped?)");
    } else if (!o.truthFile.empty()) {
        std::string truthData;
        if (!ReadWholeFile(o.truthFile, truthData, error) || !ParseTruthText(truthData, o.truthFile, truth, error))
            return false;
    }
    return true;
}

void PrintJson(const ScanResult& result, const std::vector<ScanSignature>& signatures, std::string& out)
{
    out += "[";
    // Elements follow result.names order; each one after the first is preceded by a comma.
    for (size_t i = 0; i < result.names.size(); ++i) {
        const AppliedName& n = result.names[i];
        const ScanSignature& sig = signatures[n.from.signature];
        out += i == 0 ? "\n" : ",\n";
        out += "  {\"address\": \"" + HexAddress(n.address) + "\", \"name\": " + JsonString(n.name->name) +
               ", \"library\": " + JsonString(sig.file.libraryName) +
               ", \"module_address\": \"" + HexAddress(n.from.address) + "\"" +
               ", \"module_length\": " + std::to_string(sig.modules[n.from.module]->length) +
               ", \"local\": " + ((n.name->flags & kNameLocal) ? "true" : "false") + "}";
    }
    // No names gives "[]" on one line.
    out += result.names.empty() ? "]\n" : "\n]\n";
}

// The summary on standard error: the program, the signatures, what the scan found.
void PrintSummary(const Program& program, const std::string& programPath, const std::vector<ScanSignature>& signatures,
                  const ScanResult& result, double seconds, std::string& err)
{
    for (const std::string& note : program.notes)
        err += "sigscan: note: " + note + "\n";
    // "section" is pluralized unless exactly one code section was scanned.
    err += "sigscan: program " + programPath + " (" + program.format + ", " + MachineName(program.machine) + "): " +
           std::to_string(result.sectionsScanned) + " code section" + (result.sectionsScanned == 1 ? "" : "s") + ", " +
           std::to_string(result.bytesScanned) + " bytes scanned\n";
    for (const ScanSignature& sig : signatures)
        err += "sigscan: signature " + sig.path + " (" + Printable(sig.file.libraryName) + "): " +
               std::to_string(sig.modules.size()) + " modules\n";
    char timing[64];
    std::snprintf(timing, sizeof timing, "%.3f s", seconds);
    err += "sigscan: " + std::to_string(result.modulesMatched) + " modules matched, " +
           std::to_string(result.modules.size()) + " applied, " + std::to_string(result.names.size()) +
           " names applied, " + std::to_string(result.ambiguousAddresses) + " ambiguous addresses (none applied), " +
           std::to_string(result.uncheckedReferences) + " references not checked, " + timing + "\n";
}

// The score against the truth; with -v every wrong and missed function.
void PrintScore(const SigscanOptions& o, const std::vector<ScanSignature>& signatures,
                const std::vector<TruthFunction>& truth, const ScanResult& result, const uint8_t* data,
                const Program& program, std::string& err)
{
    std::unordered_set<std::string> signatureNames;
    // The default set of expected names: every addressing name in any loaded signature.
    for (const ScanSignature& sig : signatures)
        for (const SigModule* m : sig.modules)
            for (const SigName& n : m->names)
                if (NamesAddress(n))
                    signatureNames.insert(n.name);
    auto expected = [&](const std::string& name) {
        // regex_search accepts a match anywhere in the name; "^_str" is needed to anchor at the
        // start.
        return o.haveTruthMatch ? std::regex_search(name, o.pattern) : signatureNames.count(name) > 0;
    };
    Score score = ScoreScan(result, signatures, truth, expected, data, program);
    char percent[32];
    // With no library functions the percentage is 0.0 instead of a division by zero.
    std::snprintf(percent, sizeof percent, "%.1f%%",
                  score.libraryFunctions ? 100.0 * score.namedLibrary / score.libraryFunctions : 0.0);
    err += "sigscan: truth " + (o.truthProgram.empty() ? o.truthFile : o.truthProgram) + ": " +
           std::to_string(score.truthFunctions) + " functions, " + std::to_string(score.libraryFunctions) +
           " library functions (" + (o.haveTruthMatch ? "names matching --truth-match" : "names the signatures hold") +
           ")\n";
    err += "sigscan: right " + std::to_string(score.right) + ", wrong " + std::to_string(score.wrong) + ", missed " +
           std::to_string(score.missed) + "; " + percent + " of the library functions named right\n";
    // Details only with -v, each passed through Printable.
    if (o.verbose)
        for (const std::string& line : score.details)
            err += "sigscan:   " + Printable(line) + "\n";
}

void PrintUsage(std::string& out)
{
    // Printed to out, and RunSigscan then returns success.
    out += "usage: sigscan [switches] <file.sig|folder>... <program>\n"
           "  applies FLIRT signatures to a program as IDA does and prints each name applied,\n"
           "  \"ADDRESS NAME\" in address order; a summary goes to standard error\n"
           "  programs: PE (i386, AMD64, ARM, ARM64), ELF executables and shared objects\n"
           "  (386, x86-64, ARM, AArch64, MIPS, PowerPC), DOS MZ (the load module at\n"
           "  paragraph 1000h, linear 10000h, relocated: all of it scanned as 16-bit code),\n"
           "  DOS/4G LE (objects at their bases, fixups applied), Mach-O executables, dylibs\n"
           "  and bundles, thin or universal (x86_64, arm64, arm64e, ARM, i386), or a raw blob\n"
           "  with -b\n"
           "  --json               the names as JSON (library, module length, local or not)\n"
           "  --rank               rank the signatures (files, or folders of .sig files) by how\n"
           "                       surely the library each was made from is in the program: each\n"
           "                       applied alone; evidence = the bytes (pattern, CRC block, tail)\n"
           "                       that its modules giving a name no other signature gives there\n"
           "                       confirm, each module once, less 16 a module; verdict fits\n"
           "                       (evidence >= 1000), partly (>= 100, or as much shared), no;\n"
           "                       --json for a JSON array; a bad signature, or one changed\n"
           "                       while sigscan ran, is named and the others are ranked (exit\n"
           "                       status 2)\n"
           "  --truth <program>    score against the function symbols of the unstripped program\n"
           "  --truth-file <file>  score against a file of \"ADDRESS NAME\" lines\n"
           "  --truth-match <re>   library functions to expect: truth names matching the regular\n"
           "                       expression (default: truth names the signatures hold)\n"
           "  -v                   with a truth: every wrong and missed function, with the reason\n"
           "  -A <arch>            the slice of a universal Mach-O program to scan (x86_64, arm64,\n"
           "                       arm64e, armv7, i386...); default: the first slice for the first\n"
           "                       signature's processor\n"
           "  -b<hex>              the program is a raw blob of code loaded at that address\n"
           "  -m<machine>          machine of a raw blob: i386 (default), amd64, arm, arm64, mips,\n"
           "                       ppc, ppc64\n"
           "  -B                   a raw blob is big-endian\n"
           "  exit status: 0 scanned, 2 bad input\n";
}

}  // namespace

std::vector<TruthFunction> TruthFromProgram(const Program& program)
{
    std::vector<TruthFunction> truth;
    // Symbols at equal addresses must be adjacent for merging, which the ascending order gives;
    // non-function symbols are skipped.
    for (const ProgramSymbol& s : program.symbols) {   // ascending address
        if (!s.function)
            continue;
        // Example: symbols _a and _b both at 0x1000 become one function {0x1000, [_a, _b]}; a
        // repeated _a is added once.
        if (truth.empty() || truth.back().address != s.address)
            truth.push_back({s.address, {}});
        std::vector<std::string>& names = truth.back().names;
        if (std::find(names.begin(), names.end(), s.name) == names.end())
            names.push_back(s.name);
    }
    return truth;
}

bool ParseTruthText(const std::string& text, const std::string& fileName, std::vector<TruthFunction>& out,
                    std::string& error)
{
    std::map<uint64_t, std::vector<std::string>> functions;
    size_t lineNumber = 0;
    // Splits at '\n'; a last line without a newline is still read, and a trailing "\r" is removed
    // below.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t first = line.find_first_not_of(" \t");
        // Blank lines and lines starting with '#' after blanks are skipped but still counted, so
        // error line numbers match the file.
        if (first == std::string::npos || line[first] == '#')
            continue;
        size_t space = line.find_first_of(" \t", first);
        // The name starts at the first non-blank after the address and runs to the line end, inner
        // spaces included.
        size_t nameAt = space == std::string::npos ? std::string::npos : line.find_first_not_of(" \t", space);
        std::string address = line.substr(first, space == std::string::npos ? std::string::npos : space - first);
        if (address.compare(0, 2, "0x") == 0 || address.compare(0, 2, "0X") == 0)
            address.erase(0, 2);
        uint64_t value = 0;
        // At most 16 hex digits, so stoull cannot overflow or throw.
        bool ok = !address.empty() && address.size() <= 16 &&
                  address.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
        if (ok)
            value = std::stoull(address, nullptr, 16);
        // Example: "0x401000 _main" gives 0x401000 and "_main"; "401000" alone, or "zz _main",
        // stops the whole parse.
        if (!ok || nameAt == std::string::npos) {
            error = fileName + ":" + std::to_string(lineNumber) + ": expected a hex address and a name";
            return false;
        }
        std::string name = line.substr(nameAt);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            name.pop_back();
        // The map sorts functions by address and merges lines repeating an address; a repeated
        // name is kept once.
        std::vector<std::string>& names = functions[value];
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    // out is replaced only on success; a failed parse leaves it untouched.
    out.clear();
    for (auto& f : functions)
        out.push_back({f.first, std::move(f.second)});
    return true;
}

Score ScoreScan(const ScanResult& result, const std::vector<ScanSignature>& signatures,
                const std::vector<TruthFunction>& truth, const std::function<bool(const std::string&)>& expected,
                const uint8_t* data, const Program& program)
{
    Score score;
    score.truthFunctions = truth.size();
    // Several names may be applied at one address, so each address keeps the full list.
    std::map<uint64_t, std::vector<const AppliedName*>> applied;   // per address: the names applied there
    for (const AppliedName& n : result.names)
        applied[n.address].push_back(&n);
    std::unordered_set<uint64_t> namedRight;
    // ScoreApplied must run first: ScoreMissed relies on namedRight to tell named-right functions
    // from missed ones.
    ScoreApplied(applied, signatures, truth, score, namedRight);
    ScoreMissed(result, signatures, truth, expected, data, program, applied, namedRight, score);
    return score;
}

namespace {

// --rank: every signature applied alone, one table. A signature that cannot be read is named on
// standard error and the others are ranked; the exit status then says bad input.
int RunRank(const SigscanOptions& options, std::string& out, std::string& err)
{
    auto started = std::chrono::steady_clock::now();
    std::vector<std::string> paths, problems;
    // In rank mode problems do not stop the run: every readable signature is ranked and each
    // problem printed.
    SignatureFiles(std::vector<std::string>(options.files.begin(), options.files.end() - 1), paths, problems);
    std::vector<ScanSignature> signatures;
    // Modules are set aside while reading to hold less; RankAndPrint reads each again whole.
    ReadSignatures(paths, signatures, problems, true);
    for (const std::string& problem : problems)
        err += "sigscan: " + Printable(problem) + "\n";
    if (signatures.empty()) {
        err += "sigscan: no signature to rank\n";
        return kSigscanError;
    }
    MappedFile programFile;
    Program program;
    std::string error;
    // The program slice is chosen before the processor filter, so the first readable signature's
    // processor picks it.
    if (!LoadProgram(options, signatures, programFile, program, error)) {
        err += "sigscan: " + error + "\n";
        return kSigscanError;
    }
    // Program notes come first, then a note for each signature skipped for its processor.
    std::vector<std::string> notes = program.notes;
    KeepProgramsProcessor(program, signatures, notes);
    for (const std::string& note : notes)
        err += "sigscan: note: " + Printable(note) + "\n";
    // Only problems added by RankAndPrint are printed below; earlier ones were printed already.
    const size_t problemsBefore = problems.size();
    RankAndPrint(ProgramData(program, programFile.Data()), program, signatures, options.json, out, problems);
    for (size_t i = problemsBefore; i < problems.size(); ++i)
        err += "sigscan: " + Printable(problems[i]) + "\n";
    const uint64_t bytes = CodeBytes(program);
    char timing[64];
    std::snprintf(timing, sizeof timing, "%.3f s",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    err += "sigscan: program " + options.files.back() + " (" + program.format + ", " + MachineName(program.machine) +
           "): " + std::to_string(bytes) + " bytes of code; " + std::to_string(signatures.size()) + " signature" +
           (signatures.size() == 1 ? "" : "s") + " ranked, " + timing + "\n";
    // Any problem, from reading or from re-reading, gives the error status even though a table was
    // printed.
    return problems.empty() ? kSigscanOk : kSigscanError;
}

}  // namespace

int RunSigscan(const std::vector<std::string>& args, std::string& out, std::string& err)
{
    auto fail = [&](const std::string& what) {
        err += "sigscan: " + what + "\n";
        return kSigscanError;
    };
    SigscanOptions options;
    std::string error;
    if (!ParseSigscanArgs(args, options, error))
        return fail(error);
    if (options.help) {
        PrintUsage(out);
        return kSigscanOk;
    }
    // Rank mode has its own loading, timing and summary.
    if (options.rank)
        return RunRank(options, out, err);

    // The timing covers loading the signatures, the program and the truth as well as the scan.
    auto started = std::chrono::steady_clock::now();
    std::vector<ScanSignature> signatures;
    if (!LoadSignatures(options.files, signatures, error))
        return fail(error);
    const std::string& programPath = options.files.back();
    MappedFile programFile;
    Program program;
    if (!LoadProgram(options, signatures, programFile, program, error))
        return fail(error);
    // These bytes point into programFile's mapping, which stays open until this function returns.
    const uint8_t* bytes = ProgramData(program, programFile.Data());
    std::vector<TruthFunction> truth;
    if (!LoadTruth(options, program, truth, error))
        return fail(error);

    ScanResult result;
    // The last argument is true only when a truth was loaded.
    ScanProgram(bytes, program, signatures, result, !truth.empty());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    if (options.json)
        PrintJson(result, signatures, out);
    else
        for (const AppliedName& n : result.names)
            out += HexAddress(n.address) + " " + n.name->name + "\n";
    PrintSummary(program, programPath, signatures, result, seconds, err);
    if (!truth.empty())
        PrintScore(options, signatures, truth, result, bytes, program, err);
    // Success even when no name was applied; only bad input gives the error status.
    return kSigscanOk;
}

}  // namespace flair
