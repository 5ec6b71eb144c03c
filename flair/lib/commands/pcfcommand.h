// The pcf command line, apart from main() so that tests can run it in-process.
//
//   pcf [-h] [-A <arch>[,<arch>...]] <input> [<output.pat>]
//
// The input is a library (.lib, .a) or an object file and may hold '*' and '?' in its last
// part: every matching file then goes into the one pattern file, in name order. Without an
// output name the pattern file is the input's name with ".pat". -A reads only the Mach-O
// architectures it names (universal files hold one library per architecture).
#pragma once

#include <string>
#include <vector>

namespace flair {

// arguments excludes the program name. Returns the exit status: 0 when the pattern file was
// written, 1 on any error (then nothing is written). Text for standard output and standard
// error is appended to out and err.
int RunPcf(const std::vector<std::string>& arguments, std::string& out, std::string& err);

}  // namespace flair
