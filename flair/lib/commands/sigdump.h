// The sigdump command as a function: a signature file in readable form.
//
//   sigdump [-s] <file.sig>...
//
// Each file (which may hold '*' and '?') is printed in turn; -s prints only "library: <name>"
// and "modules: <count>" per file.
#pragma once

#include <string>
#include <vector>

namespace flair {

constexpr int kSigdumpOk = 0;
constexpr int kSigdumpError = 2;

// args: the arguments after the program name. Returns the exit status: 0 when every file was
// read, 2 when one could not be (a one-line message each; the files that could be read are
// printed all the same). Standard output text goes to out, standard error text to err.
int RunSigdump(const std::vector<std::string>& args, std::string& out, std::string& err);

}  // namespace flair
