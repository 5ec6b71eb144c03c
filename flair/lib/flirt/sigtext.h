// Readable text of a signature file, for people and for scripts.
//
// The text starts with lines "key: value" (file, version, library, leaves, modules, ...); then,
// after a blank line, one line per module in tree order, shaped like a pattern-file line:
//
//   <pat64> <cl> <crc> <len> :<off>[@][!] <name> ... [(<off>: <byte>) ...] [^<off> <name> ...]
//
// pat64 is the path to the module's leaf ("..": variable or past the path), '@' marks a local
// name, '!' an excluded collision group, "{XX}" other name flags; "(off: byte)" is a tail byte
// at that module offset and "^off name" a referenced name.
#pragma once

#include "flirt/sig.h"

#include <string>

namespace flair {

size_t CountModules(const SigFile& sig);

// With summaryOnly, just the two lines "library: <name>" and "modules: <count>".
std::string DumpSig(const SigFile& sig, const std::string& fileName, bool summaryOnly);

}  // namespace flair
