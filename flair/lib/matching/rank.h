// Which of many signatures fit a program: each signature applied alone (ScanEachAlone), then one
// table ranking them by how surely the library each was made from is linked into the program.
//
// The measure is the evidence of a signature: the bytes its modules confirm (fixed bytes of the
// 32-byte pattern, the CRC block, the tail bytes), summed over the distinct modules that give a
// name no other signature of the set gives at that address, each module counted once however
// often it lands, less a floor per module. Counting a module once keeps the short modules that
// land at thousands of places (a jump and four variable bytes) from outweighing the library's
// real functions; counting confirmed bytes rather than the bytes covered keeps a small library
// whose functions are really there (zlib in a large program) above the stray matches of large
// unrelated ones; and counting only the names no other signature gives keeps a near relative
// (another version of the library, the same library of another machine, a library that shares
// a few small functions with the one linked) below the one linked, since what it names the
// linked library names too. Ties go to the evidence of all names, then to the names applied.
#pragma once

#include "matching/sigmatch.h"
#include "programs/program.h"

#include <cstdint>
#include <string>
#include <vector>

namespace flair {

enum class RankVerdict { Fits, Partly, No };
const char* RankVerdictText(RankVerdict verdict);

// Confirmed bytes a module must have beyond which it counts as evidence: short code (a getter, a
// thunk) recurs in programs that never saw the library.
constexpr uint32_t kEvidenceFloor = 16;
// Evidence (bytes) from which a signature fits: several functions that only it names.
constexpr uint64_t kFitsEvidence = 1000;
// Evidence, of its own names or of names it shares, from which a signature fits partly.
constexpr uint64_t kPartlyEvidence = 100;

struct RankEntry {
    uint32_t signature = 0;       // index in the signatures ranked
    size_t matched = 0;           // (address, module) pairs that matched by bytes
    size_t modules = 0;           // distinct modules applied
    size_t names = 0;             // names applied
    size_t uniqueNames = 0;       // names no other signature of the set gives at that address
    uint64_t coveredBytes = 0;    // code bytes inside modules applied
    double coverage = 0;          // coveredBytes against the program's code bytes, in percent
    uint64_t evidence = 0;        // the measure (above), of the names only this signature gives
    uint64_t sharedEvidence = 0;  // the same over every name it gives
    RankVerdict verdict = RankVerdict::No;
};

// The bytes a module confirms where it matches: fixed pattern bytes, CRC block, tail bytes.
uint32_t ConfirmedBytes(const ScanSignature& sig, uint32_t module);

// What the ranking keeps of each signature applied alone, taken one signature at a time, so that
// the results of a shelf need not all be held at once.
struct RankTally {
    std::vector<RankEntry> entries;   // per signature, in the signatures' order
    // Every name each signature gives (millions for a shelf), packed, per signature in address
    // order: the address less the last one's, the module, the name's index in names
    // (PutSevenBits).
    std::vector<std::vector<uint8_t>> given;
    // Per signature, a 64-bit hash of each distinct name it gives: the signatures' modules need
    // not be kept until every signature is tallied. (Two different names given at one address
    // would have to hash alike to be taken for one, a chance of about one in 10^19.)
    std::vector<std::vector<uint64_t>> names;
};

// Takes in what signature s gives applied alone.
void TallySignature(const std::vector<ScanSignature>& signatures, uint32_t s, const ScanResult& alone,
                    RankTally& tally);

// The entries in rank order, from every signature's tally (used up); codeBytes: the bytes scanned.
std::vector<RankEntry> RankTallied(const std::vector<ScanSignature>& signatures, RankTally& tally, uint64_t codeBytes);

// The same from the results: alone[i] is signature i applied alone.
std::vector<RankEntry> RankSignatures(const std::vector<ScanSignature>& signatures,
                                      const std::vector<ScanResult>& alone, uint64_t codeBytes);

// The table as text, one line a signature under a heading, in rank order.
std::string RankTable(const std::vector<RankEntry>& entries, const std::vector<ScanSignature>& signatures);

// The table as a JSON array in rank order.
std::string RankJson(const std::vector<RankEntry>& entries, const std::vector<ScanSignature>& signatures);

// A JSON string of text (quotes, backslashes and control bytes escaped).
std::string JsonString(const std::string& text);

}  // namespace flair
