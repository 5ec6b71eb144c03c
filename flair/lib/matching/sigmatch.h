// Applying signatures to a program, by the rules IDA follows for FLIRT.
//
// At every address where the machine's code may start (inside executable sections), the
// signature's tree is walked once with the program's bytes: an edge matches when its fixed
// bytes equal the program's (variable positions match anything). At a leaf a module matches
// when its whole length lies inside the section, the CRC16 of its CRC block (crc_len bytes from
// offset 32) equals its CRC and every tail byte equals the program's byte at its offset.
//
// What is applied is decided in address order. A module applied at A covers [A, A + length): a
// match starting inside is not taken. Where matching modules would give an address different
// names, a module wins when each of its referenced names is found where the code at the
// reference points (by the program's own symbols and imports, or by names applied elsewhere;
// the decision is repeated until nothing changes); if no single module wins, nothing is applied.
// A module that matches alone is applied without its references, unless one of them is refuted:
// it points outside the program's image, or only at places the program names otherwise.
// A module whose names are all "?" (the placeholder of an excluded collision group) names
// nothing, but excluded library code of its length stands there: where it wins, or where it
// matches beside named modules that references do not tell apart, it covers its bytes as an
// applied module does. Several signatures are applied one after the other; a later one does not
// start inside what an earlier one covers. The matches of all of them are found in one pass over
// the program, through one tree of all their patterns.
#pragma once

#include "flirt/sig.h"
#include "matching/references.h"
#include "matching/scantree.h"
#include "programs/program.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace flair {

// Whether none of a module's names names anything (a placeholder).
inline bool NamesNothing(const SigModule& m)
{
    for (const SigName& n : m.names)
        if (NamesAddress(n))
            return false;
    return true;
}

// Why a module does or does not match at an address.
enum class ModuleCheck { Match, Pattern, TooLong, Crc, Tail };
const char* ModuleCheckText(ModuleCheck check);

// Checks one module at p, with avail bytes left in the section; the 32-byte pattern comes from
// its leaf.
ModuleCheck CheckModuleAt(const ScanSignature& sig, uint32_t module, const uint8_t* p, size_t avail);

struct AppliedModule {
    uint64_t address = 0;
    uint32_t signature = 0;
    uint32_t module = 0;
};

// Bytes that a "?" module covers, naming nothing: [placeholder.address, end).
struct PlaceholderCover {
    AppliedModule placeholder;
    uint64_t end = 0;
};

struct AppliedName {
    uint64_t address = 0;
    const SigName* name = nullptr;
    AppliedModule from;
};

// What became of an address where modules matched.
enum class MatchOutcome {
    Applied,       // a module was applied here
    Placeholder,   // only "?" modules (excluded collisions) matched, or one won: it covers its bytes
    Ambiguous,     // modules with different names matched, and references settled nothing (a "?"
                   // module among them covers its bytes)
    Refuted,       // a module matched alone, but a reference of it points outside the program or
                   // at a place named otherwise
    Covered,       // inside a module applied before
};

struct MatchRecord {
    uint64_t address = 0;
    uint32_t signature = 0;
    MatchOutcome outcome = MatchOutcome::Applied;
    uint32_t firstCandidate = 0;        // the modules that matched here: ScanResult::candidates
    uint32_t candidateCount = 0;        //   [firstCandidate, firstCandidate + candidateCount)
    AppliedModule by;                   // Applied: the module; Covered: the module that covers it;
                                        // Placeholder, Ambiguous: the "?" module that covers its
                                        // bytes, if one does
};

struct ScanResult {
    std::vector<AppliedModule> modules;   // ascending address
    std::vector<AppliedName> names;       // ascending address; "?" names are not listed
    std::vector<PlaceholderCover> placeholders;   // ascending address
    std::vector<MatchRecord> records;     // ascending address within each signature, signatures in order
                                          // (only when asked for)
    std::vector<uint32_t> candidates;     // modules of the records' signatures
    size_t sectionsScanned = 0;
    uint64_t bytesScanned = 0;
    size_t modulesMatched = 0;            // (address, module) pairs that matched by bytes
    size_t ambiguousAddresses = 0;
    size_t uncheckedReferences = 0;       // references of modules applied alone that no name confirmed
};

// Applies the signatures in order to the program whose bytes are data. keepRecords keeps a record
// of every address where modules matched (what the reasons of a score are read from); a scan
// whose weak modules match at millions of addresses needs much memory for them.
void ScanProgram(const uint8_t* data, const Program& program, const std::vector<ScanSignature>& signatures,
                 ScanResult& out, bool keepRecords = true);

// Applies each signature to the program as if it were applied alone (results[i]: signature i's),
// with one pass over the program for all of them; the references no name confirms are not
// counted.
void ScanEachAlone(const uint8_t* data, const Program& program, const std::vector<ScanSignature>& signatures,
                   std::vector<ScanResult>& results);

// The same, each result handed to take as soon as it is made and dropped after: a shelf's results
// need not all be held at once.
void ScanEachAlone(const uint8_t* data, const Program& program, const std::vector<ScanSignature>& signatures,
                   const std::function<void(uint32_t, ScanResult&)>& take);

// The same over signatures whose modules are set aside (SetModulesAside), as a shelf's are to save
// memory: whole(i, signatures[i]) makes signature i whole again before its matches are decided
// (when it has any), and it is set aside after take. Where whole fails (false), signature i is
// not decided and not taken.
void ScanEachAlone(const uint8_t* data, const Program& program, std::vector<ScanSignature>& signatures,
                   const std::function<bool(uint32_t, ScanSignature&)>& whole,
                   const std::function<void(uint32_t, ScanResult&)>& take);

}  // namespace flair
