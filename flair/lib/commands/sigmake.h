// The signature tool as a function: what the sigmake command does, minus the process.
//
//   sigmake [switches] <input.pat>... <output.sig>
//
// Inputs may be several arguments, joined with '+', or hold the wildcards '*' and '?' (expanded
// here, case-insensitively on Windows). A name without extension that does not exist gets
// ".pat"; an output without extension gets ".sig". Switches:
//   -n<name>   library name (default "Unnamed sample library")
//   -x<file>   exclusions file (default: the output's name with ".exc")
//   -a<hex>    application type bits of the header (default FFFF)
//   -p<name>   processor of the header: 386 (default, id 0), arm (13), mips (12), ppc (15)
//   -v<n>      signature file version: 9 (the default) or 10
//   -z         compress the signature body with zlib
//   -h         usage
//
// Exit status: 0 when the signature file was written; 1 when collisions remain (the exclusions
// file and a report "<output base>.err" are written, no signature file); 2 on any other error,
// with nothing written.
#pragma once

#include <string>
#include <vector>

namespace flair {

constexpr int kSigmakeOk = 0;
constexpr int kSigmakeCollisions = 1;
constexpr int kSigmakeError = 2;

// args: the command-line arguments after the program name. Progress goes to out, errors to
// err (both may be printed as they are).
int RunSigmake(const std::vector<std::string>& args, std::string& out, std::string& err);

}  // namespace flair
