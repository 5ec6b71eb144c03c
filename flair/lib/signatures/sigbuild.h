// Turns the modules of pattern files into the leaves of a signature file.
//
// A module whose 32-byte pattern has no fixed byte (a short stub that is one relocated branch,
// say) would match anywhere: it is left out, before anything else looks at it, and counted.
//
// Modules with the same 32-byte pattern share a leaf; inside it they are grouped by CRC length
// and CRC. Modules of one group are told apart by tail bytes (positions after the CRC block
// where their fixed bytes differ) and, failing that, by one referenced name each that no other
// module of their part has. Modules that nothing tells apart are one module when their names
// are equal; an unnamed module ("?") gives way to a named one; the others collide, and all that
// collides in one CRC group is listed as one group of the exclusions file. A module is named
// there by its first name at its lowest offset.
//
// The exclusions file settles collisions: a marked line keeps its module, and each group of the
// file leaves one placeholder for its unmarked modules: the module of the group read first, with
// a "?" flagged as a collision in place of each of its names. The placeholder is told apart from
// the rest like any module, and goes where nothing tells it apart; it never leaves a named
// module without a reference of its own, so the second run settles what the first listed.
//
// The version 9 and 10 tools differ in the order of CRC groups and of equal tails, in the tail
// position they split at, in what they list when references tell only some modules apart, and
// in where a placeholder goes: the version 9 tool lets it go only in the first CRC group of its
// leaf, and keeps it, bare, in a later one; the version given decides.
#pragma once

#include "flirt/exc.h"
#include "flirt/pat.h"
#include "flirt/sig.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace flair {

struct BuildStats {
    size_t modulesRead = 0;
    size_t modulesWritten = 0;
    size_t leaves = 0;
    size_t duplicatesMerged = 0;    // byte-identical modules with equal names, dropped silently
    size_t modulesExcluded = 0;     // dropped because the exclusions file lists them unmarked
    size_t groupsExcluded = 0;      // collision groups that became one "?" module
    size_t modulesSelected = 0;     // kept by a '+' or '-' mark, the rest of their group dropped
    size_t modulesWithoutFixedByte = 0;   // left out: every byte of their pattern is variable
};

struct BuildResult {
    std::vector<SigLeaf> leaves;                       // tree order; not to be written while collisions remain
    std::vector<std::vector<ExcEntry>> collisions;     // unresolved groups, tree order
    BuildStats stats;
};

// modules: every module of every input, in input order (it is consumed). exclusions: the
// entries of a read exclusions file (empty when there is none). version (9 or 10) decides the
// order of the CRC groups inside a leaf, which differs between the two.
void BuildSignature(std::vector<PatModule> modules, const std::vector<ExcEntry>& exclusions, uint8_t version,
                    BuildResult& result);

// The name that stands for a module in the exclusions file and wherever modules are told
// apart by name: the first name listed at its lowest offset.
const std::string& ModuleName(const PatModule& m);

// The names a module keeps in the signature: one per offset (a public name wins over a local
// one, otherwise the first listed), in ascending offset order.
std::vector<SigName> PrepareNames(std::vector<PatName> names);

}  // namespace flair

namespace flair {

struct InputSummary {
    std::string path;
    size_t modules = 0;
};

// The .err report written beside an exclusions file: the inputs read, the counts of the build
// and each unresolved collision group with its names. CRLF line ends.
std::string FormatBuildReport(const std::vector<InputSummary>& inputs, const BuildResult& result,
                              const std::string& exclusionsRead, const std::string& exclusionsWritten);

}  // namespace flair
