// The sigscan command as a function: what a signature names in a program, and how well.
//
//   sigscan [switches] <file.sig|folder>... <program>
//
// Signatures (which may hold '*' and '?'; a folder stands for the .sig files under it, sorted)
// are applied in the order given; the last argument is
// the program: PE, ELF, DOS MZ, DOS/4G LE, Mach-O (thin or universal), or with -b a raw blob of
// code. Standard output gets one line per name applied, "ADDRESS NAME" (lower-case hex, no 0x),
// in address order; standard error a summary.
//   --json               the names as a JSON array (library, module length, local name or not)
//   --rank               rank the signatures instead (matching/rank.h says by what): one table,
//                        or with --json a JSON array; a signature that cannot be read is named
//                        and the others are ranked (exit status 2); one for another processor
//                        is skipped with a note
//   --truth <program>    score against the function symbols of the unstripped program
//   --truth-file <file>  score against "ADDRESS NAME" lines
//   --truth-match <re>   the library functions to expect: truth names matching the regular
//                        expression (default: truth names that the signatures hold)
//   -v                   with a truth: every wrong and missed function, with the reason
//   -A <arch>            the slice of a universal Mach-O program (default: the first for the
//                        first signature's processor; the summary names the others)
//   -b<hex>              the program is a raw blob loaded at that address
//   -m<machine>          machine of a raw blob: i386 (default), amd64, arm, arm64, mips, ppc, ppc64
//   -B                   a raw blob is big-endian
//   -h                   usage
//
// Exit status: 0 when the program was scanned; 2 on bad input (a file that is no signature or
// no program sigscan reads, a damaged signature tree or section table, a bad switch), with a
// one-line message.
#pragma once

#include "matching/sigmatch.h"
#include "programs/program.h"

#include <functional>
#include <string>
#include <vector>

namespace flair {

constexpr int kSigscanOk = 0;
constexpr int kSigscanError = 2;

// A function of the truth: one address, all its names (aliases count as one function).
struct TruthFunction {
    uint64_t address = 0;
    std::vector<std::string> names;
};

// The function symbols of a program, one entry per address.
std::vector<TruthFunction> TruthFromProgram(const Program& program);

// "ADDRESS NAME" lines (hex address, optional 0x); blank lines and lines starting with '#' are
// skipped. Errors: "<file>:<line>: <what>".
bool ParseTruthText(const std::string& text, const std::string& fileName, std::vector<TruthFunction>& out,
                    std::string& error);

struct Score {
    size_t truthFunctions = 0;     // function addresses of the truth
    size_t libraryFunctions = 0;   // of those, the ones expected to be named
    size_t right = 0;              // addresses named with one of their truth names
    size_t wrong = 0;              // addresses named, where a truth function of other names stands
    size_t missed = 0;             // library functions that got no name
    size_t namedLibrary = 0;       // library functions named right
    std::vector<std::string> details;   // "wrong ..." and "missed ..." lines, with reasons
};

// Scores what a scan applied. expected tells which truth names are library functions; data and
// program are the scanned program (the reasons for missed functions are read from its bytes).
Score ScoreScan(const ScanResult& result, const std::vector<ScanSignature>& signatures,
                const std::vector<TruthFunction>& truth, const std::function<bool(const std::string&)>& expected,
                const uint8_t* data, const Program& program);

// args: the arguments after the program name. Standard output text goes to out, standard error
// text to err.
int RunSigscan(const std::vector<std::string>& args, std::string& out, std::string& err);

}  // namespace flair
