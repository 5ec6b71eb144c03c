// sigscan's signature arguments and its --rank mode: which of many signatures fit a program.
#pragma once

#include "matching/scantree.h"
#include "programs/program.h"

#include <string>
#include <vector>

namespace flair {

// The signature files the arguments name, in order: a folder stands for the .sig files under it
// (at any depth, sorted by name), a name with '*' or '?' for the files it matches. An argument
// that names none is a problem: one line each, "<argument>: <why>".
void SignatureFiles(const std::vector<std::string>& arguments, std::vector<std::string>& paths,
                    std::vector<std::string>& problems);

// Reads each file and lists its modules; a file that cannot be read or is no signature is left
// out, with a problem line ("<file>: <why>"). With modulesAside, each signature's modules are set
// aside as soon as it is read (SetModulesAside): a shelf holds only what finding matches needs.
void ReadSignatures(const std::vector<std::string>& paths, std::vector<ScanSignature>& signatures,
                    std::vector<std::string>& problems, bool modulesAside = false);

// Leaves out the signatures for another processor than the program's, a note each ("<file>:
// ...").
void KeepProgramsProcessor(const Program& program, std::vector<ScanSignature>& signatures,
                           std::vector<std::string>& notes);

// Applies each signature alone to the program whose bytes are data and writes the rank table
// (JSON with json) to out. Signatures whose modules are set aside are read again, one at a time,
// when their matches are decided; one that can no longer be read, or has changed, is left out of
// the table with a problem line.
void RankAndPrint(const uint8_t* data, const Program& program, std::vector<ScanSignature>& signatures, bool json,
                  std::string& out, std::vector<std::string>& problems);

}  // namespace flair
