// Turns the modules of pattern files into the leaves of a signature file.
//
// Modules with the same 32-byte pattern share a leaf; inside it they are grouped by CRC length
// and CRC. Modules of one group are told apart by tail bytes (positions after the CRC block
// where their fixed bytes differ) and, failing that, by one referenced name each. Modules that
// nothing tells apart are duplicates when their names are equal (one is kept) and collide
// otherwise. The exclusions file settles collisions: a marked module is kept, unmarked ones are
// dropped, and each group of the file dropped as a whole leaves one placeholder module: the
// first of the group with a "?" flagged as a collision in place of each of its names, told
// apart from the rest of its part by its references like any module.
#pragma once

#include "exc.h"
#include "pat.h"
#include "sig.h"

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
std::vector<SigName> PrepareNames(const std::vector<PatName>& names);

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
